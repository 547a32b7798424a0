// Convergence diagnostics of a set of chains: rank-normalised split R-hat
// (the larger of the bulk and the folded R-hat), bulk ESS and tail ESS
// (the smaller of the ESS of the indicators of the 5 % and 95 % quantiles),
// as Vehtari, Gelman, Simpson, Carpenter and Buerkner (2021) define them.
// The arithmetic follows the posterior package's reference code step by
// step (split halves dropping the middle draw of an odd chain, average ranks
// of ties, the (r - 3/8) / (S + 1/4) normal scores, type-7 quantiles,
// Geyer's initial monotone sequence truncated as posterior truncates it, the
// cap of tau at 1 / log10(S)), so that the numbers agree with it to
// rounding, at a small part of its cost and memory.
//
// Per column, one sort of all the draws gives the ranks of the split draws,
// the median (the folded draws |x - median| are ordered by merging the two
// sides of the median, without a second sort) and the quantiles. The
// autocovariances are summed directly lag by lag while the monotone sequence
// goes on, which is cheap for chains that mix; a sequence that runs long
// switches to an FFT of all lags at once, so that the cost stays
// O(n log n) per column.
//
// All work memory is R_alloc'd once per call, before any poll, so an
// interrupt can unwind at any poll without leaking.

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "args.h"
#include "routines.h"
#include "rstats.h"

namespace {

const char* kEntry = "diagnose";

// A draw, its place in the gathered column and, while bucket_keyed() sorts,
// its bucket (the struct's padding would hold it anyway).
struct Keyed {
  double v;
  int i;
  std::uint32_t bucket;
};

// Sums of a series, in four interleaved partial sums added at the end: the
// additions of one sum wait for each other, those of four do not, and the
// order changes a sum by rounding only.
template <class F>
inline double sum4(int n, F term) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 += term(i);
    a1 += term(i + 1);
    a2 += term(i + 2);
    a3 += term(i + 3);
  }
  for (; i < n; ++i) a0 += term(i);
  return (a0 + a1) + (a2 + a3);
}

// The sum of x[i] y[i] over i < n.
inline double dot(const double* x, const double* y, int n) {
  return sum4(n, [&](int i) { return x[i] * y[i]; });
}

// A mean as R's mean() forms it, a sum and then one correction pass; R sums
// in long double, which changes the figures here by rounding only.
double r_mean(const double* x, int n) {
  double s = sum4(n, [&](int i) { return x[i]; });
  s /= n;
  if (std::isfinite(s)) {
    double t = sum4(n, [&](int i) { return x[i] - s; });
    s += t / n;
  }
  return s;
}

// R's var() of a vector (denominator n - 1), about R's mean().
double r_var(const double* x, int n, double mean) {
  if (n < 2) return NA_REAL;
  double s = sum4(n, [&](int i) { return (x[i] - mean) * (x[i] - mean); });
  return s / (n - 1);
}

bool flat(const double* x, R_xlen_t n) {
  double lo = x[0], hi = x[0];
  for (R_xlen_t i = 1; i < n; ++i) {
    lo = std::min(lo, x[i]);
    hi = std::max(hi, x[i]);
  }
  return std::fabs(hi - lo) < DBL_EPSILON;
}

// The bits of a double as an unsigned key in the same order (-0 as +0).
inline std::uint64_t order_key(double v) {
  v += 0.0;
  std::uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return (b >> 63) ? ~b : (b | 0x8000000000000000ULL);
}

