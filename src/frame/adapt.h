// The adaptive chain: the third sampler family, beside the classic and exact
// chains of chain.h. It targets the same posterior as they do and only moves
// differently; chain.h's design note describes the iteration.
//
// A model type M plugs in with:
//   static constexpr int dim;                 Metropolis components (1 to 4)
//   int ncol;                                 columns of the draw matrix
//   Scale scale[dim];                         the transformation of each component
//   int n_resid; double g_shape, g_scale;     residual count, gamma prior on 1/sigma2
//   int work() const;                         data values one pass reads (polling stride)
//   double prepare(const double* x, int slot);
//        one pass over the data for the natural-scale state x into slot 0
//        (current) or 1 (proposal): keeps what loglik() needs, returns the
//        log prior of x
//   double loglik(int slot, double sigma2) const;
//        the log likelihood of the state in slot given sigma2, the location
//        integrated out where the model has one; no pass over the data
//   void   accept();                          slot 1 is now the current state
//   double conditional(double sigma2);        draws the location (if any) from
//        its full conditional given the current state and sigma2; returns the
//        half sum of squared log residuals for the draw of sigma2
//   void   store(double* out, int row, int nrow, const double* x, double sigma2) const;
//
// Nothing here owns memory: the state lives in fixed-size arrays (dim <= 4),
// the models' work arrays are R_alloc'd per call, and the result is an R
// object allocated before the generator bracket opens. An interrupt can
// therefore unwind from any poll.

#ifndef QUELBRIN_ADAPT_H
#define QUELBRIN_ADAPT_H

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <chrono>
#include <cmath>
#include <type_traits>
#include <utility>

#include "args.h"
#include "chain.h"
#include "priors.h"

namespace quelbrin {

constexpr int kMaxAdaptDim = 4;
// Most components of the independence proposal that a warm-up fits, and of
// the guide (see Mixture).
constexpr int kMaxComponents = 8;
// Most components of a weighted independence proposal given in the state
// (mixture_weights): the mixtures of several chains' warm-ups pooled into
// one, with components of their own (see run_adaptive()).
constexpr int kMaxPooled = 48;

// The unconstrained coordinate of one component: log x for a positive x,
// log((x - lo) / (hi - x)) for an x in the open interval (lo, hi). An
// interval keeps log(hi - lo), which its log Jacobian adds at every point.
struct Scale {
  bool bounded;
  double lo, hi;
  double log_width;
};

inline Scale positive_scale() { return Scale{false, 0.0, R_PosInf, R_PosInf}; }
inline Scale interval_scale(double lo, double hi) {
  return Scale{true, lo, hi, std::log(hi - lo)};
}

inline bool in_scale(double x, const Scale& s) {
  return s.bounded ? (x > s.lo && x < s.hi) : (x > 0.0 && x < R_PosInf);
}

inline double to_natural(double t, const Scale& s) {
  return s.bounded ? s.lo + (s.hi - s.lo) / (1.0 + std::exp(-t)) : std::exp(t);
}

inline double to_free(double x, const Scale& s) {
  return s.bounded ? std::log((x - s.lo) / (s.hi - x)) : std::log(x);
}

// log dx/dt: t itself for the log scale; for the logit scale
// log(hi - lo) - log(1 + e^-t) - log(1 + e^t), which stays accurate far out
// in both tails.
inline double log_jacobian(double t, const Scale& s) {
  if (!s.bounded) return t;
  return s.log_width - Rf_log1pexp(-t) - Rf_log1pexp(t);
}

// The log density of sigma2 implied by the Gamma(shape, scale) prior on
// 1/sigma2: the change of variable adds -2 log sigma2.
inline double log_sigma2_prior(double sigma2, double shape, double scale) {
  return Rf_dgamma(1.0 / sigma2, shape, scale, 1) - 2.0 * std::log(sigma2);
}

// Count, mean and centred sum of squares of the values y_i whose residuals
// y_i - l about a location l are N(0, sigma2). A pass accumulates them about
// its first value, which lies within a few sd of the mean, so the centred
// sum loses no more than a digit or two to cancellation; and the first value
// depends on the state alone, so the same state always gives the same
// doubles (a continued chain repeats a longer one exactly).
struct LocationStats {
  double n, mean, css;
};

struct ShiftedSums {
  double shift = 0.0, s1 = 0.0, s2 = 0.0;
  int count = 0;
  void add(double y) {
    if (count == 0) shift = y;
    double d = y - shift;
    s1 += d;
    s2 += d * d;
    ++count;
  }
  LocationStats stats() const {
    if (count == 0) return LocationStats{0.0, 0.0, 0.0};
    double n = count;
    double css = s2 - (s1 * s1) / n;
    return LocationStats{n, shift + s1 / n, css > 0.0 ? css : 0.0};
  }
};

// A location l (log alpha, log q) with prior N(prior[0], prior[1]) and
// normal residuals: integrated out of the Metropolis target in closed form,
// then drawn from its full conditional after the step.
struct NormalLocation {
  const double* prior;  // prior[0], prior[1]: mean and variance of l

  // log p(y | theta, sigma2) with l integrated out. With d_i = y_i - m0 the
  // y_i are jointly normal with covariance sigma2 I + v0 11', so
  //   -(n/2) log(2 pi sigma2) - (1/2) log(1 + n v0/sigma2)
  //   - (sum d_i^2 - v0 (sum d_i)^2 / (sigma2 + n v0)) / (2 sigma2),
  // and with sum d_i^2 = css + n delta^2, delta = mean - m0, the quadratic
  // form is css/sigma2 + n delta^2 / (sigma2 + n v0): no difference of large
  // terms, and the limit v0 -> 0 (a point prior) is the likelihood at m0.
  double log_marginal(const LocationStats& s, double sigma2) const {
    if (s.n == 0.0) return 0.0;
    double v0 = prior[1];
    double delta = s.mean - prior[0];
    return (-0.5 * s.n) * std::log(2.0 * M_PI * sigma2) - 0.5 * std::log1p(s.n * v0 / sigma2) -
           s.css / (2.0 * sigma2) - (s.n * delta) * delta / (2.0 * (sigma2 + s.n * v0));
  }

  double draw(const LocationStats& s, double sigma2) const {
    return draw_location(s.n * s.mean, s.n, sigma2, prior);
  }

