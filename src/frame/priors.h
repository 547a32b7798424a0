// The two prior densities of the package, on the natural scale, and the
// conjugate draw of a log-scale location under its normal prior.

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

// The full conditional draw of a location l (log alpha, log q) whose
// residuals e_i = y_i - l, i < count, are N(0, sigma2) and whose prior is
// N(prior[0], prior[1]): normal with precision count/sigma2 + 1/prior[1] and
// mean V (prior[0]/prior[1] + t/sigma2), where t is the sum of the y_i.
inline double draw_location(double t, double count, double sigma2, const double* prior) {
  double V = 1.0 / (count / sigma2 + 1.0 / prior[1]);
  double M = V * (prior[0] / prior[1] + t / sigma2);
  return Rf_rnorm(M, std::sqrt(V));
}

}  // namespace quelbrin

#endif