// One least-significant-digit radix pass per digit of `bits` bits of the
// keys, from a into tmp and back (passes whose digit is the same for every
// value are skipped); count holds 2^bits counters. Leaves a sorted.
template <int bits>
void radix_keyed(Keyed* a, Keyed* tmp, R_xlen_t n, R_xlen_t* count) {
  const int digits = 1 << bits;
  const std::uint64_t mask = digits - 1;
  Keyed* from = a;
  Keyed* to = tmp;
  for (int shift = 0; shift < 64; shift += bits) {
    std::fill(count, count + digits, (R_xlen_t) 0);
    for (R_xlen_t i = 0; i < n; ++i) ++count[(order_key(from[i].v) >> shift) & mask];
    if (count[(order_key(from[0].v) >> shift) & mask] == n) continue;
    R_xlen_t sum = 0;
    for (int d = 0; d < digits; ++d) {
      R_xlen_t c = count[d];
      count[d] = sum;
      sum += c;
    }
    for (R_xlen_t i = 0; i < n; ++i) to[count[(order_key(from[i].v) >> shift) & mask]++] = from[i];
    std::swap(from, to);
  }
  if (from != a) std::copy(from, from + n, a);
}

// Sorts a run of values that share a bucket (see bucket_keyed()): by
// insertion when it is short, as draws that the chains repeated and the rare
// distinct values a bucket holds are, else by std::sort.
void sort_run(Keyed* a, R_xlen_t n) {
  if (n > 32) {
    std::sort(a, a + n, [](const Keyed& x, const Keyed& y) { return x.v < y.v; });
    return;
  }
  for (R_xlen_t i = 1; i < n; ++i) {
    Keyed k = a[i];
    R_xlen_t j = i;
    for (; j > 0 && k.v < a[j - 1].v; --j) a[j] = a[j - 1];
    a[j] = k;
  }
}

// Sorts a[0..n) by value in two radix passes. The keys (order_key) span
// [lo, hi]; (key - lo) >> shift, cut to 22 bits, is a bucket number that
// never decreases as the value grows, so two 11-bit least-significant-digit
// passes over it (their counts taken in one pass) order the values up to
// the values within one bucket, which sort_run() then orders. A column of a
// few thousand draws spreads over four million buckets, so that almost
// every bucket holds one value or the repeats of one; a column whose values
// crowd into few buckets (a far outlier) costs a std::sort of those.
void bucket_keyed(Keyed* a, Keyed* tmp, R_xlen_t n) {
  std::uint64_t lo = ~0ULL, hi = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    std::uint64_t k = order_key(a[i].v);
    lo = std::min(lo, k);
    hi = std::max(hi, k);
  }
  int shift = 0;
  while (((hi - lo) >> shift) >= (1ULL << 22)) ++shift;
  std::uint32_t low[2048] = {}, high[2048] = {};
  for (R_xlen_t i = 0; i < n; ++i) {
    std::uint32_t b = (std::uint32_t) ((order_key(a[i].v) - lo) >> shift);
    a[i].bucket = b;
    ++low[b & 2047u];
    ++high[b >> 11];
  }
  std::uint32_t sl = 0, sh = 0;
  for (int d = 0; d < 2048; ++d) {
    std::uint32_t cl = low[d], ch = high[d];
    low[d] = sl;
    high[d] = sh;
    sl += cl;
    sh += ch;
  }
  for (R_xlen_t i = 0; i < n; ++i) tmp[low[a[i].bucket & 2047u]++] = a[i];
  for (R_xlen_t i = 0; i < n; ++i) a[high[tmp[i].bucket >> 11]++] = tmp[i];
  R_xlen_t from = 0;
  for (R_xlen_t i = 1; i <= n; ++i) {
    if (i == n || a[i].bucket != a[from].bucket) {
      if (i - from > 1) sort_run(a + from, i - from);
      from = i;
    }
  }
}

// Sorts a[0..n) by value: std::sort for short columns, bucket_keyed() from
// a few hundred values, and a radix sort of 16-bit digits for long columns.
// Only the order of the values matters to the diagnostics (tied draws share
// their rank), so the sorts give the same figures. tmp holds n elements and
// count 65536 counters (unused, and may be null, below 65536 values).
void sort_keyed(Keyed* a, Keyed* tmp, R_xlen_t n, R_xlen_t* count) {
  if (n < 512) {
    std::sort(a, a + n, [](const Keyed& x, const Keyed& y) { return x.v < y.v; });
  } else if (n < 65536) {
    bucket_keyed(a, tmp, n);
  } else {
    radix_keyed<16>(a, tmp, n, count);
  }
}

