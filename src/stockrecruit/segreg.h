// Segmented-regression (hockey-stick) stock-recruitment curve, exported under
// its plain names: the log curve without its slope, the log curve, and the log
// posterior of the breakpoint.
#ifndef QUELBRIN_SEGREG_H
#define QUELBRIN_SEGREG_H

extern "C" {
double sgf0(double S, double beta);
double sgsr(double S, double beta, double alpha);
double sgfunc(const double* rec, const double* ssb, const double* prior, double beta,
              double alpha, double sigma2, double n);
}

#endif
