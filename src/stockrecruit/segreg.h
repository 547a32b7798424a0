// Segmented-regression (hockey-stick) stock-recruitment curve, exported under
// its plain names: the log curve without its slope, the log curve, and the log
// posterior of the breakpoint.
#ifndef QUELBRIN_SEGREG_H
#define QUELBRIN_SEGREG_H

#include "priors.h"

extern "C" {
double sgf0(double S, double beta);
double sgsr(double S, double beta, double alpha);
double sgfunc(const double* rec, const double* ssb, const double* prior, double beta,
              double alpha, double sigma2, double n);
}

// The segmented regression's prior vector: log alpha and log beta normal
// (mean, variance), 1/sigma2 ~ Gamma(shape, scale).
extern const quelbrin::PriorRule kSegregPrior[6];

#endif
