// Ricker stock-recruitment curve: its log and the log posterior of its
// density dependence, exported under their plain names.
#ifndef QUELBRIN_RICKER_H
#define QUELBRIN_RICKER_H

#include "priors.h"

// The log of the curve alpha S exp(-beta S) at stock S.
extern "C" double risr(double S, double alpha, double beta);

extern "C" double rifunc(const double* rec, const double* ssb, double a, double beta,
                         double sigma2, const double* prior, int n);

// The Ricker prior vector: log alpha ~ N(mean, variance), beta uniform on
// [lower, upper], 1/sigma2 ~ Gamma(shape, scale).
extern const quelbrin::PriorRule kRickerPrior[6];

// Checks a Ricker prior vector: each element against kRickerPrior, and the
// uniform prior's bounds lower < upper, with 0 <= lower where
// nonnegative_lower is set. The classic and exact chains keep beta positive
// by drawing their proposals again, so for them a negative lower bound is
// a valid prior (the uniform's density only cancels in their ratios); the
// adaptive entries move beta on the logit scale of [lower, upper], where
// beta must be positive throughout.
void check_ricker_prior(const char* entry, const double* prior, bool nonnegative_lower = true,
                        bool conditional_precision = false);

#endif
