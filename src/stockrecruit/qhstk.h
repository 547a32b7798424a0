// Quadratic hockey-stick stock-recruitment curve, exported under its plain
// names: the log curve without its slope, the log curve, and the log
// posterior of the breakpoint and the arc's half-width.
#ifndef QUELBRIN_QHSTK_H
#define QUELBRIN_QHSTK_H

#include "priors.h"

extern "C" {
double qhf0(double S, double beta, double h);
double qhsr(double S, double beta, double alpha, double h);
double qhfunc(const double* rec, const double* ssb, const double* prior, double beta,
              double alpha, double h, double sigma2, double n);
}

// The quadratic hockey stick's prior vector: log alpha normal, h ~ Beta,
// log beta normal, 1/sigma2 ~ Gamma(shape, scale).
extern const quelbrin::PriorRule kQhstkPrior[8];

#endif
