// What the four stock-recruitment samplers share: the arguments their
// entries read from R, checked in one order for all of them, and the tables
// an entry forms once per call so that no iteration takes a log of the data
// or scans it for the observations below a breakpoint.

#ifndef QUELBRIN_SRDATA_H
#define QUELBRIN_SRDATA_H

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>

#include "adapt.h"
#include "args.h"
#include "scratch.h"

namespace quelbrin {

// The data, priors and starting values of a stock-recruitment model, with
// the residual count and gamma prior on the precision that the chain driver
// reads for the draw of sigma2 (the last two prior elements, in every model).
struct SrData {
  const double* ssb;
  int n;
  const double* prior;
  const double* init;
  int n_resid;
  double g_shape, g_scale;
};

// The arguments of an entry: rec, ssb, prior, init, the run controls and
// propvar, in the order they are checked. Every check runs before anything
// is allocated; a failure raises the entry's R error.
struct SrArgs {
  SrData data;
  const double* rec;
  RunControls rc;
  const double* propvar;
};

// rec, ssb and prior, with the residual count and gamma prior; init is left
// unset. The first checks of every stock-recruitment entry.
inline SrData read_sr_data(const char* entry, SEXP rec, SEXP ssb, SEXP prior, int nprior) {
  SrData d;
  int n = data_length(entry, rec, "rec");
  d.ssb = real_arg(entry, ssb, "ssb", n);
  d.n = n;
  d.prior = real_arg(entry, prior, "prior", nprior);
  d.init = nullptr;
  d.n_resid = n;
  d.g_shape = d.prior[nprior - 2];
  d.g_scale = d.prior[nprior - 1];
  return d;
}

// read_sr_data for the adaptive entries, which also check the series: every
// rec and ssb finite and positive.
inline SrData read_sr_adapt_data(const char* entry, SEXP rec, SEXP ssb, SEXP prior, int nprior) {
  SrData d = read_sr_data(entry, rec, ssb, prior, nprior);
  check_data(entry, REAL(rec), d.n, "rec", false);
  check_data(entry, d.ssb, d.n, "ssb", false);
  return d;
}

inline SrArgs read_sr_args(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP init,
                           SEXP niter, SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                           int nprior, int ninit, int nprop) {
  SrArgs a;
  a.data = read_sr_data(entry, rec, ssb, prior, nprior);
  a.rec = REAL(rec);
  a.data.init = real_arg(entry, init, "init", ninit);
  a.rc = read_controls(entry, niter, burnin, thin, nchains);
  a.propvar = propvar_arg(entry, propvar, nprop);
  return a;
}

// log(rec[i]) - log(ssb[i]), the difference every Beverton-Holt and Ricker
// residual takes first.
inline const double* log_ratio_table(const double* rec, const double* ssb, int n) {
  double* t = scratch<double>(n);
  for (int i = 0; i < n; ++i) t[i] = std::log(rec[i]) - std::log(ssb[i]);
  return t;
}

// The stock values in increasing order (NaN left out), with the index of
// each: the observations on one side of a breakpoint are then a prefix of
// `order`, found by bisection instead of by a test per observation.
struct StockOrder {
  const int* order;
  const double* sorted;
  int nsorted;
};

inline StockOrder order_stock(const double* ssb, int n) {
  int* order = scratch<int>(n);
  double* sorted = scratch<double>(n);
  int ns = 0;
  for (int i = 0; i < n; ++i)
    if (!std::isnan(ssb[i])) order[ns++] = i;
  std::sort(order, order + ns, [ssb](int a, int b) { return ssb[a] < ssb[b]; });
  for (int k = 0; k < ns; ++k) sorted[k] = ssb[order[k]];
  StockOrder s = {order, sorted, ns};
  return s;
}

// Among the ns sorted values: how many are <= v, and how many are < v (0 for
// v not a number, which no comparison admits).
inline int count_le(const double* sorted, int ns, double v) {
  int lo = 0, hi = ns;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (sorted[mid] <= v) lo = mid + 1; else hi = mid;
  }
  return lo;
}
inline int count_lt(const double* sorted, int ns, double v) {
  int lo = 0, hi = ns;
  while (lo < hi) {
    int mid = lo + (hi - lo) / 2;
    if (sorted[mid] < v) lo = mid + 1; else hi = mid;
  }
  return lo;
}

}  // namespace quelbrin

#endif