// In-place radix-2 transform of (re, im), length p a power of two, with the
// table tw[k] = exp(-2 pi i k / pmax) for k < pmax / 2.
void fft(double* re, double* im, int p, const double* twr, const double* twi, int pmax) {
  for (int i = 1, j = 0; i < p; ++i) {
    int bit = p >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      std::swap(re[i], re[j]);
      std::swap(im[i], im[j]);
    }
  }
  for (int len = 2; len <= p; len <<= 1) {
    int half = len >> 1, stride = pmax / len;
    for (int s = 0; s < p; s += len)
      for (int k = 0; k < half; ++k) {
        double wr = twr[k * stride], wi = twi[k * stride];
        int a = s + k, b = a + half;
        double xr = re[b] * wr - im[b] * wi, xi = re[b] * wi + im[b] * wr;
        re[b] = re[a] - xr;
        im[b] = im[a] - xi;
        re[a] += xr;
        im[a] += xi;
      }
  }
}

// Work space of one call, sized for the largest column.
struct Work {
  int len;        // draws per split chain
  int k;          // split chains
  double* y;      // k * len values of the series being judged
  bool flat;      // the series is flat to absolute precision (moments())
  double* mean;   // per chain: its mean (moments())
  double* var;    // per chain: its variance (moments())
  double* scale;  // per chain: its biased variance var * (len - 1) / len, or 0
  double* s0;     // per chain: the sum of squares of the centred draws
  double* acov;   // mean autocovariance by lag (filled lazily)
  int known;      // lags filled so far
  double* rho;    // the sequence of autocorrelations
  int p;          // FFT length (a power of two >= 2 len)
  double *re, *im, *twr, *twi;
  bool twiddled;  // twr and twi hold the table (formed at the first FFT)
};

// Fills the mean autocovariance over the chains up to lag `upto` (exclusive).
// Lags are summed directly up to a limit of about 4 log2(p) + 16, past which
// one FFT per chain gives them all.
void fill_acov(Work& w, int upto) {
  if (upto <= w.known) return;
  int direct_limit = 16;
  for (int q = w.p; q > 1; q >>= 1) direct_limit += 4;
  if (upto <= direct_limit) {
    for (int lag = w.known; lag < upto; ++lag) {
      double total = 0.0;
      for (int c = 0; c < w.k; ++c) {
        if (w.scale[c] == 0.0) continue;
        const double* v = w.y + (R_xlen_t) c * w.len;
        double s = dot(v, v + lag, w.len - lag);
        total += s / w.s0[c] * w.scale[c];
      }
      w.acov[lag] = total / w.k;
    }
    w.known = upto;
    return;
  }
  if (!w.twiddled) {
    for (int k = 0; k < w.p / 2; ++k) {
      double a = -2.0 * M_PI * k / w.p;
      w.twr[k] = std::cos(a);
      w.twi[k] = std::sin(a);
    }
    w.twiddled = true;
  }
  for (int lag = 0; lag < w.len; ++lag) w.acov[lag] = 0.0;
  for (int c = 0; c < w.k; ++c) {
    if (w.scale[c] == 0.0) continue;
    const double* v = w.y + (R_xlen_t) c * w.len;
    for (int i = 0; i < w.p; ++i) {
      w.re[i] = i < w.len ? v[i] : 0.0;
      w.im[i] = 0.0;
    }
    fft(w.re, w.im, w.p, w.twr, w.twi, w.p);
    for (int i = 0; i < w.p; ++i) {
      w.re[i] = w.re[i] * w.re[i] + w.im[i] * w.im[i];
      w.im[i] = 0.0;
    }
    fft(w.re, w.im, w.p, w.twr, w.twi, w.p);
    // The transform of the power spectrum is p times the autocovariance sums;
    // lag 0 is normalised to the chain's biased variance, as posterior does.
    double zero = w.re[0];
    for (int lag = 0; lag < w.len; ++lag) w.acov[lag] += w.re[lag] / zero * w.scale[c];
  }
  for (int lag = 0; lag < w.len; ++lag) w.acov[lag] /= w.k;
  w.known = w.len;
}

