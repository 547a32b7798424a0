// Generalised surplus-production model on the scale of relative biomass:
// the projection pdyn and the (r, K) log posterior funcrk, exported under
// their plain names. Plain numbers and caller-owned arrays only.
#ifndef QUELBRIN_SURPLUS_H
#define QUELBRIN_SURPLUS_H

#include <R.h>
#include <Rinternals.h>

#include <cmath>

extern "C" {

// Projects relative biomass B[t] (biomass / K) through n years of catches.
// r: intrinsic rate of increase (> 0 in the model); K: carrying capacity in
// catch units; p: production exponent (2 logistic, 1 none); dep0: B[0];
// biomass: n elements written, and at least one (B[0] is written for n < 1);
// catches: catch of each year, catches[0 .. n-2] read. Nothing is checked:
// NaN input gives NaN biomass from the year it enters.
void pdyn(double r, double K, double p, double dep0, double* biomass, const double* catches,
          int n);

// Log posterior of (r, K) for an abundance index of m years starting at year
// offset; writes the biomass and available-biomass trajectories it scored.
// q: catchability (index units per unit of relative biomass); sigma2: variance
// of the log index residual; prior: elements 2 .. 5 read (mean and variance of
// log r and log K); cfrac: fraction of a year's catch taken before its index.
// Returns -Inf for r <= 0, K <= 0, q = 0 or an available biomass of 0 in an
// index year; the likelihood part is log(1e-300) for q < 0 or NaN. An index
// value that is NA (or NaN) is a missing year and has no term.
double funcrk(double q, double r, double K, double p, double dep0, double sigma2,
              const double* prior, double* biomass, double* available, const double* catches,
              double cfrac, int n, int m, int offset, const double* index);
}

namespace quelbrin {

// One year of the production step before the floor, b + r b (1 - b^(p-1)) - c,
// with bpow = b^(p-1) and c the year's catch over K. pdyn and the state-space
// model share it, so that both project a year the same way.
inline double surplus_step(double b, double r, double bpow, double c) {
  return b + r * b * (1.0 - bpow) - c;
}

// b^(p-1) as pdyn forms it, given pm1 = p - 1: the exponents 1 and 0 take no
// pow (pow returns b and 1 for them exactly).
inline double surplus_power(double b, double pm1) {
  if (pm1 == 1.0) return b;
  if (pm1 == 0.0) return 1.0;
  return std::pow(b, pm1);
}

// The available biomass A[t] = B[t] - cfrac * catches[t] / K of every year,
// floored at 0.01 where that difference is negative.
void sp_available(const double* biomass, const double* catches, double cfrac, double K,
                  double* available, int n);

// funcrk with log(index[i]) formed once by the caller; the same value.
double sp_log_post(double q, double r, double K, double p, double dep0, double sigma2,
                   const double* prior, double* biomass, double* available,
                   const double* catches, double cfrac, int n, int m, int offset,
                   const double* log_index);

// The shape p given through the biomass at MSY relative to K. For the
// generalised model the surplus r B (1 - B^(p-1)) peaks at
//   B_MSY / K = phi(p) = p^(-1/(p-1)),
// which rises from 1/e (p -> 1) through 1/2 (p = 2) towards 1 (p -> inf),
// so a prior on phi is a prior on p for every p > 1 (the model's range:
// p = 1 has no production, p < 1 a negative one). A Beta(a, b) prior on phi
// is therefore truncated to (1/e, 1), and the sampler moves
// u = log((phi - 1/e) / (1 - phi)).
constexpr double kMinBmsyK = 0.36787944117144233;  // exp(-1)

// phi(p) for p > 1.
inline double sp_bmsyk(double p) { return std::exp(-std::log(p) / (p - 1.0)); }

// d phi / dp = phi (log p - (p - 1) / p) / (p - 1)^2, positive for p > 1.
inline double sp_dbmsyk_dp(double p, double phi) {
  double pm1 = p - 1.0;
  return phi * (std::log(p) - pm1 / p) / (pm1 * pm1);
}

// The p > 1 with phi(p) = phi, for phi in (1/e, 1); NaN outside.
double sp_shape_of_bmsyk(double phi);

// The r prior follows p: its meanlog is that given for the Schaefer form
// (p = 2) plus log(p / (2 (p - 1))), so that F_MSY = r (p - 1) / p has the
// same lognormal prior at every p. This is the shift and its derivative.
inline double sp_r_shift(double p) { return std::log(p / (2.0 * (p - 1.0))); }
inline double sp_dr_shift_dp(double p) { return 1.0 / p - 1.0 / (p - 1.0); }

// The arguments of the adaptive and NUTS production entries before their
// state and control (or points), in their order, checked by
// read_sp_adapt_args(); estimate_dep0 says which model they ask for.
struct SpAdaptArgs {
  const double* catches;
  const double* index;
  const double* prior;
  int n, m, m_obs;  // m index years, m_obs of them observed (the others NA)
  double p, dep0, cfrac;  // p: the fixed shape, or 2 where it is sampled
  bool estimate_dep0;
  bool estimate_p;  // p given NA: phi = B_MSY/K sampled, its Beta prior last in `prior`
  int i_bmsyk;      // the first of phi's two Beta shapes in `prior`
};

SpAdaptArgs read_sp_adapt_args(const char* entry, SEXP catches, SEXP index, SEXP prior, SEXP p,
                               SEXP dep0, SEXP cfrac);

}  // namespace quelbrin

#endif