  // Half the sum of squares of y_i - l.
  static double half_ss(const LocationStats& s, double l) {
    double e = s.mean - l;
    return 0.5 * (s.css + (s.n * e) * e);
  }
};

// The state a call starts from and returns. centre, spread and weight are
// the independence proposal the warm-up fits (see run_adaptive()); a chain
// that has none has weight 0, and a state without them (a fresh chain) reads
// as weight 0. guide_centre, guide_spread and guide_share are the guide
// proposal (see run_adaptive()), which the caller gives with every call and
// the call does not return; a state without them has no guide (share 0).
struct AdaptState {
  double x[kMaxAdaptDim];
  double sigma2;
  double chol[kMaxAdaptDim * kMaxAdaptDim];  // column-major, lower triangular
  double adapted;
  // One column of centre (dim values) and one dim x dim block of spread per
  // component of the independence proposal.
  int components;
  double centre[kMaxPooled * kMaxAdaptDim];
  double spread[kMaxPooled * kMaxAdaptDim * kMaxAdaptDim];  // lower factors
  double weight;
  // The components' relative probabilities, where the state gives them
  // (mixture_weights, returned as given); otherwise the components are
  // equally likely.
  bool weighted;
  double mixture_weights[kMaxPooled];
  // One column of guide_centre and one block of guide_spread per component.
  int guide_components;
  double guide_centre[kMaxComponents * kMaxAdaptDim];
  double guide_spread[kMaxComponents * kMaxAdaptDim * kMaxAdaptDim];  // lower factors
  double guide_share;
  // The trial acceptance below which the kept iterations make no
  // independence proposal (see independence_weight()).
  double weight_from;
  // Whether the kept iterations' random walk draws its step's scale from
  // kWalkScales (see run_adaptive()).
  bool multiscale;
  // Whether the warm-up fits its mixture and returns it even when its trial
  // acceptance gives it no weight (keep_mixture), for the caller to pool.
  bool keep_mixture;
  // Whether the Metropolis move targets the block's marginal posterior, with
  // sigma2 integrated out (see run_adaptive()); only a model with
  // loglik_sigma2_out() has one.
  bool integrate_sigma2;
  // Whether the chain takes the cheaper forms of its deviates and log
  // target (see run_adaptive()): the same kernel, other draws.
  bool lean;
};

// niter stored rows, warmup adaptive iterations, thinning.
struct AdaptControls {
  int niter;
  long long warmup;
  int thin;
  // A time budget in seconds for the kept iterations (R_PosInf: none), given
  // as a fourth control; the value then reports the draws kept.
  double seconds;
  bool timed;
};

// state = list(x, sigma2, chol, adapted[, centre, spread, weight][,
// guide_centre, guide_spread, guide_share][, components][, weight_from]
// [, multiscale][, integrate_sigma2][, lean][, mixture_weights][,
// keep_mixture]), checked against
// the support of each component; with components = k > 1, centre is a
// dim x k matrix and spread a dim x (dim k) one, and a guide of g components
// has a dim x g guide_centre and a dim x (dim g) guide_spread; and control = c(niter, warmup,
// thin[, seconds]). mixture_weights, k positive numbers (1 <= k <=
// kMaxPooled), make the independence proposal a mixture of k components with
// probabilities proportional to them, whatever `components` says; and
// keep_mixture = 1 has a warm-up fit and return its mixture even where its
// trial gives it no weight.
// `sigma2_out` says whether the entry's model has the
// target with sigma2 integrated out (has_sigma2_out), which
// state$integrate_sigma2 = 1 asks for; other entries refuse it.
AdaptState read_state(const char* entry, SEXP state, int dim, const Scale* scale,
                      const char* const* names, bool sigma2_out = false);
AdaptControls read_adapt_controls(const char* entry, SEXP control);

// Readers shared by the entries that take a state list: the element `name`
// of a list (R_NilValue if none), how R prints a value that is not finite,
// and a double vector of exactly len elements, every one finite.
SEXP list_element(SEXP list, const char* name);
const char* non_finite_name(double v);
const double* finite_vector(const char* entry, SEXP x, const char* name, R_xlen_t len);

// The Lp entries' points: theta, an npoint x dim matrix, and sigma2, one per
// row, none NA or NaN. Returns npoint.
int read_points(const char* entry, SEXP theta, SEXP sigma2, int dim);

// The element of a named list called `name`, or R_NilValue.
SEXP list_element(SEXP list, const char* name);

// Checks that each of the n data values is finite and positive (or >= 0 with
// zero_ok): the log scale of the models has no room for others.
void check_data(const char* entry, const double* x, int n, const char* name, bool zero_ok);

// The acceptance rate robust adaptive Metropolis aims at for a block of dim
// components (Gelman, Roberts and Gilks 1996; Roberts and Rosenthal 2001).
inline double target_acceptance(int dim) { return dim == 1 ? 0.44 : (dim == 2 ? 0.35 : 0.30); }

// The lower Cholesky factor of a symmetric dim x dim matrix A (column-major)
// into L; false, with L untouched, unless A is positive definite.
template <int dim>
inline bool small_cholesky(const double* A, double* L) {
  double out[dim * dim];
  for (int j = 0; j < dim; ++j) {
    double d = A[j + j * dim];
    for (int k = 0; k < j; ++k) d -= out[j + k * dim] * out[j + k * dim];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    double djj = std::sqrt(d);
    out[j + j * dim] = djj;
    for (int i = j + 1; i < dim; ++i) {
      double s = A[i + j * dim];
      for (int k = 0; k < j; ++k) s -= out[i + k * dim] * out[j + k * dim];
      out[i + j * dim] = s / djj;
    }
    for (int i = 0; i < j; ++i) out[i + j * dim] = 0.0;
  }
  for (int k = 0; k < dim * dim; ++k) L[k] = out[k];
  return true;
}

// One step of robust adaptive Metropolis (Vihola 2012): with u the standard
// normal behind the proposal theta + L u, and alpha its acceptance
// probability,
//   L L' <- L (I + eta (alpha - alpha*) u u' / |u|^2) L',
// eta = min(1, dim n^(-2/3)) at the n-th adaptation. The bracket has
// eigenvalues 1 and 1 + eta (alpha - alpha*) > 0, so the product stays
// positive definite; rounding that says otherwise leaves L as it was.
template <int dim>
inline void ram_update(double* L, const double* u, double alpha, double n) {
  double uu = 0.0;
  for (int k = 0; k < dim; ++k) uu += u[k] * u[k];
  if (!(uu > 0.0)) return;
  double eta = dim * std::pow(n, -2.0 / 3.0);
  if (eta > 1.0) eta = 1.0;
  double c = eta * (alpha - target_acceptance(dim)) / uu;
  double v[dim], A[dim * dim];
  for (int i = 0; i < dim; ++i) {
    double s = 0.0;
    for (int k = 0; k <= i; ++k) s += L[i + k * dim] * u[k];
    v[i] = s;
  }
  for (int i = 0; i < dim; ++i)
    for (int j = 0; j <= i; ++j) {
      double s = 0.0;
      for (int k = 0; k <= j; ++k) s += L[i + k * dim] * L[j + k * dim];
      A[i + j * dim] = A[j + i * dim] = s + c * v[i] * v[j];
    }
  small_cholesky<dim>(A, L);
}

// The independence proposal of the kept iterations: a multivariate t with
// kIndepDf degrees of freedom on the unconstrained scale, centred on the
// warm-up's mean, its scale matrix the warm-up's covariance times
// kIndepInflate. Its tails are polynomial, so heavier than those of the
// target (a logit-scale h under a beta prior has exponential tails), and an
// independence chain cannot stall in a tail the proposal cannot reach.
constexpr double kIndepDf = 5.0;
constexpr double kIndepInflate = 1.2;
// Warm-ups shorter than this fit no independence proposal: a covariance of
// up to three components from fewer than a hundred draws is too rough.
constexpr long long kIndepMinWarmup = 400;
// Most warm-up states a mixture is fitted to (a longer warm-up keeps every
// few).
constexpr long long kMixtureStates = 10000;
// The scale matrix of a mixture's component is the covariance of its
// stretch times this: wider than a single t's, since a stretch's states
// end abruptly where the next stretch begins, and a component that stops
// short of them leaves the ends of a thin ridge to the random walk.
constexpr double kMixtureInflate = 1.5;
// Most rounds of k-means that refine a mixture's stretches.
constexpr int kMixtureRounds = 10;

// The scales of the kept random walk's step, one drawn at random each
// iteration, where the state asks for them (multiscale). The step
// theta + c L u with c chosen independently of the state is still
// symmetric, so the kernel stays exact; it is for a posterior whose width
// changes by orders of magnitude along a ridge (the funnel of a production
// model with dep0 estimated), where L, adapted to the whole of it, is too
// long for the neck and too short for the fan.
constexpr int kWalkScaleCount = 4;
constexpr double kWalkScales[kWalkScaleCount] = {0.1, 0.3, 1.0, 3.0};

// Whether a model offers the log of its likelihood with sigma2 integrated
// out under its gamma prior on 1/sigma2, loglik_sigma2_out(slot), up to a
// constant (see run_adaptive()).
template <class M, class = void>
struct has_sigma2_out : std::false_type {};
template <class M>
struct has_sigma2_out<M, std::void_t<decltype(std::declval<const M&>().loglik_sigma2_out(0))>>
    : std::true_type {};

// The likelihood part of the Metropolis target for the state in `slot`:
// given sigma2, or with sigma2 integrated out where the chain asks for it.
template <class M>
inline double block_loglik(const M& m, int slot, double sigma2, bool sigma2_out) {
  if constexpr (has_sigma2_out<M>::value) {
    if (sigma2_out) return m.loglik_sigma2_out(slot);
  }
  return m.loglik(slot, sigma2);
}

// Whether a model offers its log prior plus the log Jacobian of the
// unconstrained scale in one pass that shares their logarithms,
// prepare_free(x, theta, slot) (otherwise as prepare()); theta is the
// unconstrained coordinate of x.
template <class M, class = void>
struct has_prepare_free : std::false_type {};
template <class M>
struct has_prepare_free<M, std::void_t<decltype(std::declval<M&>().prepare_free(
                               (const double*) nullptr, (const double*) nullptr, 0))>>
    : std::true_type {};

// One pass for the state x (coordinate theta) into slot: the model's log
// prior plus the log Jacobian, from the shared logarithms where the chain is
// lean and the model has them, and term by term otherwise.
template <class M>
inline double prepare_fixed(M& m, const double* x, const double* theta, int slot, bool lean) {
  if constexpr (has_prepare_free<M>::value) {
    if (lean) return m.prepare_free(x, theta, slot);
  }
  double v = m.prepare(x, slot);
  for (int k = 0; k < M::dim; ++k) v += log_jacobian(theta[k], m.scale[k]);
  return v;
}

// A point uniform in the unit disc, by rejection from the square (4 / pi
// pairs of uniforms on average), and its squared radius s in (0, 1): the
// start of Marsaglia's polar normals and of Bailey's polar t.
inline double unit_disc(double* a, double* b) {
  double s;
  do {
    *a = 2.0 * unif_rand() - 1.0;
    *b = 2.0 * unif_rand() - 1.0;
    s = *a * *a + *b * *b;
  } while (!(s < 1.0 && s > 0.0));
  return s;
}

// dim independent standard normal deviates into u, two from each point of
// the disc (Marsaglia and Bray 1964): with s the squared radius,
// (a, b) sqrt(-2 log(s) / s) is a pair of independent standard normals. A
// pair's second value left over by an odd dim is not kept, so that every
// iteration starts from the generator alone.
inline void polar_normals(double* u, int dim) {
  for (int k = 0; k < dim; k += 2) {
    double a, b, s = unit_disc(&a, &b);
    double f = std::sqrt(-2.0 * std::log(s) / s);
    u[k] = a * f;
    if (k + 1 < dim) u[k + 1] = b * f;
  }
}

// A standard t deviate of df degrees of freedom in one or two dimensions,
// the two sharing their chi-square (Bailey 1994): with s the squared radius
// of a point (a, b) of the disc, (a, b) sqrt(df (s^(-2/df) - 1) / s). Its
// squared radius r then has P(r <= df (s^(-2/df) - 1)) = 1 - s, the law of
// the squared length of a bivariate t, 1 - (1 + r/df)^(-df/2), and its
// direction is uniform; the first value alone is a univariate t.
inline void polar_t(double* u, int dim, double df) {
  double a, b, s = unit_disc(&a, &b);
  double f = std::sqrt(df * (std::pow(s, -2.0 / df) - 1.0) / s);
  u[0] = a * f;
  if (dim > 1) u[1] = b * f;
}

// The log kernel of the t proposal at theta (its constant cancels).
template <int dim>
inline double t_log_kernel(const double* theta, const double* centre, const double* S) {
  double z[dim], q = 0.0;
  for (int i = 0; i < dim; ++i) {
    double s = theta[i] - centre[i];
    for (int k = 0; k < i; ++k) s -= S[i + k * dim] * z[k];
    z[i] = s / S[i + i * dim];
    q += z[i] * z[i];
  }
  return -0.5 * (kIndepDf + dim) * std::log1p(q / kIndepDf);
}

// The running mean and covariance (Welford) of the warm-up's states.
template <int dim>
struct Moments {
  double n = 0.0, mean[dim] = {}, m2[dim * dim] = {};
  void add(const double* t) {
    n += 1.0;
    double d[dim];
    for (int i = 0; i < dim; ++i) {
      d[i] = t[i] - mean[i];
      mean[i] += d[i] / n;
    }
    for (int i = 0; i < dim; ++i)
      for (int j = 0; j <= i; ++j) m2[i + j * dim] += d[i] * (t[j] - mean[j]);
  }
  // The proposal's centre and scale factor; false if the covariance is not
  // positive definite (a chain that has not moved).
  bool proposal(double* centre, double* S, double inflate = kIndepInflate) const {
    if (n < 2.0) return false;
    double A[dim * dim];
    for (int i = 0; i < dim; ++i)
      for (int j = 0; j <= i; ++j)
        A[i + j * dim] = A[j + i * dim] = inflate * m2[i + j * dim] / (n - 1.0);
    if (!small_cholesky<dim>(A, S)) return false;
    for (int i = 0; i < dim; ++i) centre[i] = mean[i];
    return true;
  }
};

// The independence proposal: one t (k = 1), or an equal mixture of k t
// components fitted to clusters of the warm-up's states (stretches along
// their first principal axis, refined by k-means; see fit_mixture()). A single t fits an elliptical posterior; the posterior of
// a production model with an uninformative index is a thin curved ridge in
// (log r, log K) (flat in K where the catch alone sets it, along rK where
// the MSY does), on which a single t's acceptance is near 0 and the random
// walk's moves are short. A mixture of t's, each fitted to a stretch short
// enough to be nearly straight, follows the ridge; its density is the mean
// of the components' (each with its normalising determinant; the constant
// they share cancels), and one t gives the same doubles as it always did.
//
// A weighted mixture (weighted, with probabilities w_c) draws component c
// with probability w_c and adds log w_c to each component's log density; it
// is how the components of several chains' warm-ups, and others, are pooled
// into one proposal. An unweighted one draws each with probability 1 / k.
template <int dim>
struct Mixture {
  int k = 1;
  bool weighted = false;
  double centre[kMaxPooled * dim] = {};
  double S[kMaxPooled * dim * dim] = {};
  double log_det[kMaxPooled] = {};
  double log_w[kMaxPooled] = {};
  double cum[kMaxPooled] = {};  // cumulative probabilities, the last exactly 1