// Whether w.y is flat, and each chain's mean and variance as R's mean()
// and var() give them: what rhat() and ess() of the same series share.
void moments(Work& w) {
  int n = w.len, m = w.k;
  w.flat = flat(w.y, (R_xlen_t) n * m);
  for (int c = 0; c < m; ++c) {
    const double* v = w.y + (R_xlen_t) c * n;
    w.mean[c] = r_mean(v, n);
    w.var[c] = r_var(v, n, w.mean[c]);
  }
}

// The ESS of w.y (w.k split chains of w.len draws), after moments():
// posterior's .ess(). Leaves w.y centred per chain.
double ess(Work& w) {
  int n = w.len, m = w.k;
  R_xlen_t total = (R_xlen_t) n * m;
  if (n < 3 || w.flat) return NA_REAL;
  double between = 0.0;
  {
    // The variance between the chains' means.
    if (m > 1) between = r_var(w.mean, m, r_mean(w.mean, m));
    // Each chain is centred in place: what follows needs only the centred
    // draws.
    for (int c = 0; c < m; ++c) {
      double* v = w.y + (R_xlen_t) c * n;
      double mean = w.mean[c], var = w.var[c];
      for (int i = 0; i < n; ++i) v[i] -= mean;
      // Summed as the lag-0 sum of fill_acov(), whose ratio to it is then 1.
      w.s0[c] = dot(v, v, n);
      w.scale[c] = var == 0.0 ? 0.0 : var * (n - 1.0) / n;
    }
  }
  w.known = 0;
  fill_acov(w, 2);
  double mean_var = w.acov[0] * n / (n - 1.0);
  double var_plus = mean_var * (n - 1.0) / n;
  if (m > 1) var_plus += between;
  double* rho = w.rho;
  for (int i = 0; i < n; ++i) rho[i] = 0.0;
  // 0-based: rho[t] is posterior's rho_hat_t[t + 1].
  int t = 0;
  double even = 1.0;
  rho[0] = even;
  double odd = 1.0 - (mean_var - w.acov[1]) / var_plus;
  rho[1] = odd;
  while (t < n - 5 && !std::isnan(even + odd) && even + odd > 0.0) {
    t += 2;
    fill_acov(w, t + 2);
    even = 1.0 - (mean_var - w.acov[t]) / var_plus;
    odd = 1.0 - (mean_var - w.acov[t + 1]) / var_plus;
    if (even + odd >= 0.0) {
      rho[t] = even;
      rho[t + 1] = odd;
    }
  }
  int max_t = t;
  if (even > 0.0) rho[max_t] = even;
  t = 0;
  while (t <= max_t - 4) {
    t += 2;
    if (rho[t] + rho[t + 1] > rho[t - 2] + rho[t - 1]) {
      rho[t] = (rho[t - 2] + rho[t - 1]) / 2.0;
      rho[t + 1] = rho[t];
    }
  }
  // posterior sums rho_hat_t[1:max_t], which for max_t = 0 is the first term.
  double sum = 0.0;
  for (int i = 0; i < std::max(max_t, 1); ++i) sum += rho[i];
  double tau = -1.0 + 2.0 * sum + rho[max_t];
  double draws = (double) total;
  double bound = 1.0 / std::log10(draws);
  if (tau < bound) tau = bound;
  return draws / tau;
}

// posterior's .rhat() of w.y, after moments().
double rhat(Work& w) {
  int n = w.len, m = w.k;
  if (w.flat || n < 2) return NA_REAL;
  double within = 0.0;
  for (int c = 0; c < m; ++c) within += w.var[c];
  within /= m;
  double between = n * r_var(w.mean, m, r_mean(w.mean, m));
  return std::sqrt((between / within + n - 1.0) / n);
}

