// Beverton-Holt stock-recruitment curve: its log and its log posterior,
// exported under their plain names.
#ifndef QUELBRIN_BEVHOLT_H
#define QUELBRIN_BEVHOLT_H

// The log of the curve a S / (b + S) at stock S.
extern "C" double bhsr(double S, double a, double b);

extern "C" double bhfunc(const double* rec, const double* ssb, double S0, double h, double a,
                         double b, double sigma2, double spr0, const double* prior, int n);

#endif