  const double* centre_of(int c) const { return centre + c * dim; }
  const double* factor_of(int c) const { return S + c * dim * dim; }

  void set_log_det() {
    for (int c = 0; c < k; ++c) {
      double v = 0.0;
      for (int i = 0; i < dim; ++i) v += std::log(S[c * dim * dim + i + i * dim]);
      log_det[c] = v;
    }
  }

  // The probabilities w / sum(w) (k positive w): a function of the w
  // alone, so that a chain continued from a state that returns them draws
  // as a longer run does.
  void set_weights(const double* w) {
    weighted = true;
    double total = 0.0;
    for (int c = 0; c < k; ++c) total += w[c];
    double s = 0.0;
    for (int c = 0; c < k; ++c) {
      log_w[c] = std::log(w[c] / total);
      s += w[c] / total;
      cum[c] = s;
    }
    cum[k - 1] = 1.0;
  }

  // The component of a uniform draw v in (0, 1).
  int pick(double v) const {
    int c = 0;
    if (weighted) {
      while (c < k - 1 && !(v < cum[c])) ++c;
    } else {
      c = (int) (v * k);
      if (c >= k) c = k - 1;
    }
    return c;
  }

  double log_density(const double* theta) const {
    if (k == 1) return t_log_kernel<dim>(theta, centre, S);
    double v[kMaxPooled], top = R_NegInf;
    for (int c = 0; c < k; ++c) {
      v[c] = t_log_kernel<dim>(theta, centre_of(c), factor_of(c)) - log_det[c];
      if (weighted) v[c] += log_w[c];
      if (v[c] > top) top = v[c];
    }
    if (!std::isfinite(top)) return top;
    double sum = 0.0;
    for (int c = 0; c < k; ++c) sum += std::exp(v[c] - top);
    return top + std::log(sum);
  }
};

// Fits k components to the n states in buf (row i at buf + i dim): their
// first principal axis (power iteration on their covariance), the states
// ordered along it and cut into k runs of n / k consecutive ones, then at
// most kMixtureRounds rounds of k-means from those runs, and one t
// (Moments::proposal()) to each cluster. proj, order and label are work
// arrays of n. False, with mix untouched, if a cluster has fewer than
// 4 (dim + 1) states or no positive definite covariance.
template <int dim>
bool fit_mixture(Mixture<dim>& mix, int k, const double* buf, int n, double* proj, int* order,
                 int* label) {
  if (n < 4 * k * (dim + 1)) return false;
  Moments<dim> all;
  for (int i = 0; i < n; ++i) all.add(buf + (long long) i * dim);
  double v[dim], w[dim];
  for (int i = 0; i < dim; ++i) v[i] = 1.0 / std::sqrt((double) dim);
  for (int it = 0; it < 100; ++it) {
    double norm = 0.0;
    for (int i = 0; i < dim; ++i) {
      double s = 0.0;
      for (int j = 0; j < dim; ++j) {
        int a = i > j ? i : j, b = i > j ? j : i;
        s += all.m2[a + b * dim] * v[j];
      }
      w[i] = s;
      norm += s * s;
    }
    norm = std::sqrt(norm);
    if (!(norm > 0.0) || !std::isfinite(norm)) return false;
    for (int i = 0; i < dim; ++i) v[i] = w[i] / norm;
  }
  for (int i = 0; i < n; ++i) {
    double s = 0.0;
    for (int j = 0; j < dim; ++j) s += (buf[(long long) i * dim + j] - all.mean[j]) * v[j];
    proj[i] = s;
    order[i] = i;
  }
  rsort_with_index(proj, order, n);
  for (int c = 0; c < k; ++c) {
    int from = (int) ((long long) n * c / k), to = (int) ((long long) n * (c + 1) / k);
    for (int i = from; i < to; ++i) label[order[i]] = c;
  }
  // Then a few rounds of k-means (Lloyd) in the metric of the states'
  // covariance, which move the stretches' boundaries to where the path
  // bends in any direction, not only along the axis.
  double L[dim * dim], A[dim * dim];
  for (int i = 0; i < dim; ++i)
    for (int j = 0; j <= i; ++j) A[i + j * dim] = A[j + i * dim] = all.m2[i + j * dim];
  bool metric = small_cholesky<dim>(A, L);
  for (int round = 0; metric && round < kMixtureRounds; ++round) {
    double mean[kMaxComponents * dim] = {}, count[kMaxComponents] = {};
    for (int i = 0; i < n; ++i) {
      count[label[i]] += 1.0;
      for (int j = 0; j < dim; ++j) mean[label[i] * dim + j] += buf[(long long) i * dim + j];
    }
    bool thin = false;
    for (int c = 0; c < k; ++c) {
      if (count[c] < 4.0 * (dim + 1)) thin = true;
      for (int j = 0; j < dim; ++j) mean[c * dim + j] /= count[c] > 0.0 ? count[c] : 1.0;
    }
    if (thin) break;
    bool moved = false;
    for (int i = 0; i < n; ++i) {
      int best = label[i];
      double best_d = R_PosInf;
      for (int c = 0; c < k; ++c) {
        // |L^-1 (x - m)|^2 by forward substitution.
        double z[dim], d = 0.0;
        for (int a = 0; a < dim; ++a) {
          double v = buf[(long long) i * dim + a] - mean[c * dim + a];
          for (int b = 0; b < a; ++b) v -= L[a + b * dim] * z[b];
          z[a] = v / L[a + a * dim];
          d += z[a] * z[a];
        }
        if (d < best_d) {
          best_d = d;
          best = c;
        }
      }
      if (best != label[i]) moved = true;
      label[i] = best;
    }
    if (!moved) break;
  }
  Mixture<dim> out;
  out.k = k;
  for (int c = 0; c < k; ++c) {
    Moments<dim> part;
    for (int i = 0; i < n; ++i)
      if (label[i] == c) part.add(buf + (long long) i * dim);
    if (part.n < 4.0 * (dim + 1) ||
        !part.proposal(out.centre + c * dim, out.S + c * dim * dim, kMixtureInflate))
      return false;
  }
  out.set_log_det();
  mix = out;
  return true;
}

// The share of the kept iterations that try the independence proposal,
// from its mean acceptance probability a in the last quarter of the
// warm-up, where it was tried every other iteration: none for a <= 0.35,
// rising linearly to 0.95 at a = 0.6 and beyond. An independence step
// accepted with probability a gives roughly a / (2 - a) effective draws per
// iteration, the random walk about 0.1 to 0.3 for one to three components.
// But the t is fitted to where the warm-up has been, so a high acceptance
// cannot show a part of the posterior the warm-up has not reached (a long
// curved ridge, say), and only the random walk explores beyond it. On the
// benchmark's published and bundled series, whose posteriors the t fits
// well, a was 0.57 to 0.85 in almost every chain; on simulated production
// series whose stock had crashed, with a long ridge that no chain crossed
// in its warm-up, 0.28 to 0.47. So a middling acceptance leaves much of the
// work to the random walk, and the random walk always keeps a twentieth of
// the iterations. A caller can move the threshold `from` (the production
// model's chains use 0.05: on its funnel-shaped posteriors the random walk
// is so slow that a mixture accepted one time in ten does far better).
inline double independence_weight(double a, double from = 0.35) {
  if (!(a > from)) return 0.0;
  double w = 0.95 * (a - from) / 0.25;
  return w < 0.95 ? w : 0.95;
}

// Polls for a user interrupt at least every 0.1 s of work. The clock is read
// every `stride` iterations, chosen from the data size so that a read costs
// nothing against the work between reads; R is asked every 50 ms. At a poll
// the generator state goes back to R first, so that an interrupt leaves
// .Random.seed where the draws so far left it, and is taken again after.
//
// Given a time budget, the same clock reads tell when the budget has run
// out (late()); the clock is then the only thing that decides, so only a
// run given a budget depends on it.
class InterruptPoll {
 public:
  explicit InterruptPoll(int work, double seconds = R_PosInf)
      : stride_(work >= 8192 ? 1 : 8192 / (work + 1)), count_(0),
        last_(std::chrono::steady_clock::now()), start_(last_), seconds_(seconds),
        late_(false) {}
  void tick() {
    if (++count_ < stride_) return;
    count_ = 0;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
    if (seconds_ < R_PosInf &&
        std::chrono::duration<double>(now - start_).count() >= seconds_)
      late_ = true;
    if (now - last_ < std::chrono::milliseconds(50)) return;
    PutRNGstate();
    R_CheckUserInterrupt();
    GetRNGstate();
    last_ = std::chrono::steady_clock::now();
  }
  bool late() const { return late_; }