// The table of normal scores qnorm((r - 3/8) / (S + 1/4)) of the ranks r of
// S split draws, tied draws sharing the average of their ranks: element h
// holds the score of rank h / 2 (h = 2 .. 2 S), NaN until a column needs it.
// Draws that a chain repeated (a rejected move) tie, so half ranks are
// common. The stop rule judges every round of a run, and the runs of a
// session, on the same S, so the table of the last S up to 65536 is kept (in
// an R vector preserved from one call to the next); others live in the
// call's own memory.
double* rank_scores(R_xlen_t nsub) {
  static SEXP kept = nullptr;
  if (kept != nullptr && Rf_xlength(kept) == 2 * nsub + 1) return REAL(kept);
  const bool keep = nsub <= 65536;
  SEXP fresh = nullptr;
  double* z;
  if (keep) {
    fresh = PROTECT(Rf_allocVector(REALSXP, 2 * nsub + 1));
    z = REAL(fresh);
  } else {
    z = (double*) R_alloc(2 * nsub + 1, sizeof(double));
  }
  for (R_xlen_t h = 0; h <= 2 * nsub; ++h) z[h] = R_NaN;
  if (keep) {
    if (kept != nullptr) R_ReleaseObject(kept);
    R_PreserveObject(fresh);
    kept = fresh;
    UNPROTECT(1);
  }
  return z;
}

}  // namespace

