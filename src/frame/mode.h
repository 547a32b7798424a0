// The posterior mode of an adaptive entry's target, in compiled code.
//
// normal_approx() (R/family-adaptive.R) finds the mode of the log target of
// (theta, log sigma2), the entry's log density of (theta, sigma2) plus
// log sigma2, by Nelder-Mead polished by BFGS, and takes the curvature
// there by central differences of central-difference gradients. Run from R,
// each of the few hundred evaluations is an R closure and a .Call that reads
// and checks the data again. find_mode() makes the same search on the
// compiled target of a model built once: R's own optimisers (nmmin() and
// vmmin() of R_ext/Applic.h) with the settings and the numerical gradient of
// stats::optim() and stats::optimHess(), step for step, so that it visits
// the same points and returns the same doubles as the R route.

#ifndef QUELBRIN_MODE_H
#define QUELBRIN_MODE_H

#include <R.h>
#include <Rinternals.h>

#include "adapt.h"

namespace quelbrin {

// The log target at par (npar = dim + 1 values: theta on the unconstrained
// scale, then log sigma2), as normal_approx()'s R objective scores it: -1e300
// for a point that is not a number or whose log density is not finite.
// Every `stride` evaluations (about 2^16 data values read) R may take a user
// interrupt: nothing here owns memory, so the search can unwind from there.
struct ModeTarget {
  int npar;
  double (*log_density)(const double* theta, double sigma2, void* model);
  void* model;
  int stride;
  mutable int count;
  double operator()(const double* par) const;
};

// From par0 (finite: optim() refuses any other start), list(par, value,
// hessian): the mode and the log target there, par NULL when the search
// failed (where stats::optim() would have raised an error); the Hessian of
// the log target at the mode (not yet symmetrised), NULL when the search
// failed or its value is -1e300, or its differences were not finite.
SEXP find_mode(const char* entry, const ModeTarget& target, SEXP par0);

// An adaptive model's log density at one point, the value adaptive_lp()
// gives for it.
template <class M>
double mode_log_density(const double* theta, double sigma2, void* model) {
  return adaptive_log_density(*static_cast<M*>(model), theta, sigma2);
}

// The mode search of an adaptive model m built by its entry's checks.
template <class M>
SEXP adaptive_mode(const char* entry, M& m, SEXP par0) {
  int work = m.work();
  ModeTarget target{M::dim + 1, &mode_log_density<M>, &m, work >= 65536 ? 1 : 65536 / (work + 1),
                    0};
  return find_mode(entry, target, par0);
}

}  // namespace quelbrin

#endif