 private:
  int stride_, count_;
  std::chrono::steady_clock::time_point last_, start_;
  double seconds_;
  bool late_;
};

// The chain's draws into a fresh list(draws, state, accepted,
// warmup_accepted). The arguments have passed their checks; the generator
// bracket opens here and closes on every path.
//
// Each iteration makes one Metropolis move of the block given sigma2, then
// draws the location (if the model has one) and sigma2 from their full
// conditionals. The move is one of two proposals:
// - the random walk theta + L u, u standard normal, L adapted during the
//   warm-up by robust adaptive Metropolis (ram_update());
// - in a kept iteration, with probability `weight`, an independence draw
//   from the t approximation fitted to the second half of the warm-up.
// - in any iteration, warm-up or kept, with probability `guide_share` (none
//   without a guide), an independence draw from the guide: a t proposal, or
//   an equal mixture of several, that the caller fixes for the whole run
//   (for the production model, the normal approximations at the modes of
//   the mode search, widened).
// Where the state asks for it (multiscale), a kept random-walk step draws
// its scale c from kWalkScales, theta + c L u. Where it asks for it
// (integrate_sigma2) and the model has it, every Metropolis move targets the
// block's marginal posterior, sigma2 integrated out, and the draw of sigma2
// that follows it makes the pair a draw of the joint posterior. A lean
// chain (lean) draws the same proposals by other routes, each exact: the
// random walk's normals by Marsaglia's polar pairs, the t of one or two
// components by Bailey's polar method (no gamma deviate), and the log prior
// and Jacobian in one pass where the model shares their logarithms
// (prepare_free()); its draws differ from a plain chain's, its kernel not.
// All are frozen before the first kept draw, so the kept draws come from
// one fixed kernel, a mixture of Metropolis-Hastings kernels that each
// leave the posterior invariant.
//
// The guide is there for posteriors with a far region of small mass that
// the other proposals cannot leave: the production model with an estimated
// starting depletion has a plateau at low dep0 where the stock starts at
// the floor of the biomass and stays there, so that the likelihood is flat
// in (r, K) over most of their prior. Its mass is tiny (about 1e-5 on the
// yellowfin series, by quadrature), but a chain that starts there, or
// reaches it, has a random walk adapted to the ridge of the real fit or to
// the plateau, and an independence proposal fitted to where it has been; it
// stays for tens of thousands of iterations. The guide, centred on the
// ridge and wider than it, puts on the plateau a density comparable to the
// posterior's there, so a chain on the plateau accepts a guided proposal
// onto the ridge at once, and a chain on the ridge visits the plateau as
// rarely as its mass says. A guided step costs one pass over the data, like
// any other. A warm-up of W iterations (this call's)
// only adapts L in its first half, also collects the mean and covariance of
// the states in its second half, and in its last quarter tries a t
// proposal fitted to the third quarter every other iteration, whose mean
// acceptance probability sets the weight (independence_weight()). The
// proposal kept is refitted to the whole second half.
template <class M>
SEXP run_adaptive(M& m, const AdaptState& start, const AdaptControls& ctl) {
  constexpr int dim = M::dim;
  static_assert(dim >= 1 && dim <= kMaxAdaptDim, "the adaptive block has 1 to 4 components");

  // read_state() lets only a model with that target ask for it.
  const bool sigma2_out = has_sigma2_out<M>::value && start.integrate_sigma2;
  const bool lean = start.lean;

  // Everything R-owned first, so that no allocation can fail inside the bracket.
  const int nout = ctl.timed ? 5 : 4;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, nout));
  SEXP draws = Rf_allocMatrix(REALSXP, ctl.niter, m.ncol);
  SET_VECTOR_ELT(out, 0, draws);
  // A weighted proposal goes back with its weights.
  const int nstate = start.weighted ? 8 : 7;
  SEXP state = Rf_allocVector(VECSXP, nstate);
  SET_VECTOR_ELT(out, 1, state);
  SEXP x_out = Rf_allocVector(REALSXP, dim);
  SET_VECTOR_ELT(state, 0, x_out);
  SEXP s2_out = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(state, 1, s2_out);
  SEXP chol_out = Rf_allocMatrix(REALSXP, dim, dim);
  SET_VECTOR_ELT(state, 2, chol_out);
  SEXP adapted_out = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(state, 3, adapted_out);
  const int ncomp = start.components;
  SEXP centre_out = ncomp == 1 ? Rf_allocVector(REALSXP, dim) : Rf_allocMatrix(REALSXP, dim, ncomp);
  SET_VECTOR_ELT(state, 4, centre_out);
  SEXP spread_out = Rf_allocMatrix(REALSXP, dim, dim * ncomp);
  SET_VECTOR_ELT(state, 5, spread_out);
  SEXP weight_out = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(state, 6, weight_out);
  if (start.weighted) {
    SEXP w = Rf_allocVector(REALSXP, ncomp);
    SET_VECTOR_ELT(state, 7, w);
    for (int c = 0; c < ncomp; ++c) REAL(w)[c] = start.mixture_weights[c];
  }
  SEXP acc_out = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 2, acc_out);
  SEXP wacc_out = Rf_allocVector(REALSXP, 1);
  SET_VECTOR_ELT(out, 3, wacc_out);
  SEXP kept_out = R_NilValue;
  if (ctl.timed) {
    kept_out = Rf_allocVector(REALSXP, 1);
    SET_VECTOR_ELT(out, 4, kept_out);
  }
  const char* out_names[] = {"draws", "state", "accepted", "warmup_accepted", "kept"};
  const char* state_names[] = {"x",      "sigma2", "chol",  "adapted",
                               "centre", "spread", "weight", "mixture_weights"};
  SEXP nms = Rf_allocVector(STRSXP, nout);
  Rf_setAttrib(out, R_NamesSymbol, nms);
  for (int k = 0; k < nout; ++k) SET_STRING_ELT(nms, k, Rf_mkChar(out_names[k]));
  nms = Rf_allocVector(STRSXP, nstate);
  Rf_setAttrib(state, R_NamesSymbol, nms);
  for (int k = 0; k < nstate; ++k) SET_STRING_ELT(nms, k, Rf_mkChar(state_names[k]));
  double* D = REAL(draws);

  double x[dim], theta[dim], xp[dim], thp[dim], u[dim], L[dim * dim];
  Mixture<dim> mix;
  mix.k = ncomp;
  for (int k = 0; k < dim; ++k) {
    x[k] = start.x[k];
    theta[k] = to_free(x[k], m.scale[k]);
  }
  for (int k = 0; k < dim * ncomp; ++k) mix.centre[k] = start.centre[k];
  for (int k = 0; k < dim * dim; ++k) L[k] = start.chol[k];
  for (int k = 0; k < dim * dim * ncomp; ++k) mix.S[k] = start.spread[k];
  mix.set_log_det();
  if (start.weighted) mix.set_weights(start.mixture_weights);
  double* centre = mix.centre;
  double* S = mix.S;
  double sigma2 = start.sigma2, adapted = start.adapted, weight = start.weight;
  const double guide = start.guide_share;
  Mixture<dim> gmix;
  gmix.k = start.guide_components;
  for (int k = 0; k < dim * gmix.k; ++k) gmix.centre[k] = start.guide_centre[k];
  for (int k = 0; k < dim * dim * gmix.k; ++k) gmix.S[k] = start.guide_spread[k];
  gmix.set_log_det();

  // The warm-up's phases (see above); none of them without enough warm-up.
  // A weighted proposal, pooled from earlier warm-ups, is kept as given: the
  // warm-up then adapts the random walk alone.
  const long long W = ctl.warmup;
  const bool fit_t = W >= kIndepMinWarmup && !start.weighted;
  const long long collect_from = W / 2, trial_from = W - W / 4;
  Moments<dim> moments, third;
  // A mixture is fitted to the states of the warm-up's second half, kept
  // (every `stride`-th, at most kMixtureStates of them) in work arrays
  // allocated here, before the loop.
  const long long half = W - collect_from;
  const long long stride = half > kMixtureStates ? (half + kMixtureStates - 1) / kMixtureStates : 1;
  double* buf = nullptr;
  double* proj = nullptr;
  int* order = nullptr;
  int* label = nullptr;
  int stored = 0, stored_third = 0;
  if (fit_t && ncomp > 1) {
    int cap = (int) (half / stride + 1);
    buf = (double*) R_alloc((size_t) cap * dim, sizeof(double));
    proj = (double*) R_alloc((size_t) cap, sizeof(double));
    order = (int*) R_alloc((size_t) cap, sizeof(int));
    label = (int*) R_alloc((size_t) cap, sizeof(int));
  }
  bool trial = false;  // a trial t proposal is in centre and S
  bool fitted = false;  // whether a proposal was fitted to the whole second half
  // The t proposal's log kernel at the current state, kept until the state
  // or the proposal changes (the same doubles as computing it afresh).
  double tk_cur = 0.0, tk_prop = 0.0;
  bool tk_known = false;
  double trial_prob = 0.0, trials = 0.0;
  if (fit_t) weight = 0.0;

  // Log prior plus log Jacobian of the current state; the likelihood part
  // is formed from the kept pass for each sigma2.
  double fixed_cur = prepare_fixed(m, x, theta, 0, lean);

  GetRNGstate();
  InterruptPoll poll(m.work(), ctl.seconds);
  double accepted = 0.0, warmup_accepted = 0.0;
  long long total = W + (long long) ctl.niter * ctl.thin;
  int kept = ctl.niter;
  for (long long j = 0; j < total; ++j) {
    poll.tick();
    bool adapting = j < W;
    if (fit_t && j == trial_from) {
      trial = ncomp == 1 ? third.proposal(centre, S)
                         : fit_mixture<dim>(mix, ncomp, buf, stored_third, proj, order, label);
      tk_known = false;
    }

    // Which proposal: the guide with probability `guide`; otherwise the
    // independence one with probability `weight` when kept, every other
    // iteration of the trial quarter. (Without a guide no uniform is drawn
    // for it, so such a chain makes the draws it always made.)
    bool guided = guide > 0.0 && unif_rand() < guide;
    bool indep = false;
    if (!guided) {
      if (adapting) {
        indep = trial && ((j - trial_from) & 1) == 1;
      } else if (weight > 0.0) {
        indep = unif_rand() < weight;
      }
    }
    const bool independent = indep || guided;

    // Every proposal maps a standard normal u through a lower factor: the
    // random walk theta + L u, the t centre + S u / w with w^2 a chi-square
    // over its degrees of freedom (w can be so small that the proposal is
    // not finite: it is then outside the model), and the guide likewise from
    // its own centre and factor.
    // A lean chain draws u by the polar methods instead: the random walk's
    // normals in pairs, and the t of one or two components directly (its
    // chi-square shared, so w = 1), without R's inversion normals and gamma.
    const bool lean_t = lean && independent && dim <= 2;
    if (lean_t) {
      polar_t(u, dim, kIndepDf);
    } else if (lean) {
      polar_normals(u, dim);
    } else {
      for (int k = 0; k < dim; ++k) u[k] = norm_rand();
    }
    // A mixture's component, chosen with equal probability (or with the
    // pooled proposal's weights).
    int comp = 0;
    const int among = guided ? gmix.k : (indep ? ncomp : 1);
    if (among > 1) comp = (guided ? gmix : mix).pick(unif_rand());
    const double* F = guided ? gmix.factor_of(comp) : (indep ? mix.factor_of(comp) : L);
    const double* mid = guided ? gmix.centre_of(comp) : mix.centre_of(comp);
    double w = independent && !lean_t ? std::sqrt(rgamma(0.5 * kIndepDf, 2.0 / kIndepDf)) : 1.0;
    double c = 1.0;
    if (start.multiscale && !adapting && !independent) {
      int pick = (int) (unif_rand() * kWalkScaleCount);
      c = kWalkScales[pick < kWalkScaleCount ? pick : kWalkScaleCount - 1];
    }
    bool inside = true;
    for (int i = 0; i < dim; ++i) {
      // A scaled step sums L u first; an unscaled one adds L u to theta term
      // by term, the order in which chains without scales have always summed
      // it, so that their draws stay the same to the last bit.
      double s;
      if (c != 1.0) {
        double step = 0.0;
        for (int k = 0; k <= i; ++k) step += F[i + k * dim] * u[k];
        s = theta[i] + c * step;
      } else {
        s = independent ? 0.0 : theta[i];
        for (int k = 0; k <= i; ++k) s += F[i + k * dim] * u[k];
      }
      if (independent) s = mid[i] + s / w;
      // The proposal is the coordinate of the natural value it maps to, so
      // that the chain's state is a function of state$x alone and a chain
      // continued from its returned state repeats the longer run exactly.
      xp[i] = to_natural(s, m.scale[i]);
      inside = inside && in_scale(xp[i], m.scale[i]);
      thp[i] = to_free(xp[i], m.scale[i]);
    }
    double diff = R_NegInf, fixed_prop = 0.0;
    if (inside) {
      fixed_prop = prepare_fixed(m, xp, thp, 1, lean);
      double lp_prop = block_loglik(m, 1, sigma2, sigma2_out) + fixed_prop;
      double lp_cur = block_loglik(m, 0, sigma2, sigma2_out) + fixed_cur;
      if (indep) {
        if (!tk_known) {
          tk_cur = mix.log_density(theta);
          tk_known = true;
        }
        tk_prop = mix.log_density(thp);
        lp_prop -= tk_prop;
        lp_cur -= tk_cur;
      } else if (guided) {
        lp_prop -= gmix.log_density(thp);
        lp_cur -= gmix.log_density(theta);
      }
      // A proposal whose density is not a number is outside the model.
      diff = std::isnan(lp_prop) ? R_NegInf : lp_prop - lp_cur;
    }
    // As in the other families: a difference that is not a number (both
    // states at -Inf) counts as 0 and so accepts.
    double d = diff < 0.0 ? diff : 0.0;
    double v = unif_rand();
    // v lies in (0, 1), so log(v) < 0 = d always: an uphill move needs no
    // logarithm, and its acceptance probability is exactly 1.
    bool accept = d == 0.0 || std::log(v) < d;
    if (adapting) {
      double prob = d == 0.0 ? 1.0 : std::exp(d);
      if (indep) {
        trial_prob += prob;
        trials += 1.0;
      } else if (!guided) {
        adapted += 1.0;
        ram_update<dim>(L, u, prob, adapted);
      }
    }
    if (accept) {
      if (adapting) warmup_accepted += 1.0; else accepted += 1.0;
      for (int k = 0; k < dim; ++k) {
        x[k] = xp[k];
        theta[k] = thp[k];
      }
      fixed_cur = fixed_prop;
      m.accept();
      tk_cur = tk_prop;
      tk_known = indep;
    }

    // A move that targets the marginal of the block never reads sigma2, so
    // its draw given the block is made only where a row is stored: the
    // stored pairs are the same draws of the joint posterior in law, and
    // the warm-up and the thinned iterations draw none. (The chain of the
    // block is the same; a call ends on a stored row or in the warm-up, so
    // a continued chain still repeats the longer run.)
    const bool stores = !adapting && (j - W) % ctl.thin == 0;
    if (!sigma2_out || stores) {
      double ss = m.conditional(sigma2);
      sigma2 = draw_sigma2(m.n_resid, ss, m.g_shape, m.g_scale);
    }

    if (adapting) {
      if (fit_t && j >= collect_from) {
        if (ncomp == 1) {
          moments.add(theta);
          if (j < trial_from) third.add(theta);
        } else if ((j - collect_from) % stride == 0) {
          for (int k = 0; k < dim; ++k) buf[(long long) stored * dim + k] = theta[k];
          ++stored;
          if (j < trial_from) stored_third = stored;
        }
      }
      if (fit_t && j == W - 1) {
        weight = trial && trials > 0.0
                     ? independence_weight(trial_prob / trials, start.weight_from)
                     : 0.0;
        if (weight > 0.0 || start.keep_mixture) {
          bool ok = ncomp == 1 ? moments.proposal(centre, S)
                               : fit_mixture<dim>(mix, ncomp, buf, stored, proj, order, label);
          if (!ok) weight = 0.0;
          fitted = ok;
        }
        tk_known = false;
      }
    } else {
      long long k = j - W;
      if (k % ctl.thin == 0) m.store(D, (int) (k / ctl.thin), ctl.niter, x, sigma2);
      // Out of time: stop where a longer run would have ended this draw's
      // thinning interval, so that a continuation keeps the spacing.
      if (poll.late() && (k + 1) % ctl.thin == 0 && j + 1 < total) {
        kept = (int) ((k + 1) / ctl.thin);
        break;
      }
    }
  }
  PutRNGstate();
  if (ctl.timed) REAL(kept_out)[0] = kept;

  // A chain without an independence proposal reports the random walk's
  // centre and factor in its place, with weight 0; one asked to keep its
  // mixture reports the mixture, with weight 0, wherever it could fit one.
  if (!(weight > 0.0)) weight = 0.0;
  if (!(weight > 0.0) && !(start.keep_mixture && fitted)) {
    for (int c = 0; c < ncomp; ++c) {
      for (int k = 0; k < dim; ++k) centre[c * dim + k] = theta[k];
      for (int k = 0; k < dim * dim; ++k) S[c * dim * dim + k] = L[k];
    }
  }
  for (int k = 0; k < dim; ++k) REAL(x_out)[k] = x[k];
  for (int k = 0; k < dim * ncomp; ++k) REAL(centre_out)[k] = centre[k];
  REAL(s2_out)[0] = sigma2;
  for (int k = 0; k < dim * dim; ++k) REAL(chol_out)[k] = L[k];
  for (int k = 0; k < dim * dim * ncomp; ++k) REAL(spread_out)[k] = S[k];
  REAL(adapted_out)[0] = adapted;
  REAL(weight_out)[0] = weight;
  REAL(acc_out)[0] = accepted;
  REAL(wacc_out)[0] = warmup_accepted;
  UNPROTECT(1);
  return out;
}

