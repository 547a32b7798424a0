// Generalised surplus-production model (Pella and Tomlinson 1969) on the
// scale of relative biomass B = biomass / K:
//
//   B[0] = dep0,
//   B[t] = B[t-1] + r B[t-1] (1 - B[t-1]^(p-1)) - C[t-1] / K,  t = 1 .. n-1,
//
// with r > 0 the intrinsic rate of increase, K > 0 the carrying capacity in
// catch units, p the production exponent (p = 2 is the logistic form of
// Schaefer 1954; p = 1 removes production), C[t] the catch of year t. A
// projected value <= 0 is replaced by 0.01, so a stock fished down to nothing
// keeps a trace from which it can recover.
//
// The abundance index of year t measures the biomass left once the fraction
// cfrac of that year's catch has been taken:
//
//   A[t] = B[t] - cfrac C[t] / K,   0.01 where that is negative,
//   log I[i] = log q + log A[offset + i] + e_i,  e_i ~ N(0, sigma2).
//
// A year whose index is missing (NA) has no term: the biomass steps through
// it by the catch alone.
//
// The catch is divided by K because B is relative to K; removing tonnes from
// a fraction would make A the floor in every year of a real series, and the
// index would then carry no information about (r, K). A difference of exactly
// 0 is kept (the floor replaces only negative values), so it gives a log
// likelihood of minus infinity for q > 0.
//
// Priors: r ~ lognormal(prior[2], sqrt(prior[3])), K ~ lognormal(prior[4],
// sqrt(prior[5])). Reference: Hilborn and Walters (1992), ch. 8; Polacheck,
// Hilborn and Punt (1993).

#include "surplus.h"

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>

#include "constants.h"

namespace {

// The power B[t-1]^(p-1) of the projection. pow dominates the sampler's time
// (four projections per iteration), and the two common exponents need none:
// pow(b, 0) is 1 for every b, NaN included (C99 Annex F), and pow(b, 1) is b
// itself: the exact result is representable, and glibc's pow returns it
// (checked on 4e8 doubles, every power of two and its neighbours among them).
// The values, and so the draws under a seed, are those of pow.
struct GeneralPower {
  double e;
  double operator()(double b) const { return std::pow(b, e); }
};
struct PowerOne {
  double operator()(double b) const { return b; }
};
struct PowerZero {
  double operator()(double) const { return 1.0; }
};

template <class Power>
void project(double r, double K, double dep0, double* biomass, const double* catches, int n,
             Power power) {
  biomass[0] = dep0;
  for (int t = 1; t < n; ++t) {
    double b = biomass[t - 1];
    double x = quelbrin::surplus_step(b, r, power(b), catches[t - 1] / K);
    biomass[t] = x <= 0.0 ? 0.01 : x;
  }
}

struct RawIndex {
  const double* index;
  double operator()(int i) const { return std::log(index[i]); }
};

struct LoggedIndex {
  const double* log_index;
  double operator()(int i) const { return log_index[i]; }
};

// The log posterior in its evaluation order; LogIndex gives log(index[i]).
template <class LogIndex>
double log_post_impl(double q, double r, double K, double p, double dep0, double sigma2,
                     const double* prior, double* biomass, double* available,
                     const double* catches, double cfrac, int n, int m, int offset,
                     LogIndex log_index) {
  pdyn(r, K, p, dep0, biomass, catches, n);
  quelbrin::sp_available(biomass, catches, cfrac, K, available, n);

  double L;
  if (q < 0.0 || std::isnan(q)) {
    // The log of the tiny density 1e-300, so that the difference stays finite.
    L = std::log(1e-300);
  } else {
    // q = 0 falls here: log(0) makes every residual infinite and L = -Inf.
    // A missing index value (NA, whose log is not a number) is a year
    // without a survey: it has no term, and the others keep their order.
    const double* a = available + offset;
    double ss = 0.0;
    int used = 0;
    for (int i = 0; i < m; ++i) {
      double li = log_index(i);
      if (std::isnan(li)) continue;
      double res = li - std::log(q * a[i]);
      ss += (res * res) / (2.0 * sigma2);
      ++used;
    }
    L = -(used / 2.0) * std::log(kTwoPi * sigma2) - ss;
  }
  // No tiny density here: r <= 0 or K <= 0 has density 0 and gives -Inf.
  double prior_term = std::log(Rf_dlnorm(r, prior[2], std::sqrt(prior[3]), 0)) +
                      std::log(Rf_dlnorm(K, prior[4], std::sqrt(prior[5]), 0));
  return L + prior_term;
}

}  // namespace

// B[0] = dep0 is written even when n < 1, so biomass needs one element at
// least. catches[0 .. n-2] are read; the last year's catch does not enter.
// A projected x <= 0 becomes 0.01; an x that is not a number is kept.
extern "C" void pdyn(double r, double K, double p, double dep0, double* biomass,
                     const double* catches, int n) {
  double pm1 = p - 1.0;
  if (pm1 == 1.0)
    project(r, K, dep0, biomass, catches, n, PowerOne());
  else if (pm1 == 0.0)
    project(r, K, dep0, biomass, catches, n, PowerZero());
  else
    project(r, K, dep0, biomass, catches, n, GeneralPower{pm1});
}

// Returns log L(index | q, r, K, sigma2) + log p(r) + log p(K). L is log(1e-300)
// for q < 0 or q not a number, and -Inf for q = 0. The caller keeps
// offset >= 0, offset + m <= n, and biomass and available of n >= 1 elements.
extern "C" double funcrk(double q, double r, double K, double p, double dep0, double sigma2,
                         const double* prior, double* biomass, double* available,
                         const double* catches, double cfrac, int n, int m, int offset,
                         const double* index) {
  return log_post_impl(q, r, K, p, dep0, sigma2, prior, biomass, available, catches, cfrac, n,
                       m, offset, RawIndex{index});
}

namespace quelbrin {

void sp_available(const double* biomass, const double* catches, double cfrac, double K,
                  double* available, int n) {
  for (int t = 0; t < n; ++t) {
    double a = biomass[t] - cfrac * catches[t] / K;
    available[t] = a < 0.0 ? 0.01 : a;
  }
}

// Safeguarded Newton on s = log(p - 1), where phi(p) is increasing:
// h(s) = -log(1 + e^s) / e^s = log phi, h'(s) = (log(1 + e^s) - e^s / (1 + e^s)) / e^s.
double sp_shape_of_bmsyk(double phi) {
  if (!(phi > kMinBmsyK && phi < 1.0)) return R_NaN;
  const double target = std::log(phi);
  double lo = -60.0, hi = 60.0, s = 0.0;
  for (int it = 0; it < 200; ++it) {
    double e = std::exp(s);
    double h = -std::log1p(e) / e;
    if (h > target)
      hi = s;
    else
      lo = s;
    double dh = (std::log1p(e) - e / (1.0 + e)) / e;
    double next = s - (h - target) / dh;
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - s) <= 1e-14 * (1.0 + std::fabs(s))) {
      s = next;
      break;
    }
    s = next;
  }
  return 1.0 + std::exp(s);
}

double sp_log_post(double q, double r, double K, double p, double dep0, double sigma2,
                   const double* prior, double* biomass, double* available,
                   const double* catches, double cfrac, int n, int m, int offset,
                   const double* log_index) {
  return log_post_impl(q, r, K, p, dep0, sigma2, prior, biomass, available, catches, cfrac, n,
                       m, offset, LoggedIndex{log_index});
}

}  // namespace quelbrin