extern "C" {

// draws: a list of chains, each a double matrix (draws x parameters) of the
// same dimensions, or one double array (draws x chains x parameters, or a
// matrix draws x chains for one parameter). step: judge draws 1, 1 + step,
// .... targets: numeric(0), or c(rhat, ess) for a lazy table (a column whose bulk
// ESS misses gets no R-hat and no tail ESS, one whose R-hat misses no tail
// ESS). rescale: bring a column that is flat to absolute precision, or whose
// magnitude is beyond 1e100, to mean 0 and sd 1 first (R-hat and the ESS do
// not change under a positive affine map). Returns a double matrix with one
// row per parameter: rhat, ess_bulk, ess_tail; a column with a value that
// is not finite has NA throughout, and the attribute "partial" says whether
// a lazy table left anything out.
SEXP diagnose(SEXP draws, SEXP step_, SEXP targets, SEXP rescale_) {
  int nchain, nrow, npar;
  bool listed = TYPEOF(draws) == VECSXP;
  if (listed) {
    nchain = (int) Rf_xlength(draws);
    if (nchain < 1) quelbrin::arg_error(kEntry, "`draws` must hold at least one chain");
    SEXP first = VECTOR_ELT(draws, 0);
    SEXP dim = Rf_getAttrib(first, R_DimSymbol);
    for (int c = 0; c < nchain; ++c) {
      SEXP d = VECTOR_ELT(draws, c);
      SEXP dd = Rf_getAttrib(d, R_DimSymbol);
      if (TYPEOF(d) != REALSXP || TYPEOF(dd) != INTSXP || Rf_xlength(dd) != 2 ||
          TYPEOF(dim) != INTSXP || INTEGER(dd)[0] != INTEGER(dim)[0] ||
          INTEGER(dd)[1] != INTEGER(dim)[1])
        quelbrin::arg_error(kEntry, "`draws[[%d]]` must be a double matrix of the same dimensions "
                            "as `draws[[1]]`", c + 1);
    }
    nrow = INTEGER(dim)[0];
    npar = INTEGER(dim)[1];
  } else {
    SEXP dim = Rf_getAttrib(draws, R_DimSymbol);
    if (TYPEOF(draws) != REALSXP || TYPEOF(dim) != INTSXP ||
        (Rf_xlength(dim) != 2 && Rf_xlength(dim) != 3))
      quelbrin::arg_error(kEntry, "`draws` must be a list of chain matrices or a double array "
                          "(draws x chains x parameters)");
    nrow = INTEGER(dim)[0];
    nchain = INTEGER(dim)[1];
    npar = Rf_xlength(dim) == 3 ? INTEGER(dim)[2] : 1;
    if (nchain < 1) quelbrin::arg_error(kEntry, "`draws` must hold at least one chain");
  }
  if (TYPEOF(step_) != INTSXP || Rf_xlength(step_) != 1 || INTEGER(step_)[0] < 1)
    quelbrin::arg_error(kEntry, "`step` must be one whole number >= 1");
  int step = INTEGER(step_)[0];
  if (TYPEOF(targets) != REALSXP || (Rf_xlength(targets) != 0 && Rf_xlength(targets) != 2))
    quelbrin::arg_error(kEntry, "`targets` must be numeric(0) or c(rhat, ess)");
  bool lazy = Rf_xlength(targets) == 2;
  double want_rhat = 0.0, want_ess = 0.0;
  if (lazy) {
    want_rhat = REAL(targets)[0];
    want_ess = REAL(targets)[1];
  }
  if (TYPEOF(rescale_) != LGLSXP || Rf_xlength(rescale_) != 1 || LOGICAL(rescale_)[0] == NA_LOGICAL)
    quelbrin::arg_error(kEntry, "`rescale` must be TRUE or FALSE");
  bool rescale = LOGICAL(rescale_)[0];

  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, npar, 3));
  double* res = REAL(out);
  int used = nrow == 0 ? 0 : (nrow - 1) / step + 1;   // rows judged per chain
  R_xlen_t all = (R_xlen_t) used * nchain;
  // Split halves: the first and last `half` rows of a chain; an odd chain's
  // middle row is left out. A chain of one draw is not split.
  int half = used == 1 ? 1 : used / 2;
  int nsplit = used == 1 ? nchain : 2 * nchain;
  R_xlen_t nsub = (R_xlen_t) half * nsplit;

  Work w;
  w.len = half;
  w.k = nsplit;
  Keyed* sorted = (Keyed*) R_alloc(all > 0 ? all : 1, sizeof(Keyed));
  // The radix sort's buffer, which after the sort holds the folded draws.
  Keyed* spare = (Keyed*) R_alloc(all > 0 ? all : 1, sizeof(Keyed));
  double* fold = (double*) spare;
  // A column's draws as they are gathered, in the split layout, kept through
  // the sort for the indicators of the tail ESS.
  double* x = (double*) R_alloc(all > 0 ? all : 1, sizeof(double));
  // The radix sort's counters (half a megabyte) only for columns it sorts.
  R_xlen_t* counts = all >= 65536 ? (R_xlen_t*) R_alloc(65536, sizeof(R_xlen_t)) : nullptr;
  int* order = (int*) R_alloc(all > 0 ? all : 1, sizeof(int));
  // Room for every judged draw, not only the nsub split ones: an odd
  // chain's middle draw, which the split leaves out, is written after them
  // and never read, so that the loops that fill the series need no test.
  w.y = (double*) R_alloc(all > 0 ? all : 1, sizeof(double));
  w.mean = (double*) R_alloc(nsplit, sizeof(double));
  w.var = (double*) R_alloc(nsplit, sizeof(double));
  w.scale = (double*) R_alloc(nsplit, sizeof(double));
  w.s0 = (double*) R_alloc(nsplit, sizeof(double));
  w.acov = (double*) R_alloc(half + 2, sizeof(double));
  w.rho = (double*) R_alloc(std::max(half, nsplit) + 2, sizeof(double));
  w.p = 1;
  while (w.p < 2 * half) w.p <<= 1;
  w.re = (double*) R_alloc(w.p, sizeof(double));
  w.im = (double*) R_alloc(w.p, sizeof(double));
  w.twr = (double*) R_alloc(w.p / 2 + 1, sizeof(double));
  w.twi = (double*) R_alloc(w.p / 2 + 1, sizeof(double));
  // Chains that mix need no FFT, nor its table of twiddle factors.
  w.twiddled = false;
  // The judged draws are gathered in the split layout (posterior's column
  // order: the first halves of all chains, then the second halves), so that
  // draw i < nsub is element i of the split chains; an odd chain's middle
  // draw, which the split leaves out, goes after them.
  auto place = [&](int c, int r) -> R_xlen_t {
    if (used == 1) return c;
    if (r < half) return (R_xlen_t) c * half + r;
    if (r >= used - half) return (R_xlen_t) (nchain + c) * half + (r - (used - half));
    return nsub + c;
  };

  // The normal score of each rank, the same for every column and for the
  // draws and the folded draws: one qnorm per rank, not two per draw
  // (rank_scores()).
  double* zrank = nullptr;

  bool partial = false;
  for (int j = 0; j < npar; ++j) {
    R_CheckUserInterrupt();
    double rh = NA_REAL, bulk = NA_REAL, tail = NA_REAL;
    res[j] = rh;
    res[j + npar] = bulk;
    res[j + 2 * npar] = tail;
    bool finite = all > 0;
    for (int c = 0; c < nchain; ++c) {
      const double* src = listed ? REAL(VECTOR_ELT(draws, c)) + (R_xlen_t) j * nrow
                                 : REAL(draws) + ((R_xlen_t) j * nchain + c) * nrow;
      for (int r = 0; r < used; ++r) {
        double v = src[(R_xlen_t) r * step];
        if (!std::isfinite(v)) finite = false;
        x[place(c, r)] = v;
      }
    }
    if (!finite) continue;
    if (zrank == nullptr) zrank = rank_scores(nsub);
    if (rescale) {
      double top = 0.0, lo = x[0], hi = x[0];
      for (R_xlen_t i = 0; i < all; ++i) {
        top = std::max(top, std::fabs(x[i]));
        lo = std::min(lo, x[i]);
        hi = std::max(hi, x[i]);
      }
      if (top > 0.0 && !(hi - lo > 1e-8 && top < 1e100)) {
        for (R_xlen_t i = 0; i < all; ++i) x[i] /= top;
        double mu = r_mean(x, (int) all);
        double sd = std::sqrt(r_var(x, (int) all, mu));
        if (std::isfinite(sd) && sd >= 1e-12)
          for (R_xlen_t i = 0; i < all; ++i) x[i] = (x[i] - mu) / sd;
      }
    }
    for (R_xlen_t i = 0; i < all; ++i) sorted[i] = Keyed{x[i], (int) i, 0u};
    sort_keyed(sorted, spare, all, counts);

    // Normal scores of ranks over the split draws, in the split layout.
    auto scores = [&](auto value_at) {
      double s = (double) nsub;
      R_xlen_t rank = 0, i = 0;
      while (i < all) {
        R_xlen_t j2 = i;
        double v = value_at(i);
        R_xlen_t first = rank;
        while (j2 < all && value_at(j2) == v) {
          rank += order[j2] < nsub;
          ++j2;
        }
        if (rank == first) {  // none of the tied draws is in the split chains
          i = j2;
          continue;
        }
        // The average rank of the ties is (first + 1 + rank) / 2; its score
        // comes from the table, indexed by twice the rank.
        double z = zrank[first + 1 + rank];
        if (std::isnan(z)) {
          double r = (first + 1 + rank) / 2.0;
          z = Rf_qnorm5((r - 0.375) / (s - 2.0 * 0.375 + 1.0), 0.0, 1.0, 1, 0);
          zrank[first + 1 + rank] = z;
        }
        for (R_xlen_t q = i; q < j2; ++q) w.y[order[q]] = z;
        i = j2;
      }
    };
    for (R_xlen_t i = 0; i < all; ++i) order[i] = sorted[i].i;
    scores([&](R_xlen_t i) { return sorted[i].v; });
    moments(w);
    double r_bulk = rhat(w);  // before ess(), which centres the chains
    bulk = ess(w);
    res[j + npar] = bulk;
    if (lazy && !(bulk >= want_ess)) {
      partial = true;
      continue;
    }

    // The median of all judged draws, as R's median() computes it.
    double med;
    if (all % 2 == 1) {
      med = sorted[all / 2].v;
    } else {
      med = quelbrin::r_mean2(sorted[all / 2 - 1].v, sorted[all / 2].v);
    }
    // |x - median| in increasing order. The draws at or below the median,
    // walked down from it, and those above, walked up, each give the folded
    // draws in increasing order; merged with ties taken from below first,
    // they give one order of all of them. The merge runs from both ends at
    // once, the smaller half from the median out and the larger from the
    // extremes in (there ties are taken from above first, the same order
    // read backwards), so that two walks whose steps depend on their own
    // last comparison interleave. Which side comes next is chosen by
    // arithmetic, not by a branch that would be mispredicted half the time.
    R_xlen_t split = 0;
    while (split < all && sorted[split].v <= med) ++split;
    {
      R_xlen_t down = split - 1, up = split, lo = 0, hi = all - 1;
      R_xlen_t inner = all / 2, k = 0, kk = all - 1;
      auto gap = [&](R_xlen_t i) { return std::fabs(sorted[i].v - med); };
      for (; k < inner; ++k, --kk) {
        bool has_down = down >= 0, has_up = up < all;
        double below = gap(has_down ? down : 0), above = gap(has_up ? up : all - 1);
        bool take_down = has_down && (!has_up || below <= above);
        fold[k] = take_down ? below : above;
        order[k] = sorted[take_down ? down : up].i;
        down -= take_down;
        up += !take_down;

        bool has_lo = lo < split, has_hi = hi >= split;
        double outer_below = gap(has_lo ? lo : 0), outer_above = gap(has_hi ? hi : all - 1);
        bool take_hi = has_hi && (!has_lo || outer_above >= outer_below);
        fold[kk] = take_hi ? outer_above : outer_below;
        order[kk] = sorted[take_hi ? hi : lo].i;
        hi -= take_hi;
        lo += !take_hi;
      }
      // An odd number of draws leaves the middle one of the order.
      if (kk == k) {
        bool take_down = down >= 0 && (up >= all || gap(down) <= gap(up));
        fold[k] = gap(take_down ? down : up);
        order[k] = sorted[take_down ? down : up].i;
      }
    }
    scores([&](R_xlen_t i) { return fold[i]; });
    moments(w);
    double r_tail = rhat(w);
    rh = (ISNAN(r_bulk) || ISNAN(r_tail)) ? NA_REAL : std::max(r_bulk, r_tail);
    res[j] = rh;
    if (lazy && !(rh < want_rhat)) {
      partial = true;
      continue;
    }

    // Tail ESS: the ESS of the indicators x <= q at the 5 % and 95 % quantiles
    // (type 7) of all the judged draws; NA for draws flat to absolute precision.
    if (std::fabs(sorted[all - 1].v - sorted[0].v) < DBL_EPSILON) continue;
    const double probs[2] = {0.05, 0.95};
    for (int q = 0; q < 2; ++q) {
      double index = 1.0 + (all - 1.0) * probs[q];
      double lo = std::floor(index), hi = std::ceil(index);
      double qs = sorted[(R_xlen_t) lo - 1].v;
      double xh = sorted[(R_xlen_t) hi - 1].v;
      if (index > lo && xh != qs) {
        double h = index - lo;
        qs = (1.0 - h) * qs + h * xh;
      }
      for (R_xlen_t k = 0; k < all; ++k) w.y[k] = x[k] <= qs ? 1.0 : 0.0;
      moments(w);
      double e = ess(w);
      tail = q == 0 ? e : ((ISNAN(tail) || ISNAN(e)) ? NA_REAL : std::min(tail, e));
    }
    res[j + 2 * npar] = tail;
  }
  SEXP flag = PROTECT(Rf_ScalarLogical(partial));
  Rf_setAttrib(out, Rf_install("partial"), flag);
  UNPROTECT(2);
  return out;
}

}  // extern "C"

// The .Call entries of this file, registered by init.cpp.
QUELBRIN_ROUTINES(diagnose,
                  QUELBRIN_CALL(diagnose))