// The log target at one point: for theta on the unconstrained scale and
// sigma2, the model's log likelihood (location integrated out) and log
// prior, the log Jacobian and the log density of sigma2; -Inf outside the
// support.
template <class M>
double adaptive_log_density(M& m, const double* theta, double s2) {
  constexpr int dim = M::dim;
  double x[dim], lp = 0.0;
  bool inside = s2 > 0.0 && s2 < R_PosInf;
  for (int k = 0; k < dim; ++k) {
    double t = theta[k];
    x[k] = to_natural(t, m.scale[k]);
    inside = inside && in_scale(x[k], m.scale[k]);
    lp += log_jacobian(t, m.scale[k]);
  }
  if (inside) {
    lp += m.prepare(x, 1);
    lp += m.loglik(1, s2) + log_sigma2_prior(s2, m.g_shape, m.g_scale);
  }
  return (inside && !std::isnan(lp)) ? lp : R_NegInf;
}

// The log target at each point of an Lp entry (rows of theta, one sigma2
// each).
template <class M>
SEXP adaptive_lp(M& m, SEXP theta, SEXP sigma2, int npoint) {
  constexpr int dim = M::dim;
  SEXP out = PROTECT(Rf_allocVector(REALSXP, npoint));
  const double* T = REAL(theta);
  const double* S = REAL(sigma2);
  for (int p = 0; p < npoint; ++p) {
    double t[dim];
    for (int k = 0; k < dim; ++k) t[k] = T[p + (R_xlen_t) k * npoint];
    REAL(out)[p] = adaptive_log_density(m, t, S[p]);
  }
  UNPROTECT(1);
  return out;
}

}  // namespace quelbrin

#endif

