// Ricker stock-recruitment curve: the log posterior of its density
// dependence, exported under its plain name.
#ifndef QUELBRIN_RICKER_H
#define QUELBRIN_RICKER_H

extern "C" double rifunc(const double* rec, const double* ssb, double a, double beta,
                         double sigma2, const double* prior, int n);

#endif
