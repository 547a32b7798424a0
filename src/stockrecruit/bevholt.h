// Beverton-Holt log posterior, exported under its plain name.
#ifndef QUELBRIN_BEVHOLT_H
#define QUELBRIN_BEVHOLT_H

extern "C" double bhfunc(const double* rec, const double* ssb, double S0, double h, double a,
                         double b, double sigma2, double spr0, const double* prior, int n);

#endif
