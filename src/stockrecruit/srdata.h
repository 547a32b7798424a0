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

// The arguments of an entry: rec, ssb, prior, init, the run controls,
// propvar and, for the Beverton-Holt entry, spr0, in the order they are
// checked. Every check runs before anything is allocated and before the
// chain driver opens the generator bracket; a failure raises the entry's R
// error.
struct SrArgs {
  SrData data;
  const double* rec;
  RunControls rc;
  const double* propvar;
  double spr0;  // read only when the entry passes it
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

// The values of the R layer's sampler variants (the *_stats entries), which
// must refuse what the model cannot compute as the adaptive entries do: rec
// and ssb finite and positive and init finite (the start of a chain).
// The classic and exact entries themselves run any data and start through
// the arithmetic, as the original library does, but check the prior against
// the model's table as every entry does. The caller checks the prior.
inline const double* check_sr_values(const char* entry, SEXP rec, SEXP ssb, SEXP prior,
                                     SEXP init, int nprior, int ninit) {
  SrData d = read_sr_adapt_data(entry, rec, ssb, prior, nprior);
  check_finite(entry, real_arg(entry, init, "init", ninit), ninit, "init");
  return d.prior;
}

inline SrArgs read_sr_args(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP init,
                           SEXP niter, SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                           int nprior, int ninit, int nprop, SEXP spr0 = nullptr) {
  SrArgs a;
  a.data = read_sr_data(entry, rec, ssb, prior, nprior);
  a.rec = REAL(rec);
  a.data.init = real_arg(entry, init, "init", ninit);
  a.rc = read_controls(entry, niter, burnin, thin, nchains);
  a.propvar = propvar_arg(entry, propvar, nprop);
  a.spr0 = spr0 == nullptr ? 0.0 : real_arg(entry, spr0, "spr0", 1)[0];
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

// Count, mean and centred sum of squares of the values v[0 .. n-1] over every
// prefix v[0 .. k-1] and every suffix v[k .. n-1], k = 0 .. n, formed once
// per call by Welford's updates (each step adds a product of two deviations
// from running means, so no sum of squares of the raw values is ever
// differenced). With v in the stock order, the observations below or above a
// breakpoint are a prefix or a suffix, and their statistics are a look-up.
struct RunningMoments {
  int n;
  const double* pre_mean;  // n + 1 values each
  const double* pre_css;
  const double* suf_mean;
  const double* suf_css;

  LocationStats prefix(int k) const {
    return LocationStats{(double) k, pre_mean[k], pre_css[k]};
  }
  LocationStats suffix(int k) const {
    return LocationStats{(double) (n - k), suf_mean[k], suf_css[k]};
  }
};

inline RunningMoments running_moments(const double* v, int n) {
  double* pm = scratch<double>(n + 1);
  double* pc = scratch<double>(n + 1);
  double* sm = scratch<double>(n + 1);
  double* sc = scratch<double>(n + 1);
  double mean = 0.0, css = 0.0;
  for (int k = 0; k < n; ++k) {
    double delta = v[k] - mean;
    mean += delta / (k + 1);
    css += delta * (v[k] - mean);
    pm[k + 1] = mean;
    pc[k + 1] = css;
  }
  mean = css = 0.0;
  for (int k = n - 1; k >= 0; --k) {
    double delta = v[k] - mean;
    mean += delta / (n - k);
    css += delta * (v[k] - mean);
    sm[k] = mean;
    sc[k] = css;
  }
  RunningMoments r = {n, pm, pc, sm, sc};
  return r;
}

// The statistics of two groups of values taken together (Chan, Golub and
// LeVeque 1979): the centred sums add, with the between-group term
// n_a n_b / n (mean_b - mean_a)^2, so nothing is differenced.
inline LocationStats pooled(const LocationStats& a, const LocationStats& b) {
  if (a.n == 0.0) return b;
  if (b.n == 0.0) return a;
  double n = a.n + b.n, d = b.mean - a.mean;
  return LocationStats{n, a.mean + d * (b.n / n), a.css + b.css + (d * d) * (a.n * b.n / n)};
}

// The stock order of a series, with the two tables the hockey-stick models
// read: the values below the breakpoint are log R_i - log S_i and those
// above it log R_i - log(beta), so their statistics are the running moments
// of log R - log S over prefixes and of log R over suffixes (shifted by
// -log(beta) when read). Also log R and S in that order for the
// observations between the two, if the curve has any.
struct SortedSeries {
  StockOrder order;
  RunningMoments below;  // of log R - log S, in the stock order
  RunningMoments above;  // of log R, in the stock order
  const double* log_rec;  // in the stock order
};

inline SortedSeries sort_series(const double* rec, const double* ssb, int n) {
  SortedSeries s;
  s.order = order_stock(ssb, n);
  int ns = s.order.nsorted;
  double* lr = scratch<double>(ns);
  double* u = scratch<double>(ns);
  for (int k = 0; k < ns; ++k) {
    int i = s.order.order[k];
    lr[k] = std::log(rec[i]);
    u[k] = lr[k] - std::log(ssb[i]);
  }
  s.below = running_moments(u, ns);
  s.above = running_moments(lr, ns);
  s.log_rec = lr;
  return s;
}

}  // namespace quelbrin

#endif
