// Ricker stock-recruitment curve: its log and the log posterior of its
// density dependence, exported under their plain names.
#ifndef QUELBRIN_RICKER_H
#define QUELBRIN_RICKER_H

// The log of the curve alpha S exp(-beta S) at stock S.
extern "C" double risr(double S, double alpha, double beta);

extern "C" double rifunc(const double* rec, const double* ssb, double a, double beta,
                         double sigma2, const double* prior, int n);

#endif
