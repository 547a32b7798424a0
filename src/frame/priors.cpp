// Uniform density on a closed interval, and the beta kernel stretched over
// the steepness range [0.2, 1].
//
//   uform(x; lo, hi)      = 1 / (hi - lo)                  for lo <= x <= hi
//   beta_trunc(x; p, q)   = (x - 0.2)^(p-1) (1 - x)^(q-1)  for 0.2 <= x <= 1
//
// beta_trunc is proportional to the density of 0.2 + 0.8 Y, Y ~ Beta(p, q);
// the constant 0.8^(p+q-1) B(p, q) is left out because it cancels in a
// Metropolis ratio. Outside the support (and for an x that is not a number,
// which fails every comparison) both return the tiny density 1e-300, so that
// a log posterior stays finite. beta_trunc also returns it where the kernel is
// exactly zero (x = 0.2 with p > 1, x = 1 with q > 1). At x = 0.2 with p < 1
// the kernel is pow(0, negative) = +Inf and is returned as such.

#include "priors.h"

#include <R.h>
#include <Rinternals.h>

#include <cmath>

#include "args.h"
#include "rpath.h"
#include "routines.h"

extern "C" double uform(double x, double lo, double hi) {
  if (lo <= x && x <= hi) return 1.0 / (hi - lo);
  return QUELBRIN_TINY_DENSITY;
}

extern "C" double beta_trunc(double x, double p, double q) {
  double A = std::pow(x - 0.2, p - 1.0);
  double B = std::pow(1.0 - x, q - 1.0);
  double AB = A * B;
  if (AB != 0.0 && 0.2 <= x && x <= 1.0) return AB;
  return QUELBRIN_TINY_DENSITY;
}

// R paths, vectorised with recycling over the three arguments.
extern "C" SEXP r_uform(SEXP x, SEXP lo, SEXP hi) {
  return quelbrin::map_recycled<3>("uform", {x, lo, hi},
                                   [](const double* v) { return uform(v[0], v[1], v[2]); });
}

extern "C" SEXP r_beta_trunc(SEXP x, SEXP p, SEXP q) {
  return quelbrin::map_recycled<3>("beta_trunc", {x, p, q},
                                   [](const double* v) { return beta_trunc(v[0], v[1], v[2]); });
}

namespace quelbrin {

void check_prior(const char* entry, const double* prior, int i, bool positive, const char* what) {
  double v = prior[i];
  if (!std::isfinite(v))
    arg_error(entry, "`prior[%d]`, %s, must be finite, not %s", i + 1, what, non_finite_name(v));
  if (positive && !(v > 0.0))
    arg_error(entry, "`prior[%d]`, %s, must be positive, not %g", i + 1, what, v);
}

void check_priors(const char* entry, const double* prior, const PriorRule* table, int n,
                  bool conditional_precision) {
  for (int i = 0; i < n; ++i) {
    PriorDomain d = table[i].domain;
    if (d == PriorDomain::precision_shape && conditional_precision) {
      double v = prior[i];
      if (!std::isfinite(v))
        arg_error(entry, "`prior[%d]`, %s, must be finite, not %s", i + 1, table[i].what,
                  non_finite_name(v));
      if (!(v >= 0.0))
        arg_error(entry, "`prior[%d]`, %s, must be non-negative, not %g", i + 1, table[i].what,
                  v);
      continue;
    }
    check_prior(entry, prior, i, d != PriorDomain::finite, table[i].what);
  }
}

}  // namespace quelbrin

// The .Call entries of this file, registered by init.cpp.
QUELBRIN_ROUTINES(priors,
                  QUELBRIN_CALL(r_uform),
                  QUELBRIN_CALL(r_beta_trunc))
