// The two prior densities of the package, on the natural scale, the
// conjugate draw of a log-scale location under its normal prior, the
// lognormal and beta log densities of the adaptive entries' priors, and the
// prior tables through which every entry of a model checks its prior vector.

#ifndef QUELBRIN_PRIORS_H
#define QUELBRIN_PRIORS_H

#include <R.h>
#include <Rmath.h>

#include <cmath>

// Returned instead of a zero density, so that its logarithm stays finite.
#define QUELBRIN_TINY_DENSITY 1e-300

extern "C" {
double uform(double x, double lo, double hi);
double beta_trunc(double x, double p, double q);
}

namespace quelbrin {

// The domain of one hyperparameter: any finite number (a mean, a bound), a
// positive one (a variance, a shape, a scale), or the shape of the gamma prior
// on a precision: positive, except in the entries that draw the precision
// from its gamma full conditional, where a zero shape is the improper 1/x
// prior and the conditional stays proper (the adaptive entries evaluate the
// prior's density, which a zero shape leaves undefined).
enum class PriorDomain { finite, positive, precision_shape };

// One row of a model's prior table: the hyperparameter's name, as the R
// declaration's prior table names it, its domain, and what it is, for the
// message that refuses it. Each model holds one static table, in the order
// its entries read the prior vector, and every entry of that model (classic,
// exact, adaptive, with a linear part) checks the vector through it, so that
// the families agree on which priors they run.
struct PriorRule {
  const char* name;
  PriorDomain domain;
  const char* what;
};

// Checks prior[i] against table[i] for i < n; the first value outside its
// domain raises the entry's R error "`prior[i]`, <what>, must be ...".
// `conditional_precision` is set by the entries that draw the precision from
// its full conditional. Holds no memory, so the error's longjmp leaves
// nothing behind.
void check_priors(const char* entry, const double* prior, const PriorRule* table, int n,
                  bool conditional_precision = false);

template <int N>
inline void check_priors(const char* entry, const double* prior, const PriorRule (&table)[N],
                         bool conditional_precision = false) {
  check_priors(entry, prior, table, N, conditional_precision);
}

// Checks that prior[i] is finite (and > 0 when positive is set).
void check_prior(const char* entry, const double* prior, int i, bool positive, const char* what);

// The full conditional draw of a location l (log alpha, log q) whose
// residuals e_i = y_i - l, i < count, are N(0, sigma2) and whose prior is
// N(prior[0], prior[1]): normal with precision count/sigma2 + 1/prior[1] and
// mean V (prior[0]/prior[1] + t/sigma2), where t is the sum of the y_i.
inline double draw_location(double t, double count, double sigma2, const double* prior) {
  double V = 1.0 / (count / sigma2 + 1.0 / prior[1]);
  double M = V * (prior[0] / prior[1] + t / sigma2);
  return Rf_rnorm(M, std::sqrt(V));
}

// The log densities of the lognormal and beta priors of the adaptive
// entries, with their normalising constants formed once per call and only the
// log-kernel left to each evaluation. They equal Rf_dlnorm and Rf_dbeta on
// the log scale to rounding.

// log x ~ N(meanlog, var): at x, given log x,
//   -(log x - meanlog)^2 / (2 var) - log x - log(2 pi var) / 2.
struct LogNormalPrior {
  double meanlog, half_inv_var, log_norm;
  double operator()(double log_x) const {
    double z = log_x - meanlog;
    return -(z * z) * half_inv_var - log_x - log_norm;
  }
};

inline LogNormalPrior lognormal_prior(double meanlog, double var) {
  return LogNormalPrior{meanlog, 0.5 / var, 0.5 * std::log(2.0 * M_PI * var)};
}

// x ~ Beta(a, b), for 0 < x < 1: (a - 1) log x + (b - 1) log1p(-x) - lbeta(a, b).
struct BetaPrior {
  double a1, b1, log_beta_fn;
  double operator()(double x) const {
    return a1 * std::log(x) + b1 * std::log1p(-x) - log_beta_fn;
  }
};

inline BetaPrior beta_prior(double a, double b) {
  return BetaPrior{a - 1.0, b - 1.0, Rf_lbeta(a, b)};
}

}  // namespace quelbrin

#endif
