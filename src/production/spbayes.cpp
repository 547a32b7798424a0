// Surplus-production sampler: a Metropolis-within-Gibbs chain for the
// generalised surplus-production model of surplus.cpp, fitted to a catch
// series C[0 .. n-1] and an abundance index I[0 .. m-1] of the last m years.
//
// Each iteration, in this order (the order fixes the draws under set.seed()):
//   a. project B and A for the current (r, K);
//   b. log q ~ N(M, V), its exact full conditional under log q ~ N(prior[0],
//      prior[1]): V = 1 / (1/prior[1] + m/sigma2), M = V (prior[0]/prior[1]
//      + S1/sigma2), S1 = sum of log I[i] - log A[offset + i];
//   c-g. a random-walk Metropolis step for (r, K), both > 0, scored by funcrk
//      at the current and the proposed state with the new q;
//   h. project B and A again for the (r, K) after the decision;
//   i. 1/sigma2 ~ Gamma(shape m/2 + prior[6], scale prior[7]/(S2 prior[7] + 1)),
//      S2 half the sum of squared log I[i] - log(q A[offset + i]);
//   j. keep q, r, K, sigma2 and the absolute biomass K B[t] of every year.
//
// Starting values: init + N(0, 0.01^2) for q, r, K and sigma2, the four drawn
// again as one attempt until sigma2 > 0. The noise is absolute, so a small
// starting sigma2 (0.003 is ordinary for a good index) would otherwise often
// be negative, make the first q not a number, and with it every stored row.
// r and K need no test: from outside their support the current log posterior
// is -Inf, so the first proposal, which lies inside, is always accepted.
//
// Priors: log q ~ N(prior[0], prior[1]), log r ~ N(prior[2], prior[3]),
// log K ~ N(prior[4], prior[5]) (variances), 1/sigma2 ~ Gamma(shape prior[6],
// scale prior[7]).

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <climits>
#include <cmath>
#include <utility>

#include "adapt.h"
#include "args.h"
#include "chain.h"
#include "constants.h"
#include "marginal.h"
#include "priors.h"
#include "routines.h"
#include "scratch.h"
#include "surplus.h"

namespace {

// The prior term of funcrk: no tiny density, so r <= 0 or K <= 0 is -Inf.
inline double sp_log_prior(double r, double K, const double* prior) {
  return std::log(Rf_dlnorm(r, prior[2], std::sqrt(prior[3]), 0)) +
         std::log(Rf_dlnorm(K, prior[4], std::sqrt(prior[5]), 0));
}

// Checks that each index value is positive or missing (NA or NaN: a year
// without a survey, which the likelihood skips).
void check_index(const char* entry, const double* x, int n, const char* name) {
  for (int i = 0; i < n; ++i)
    if (!ISNAN(x[i]) && !(x[i] > 0.0 && x[i] < R_PosInf))
      quelbrin::arg_error(entry, "`%s[%d]` must be positive and finite, or NA for a year "
                          "without a value, not %g", name, i + 1, x[i]);
}

// The index values that are not missing.
int observed_count(const double* x, int n) {
  int k = 0;
  for (int i = 0; i < n; ++i) k += !ISNAN(x[i]);
  return k;
}

struct SurplusProduction {
  static constexpr int dim = 2;  // (r, K)
  static const char* const names[dim];
  static const quelbrin::Bound bounds[dim];
  static const char* const banner;
  static const char* const accept_format;
  static const char* const start_hint[1];

  int ncol;  // q, r, K, sigma2 and n years of biomass
  const double* catches;
  const double* ccatch;     // cfrac * catches[t], formed once per call
  const double* log_index;  // log of the index, formed once per call; NaN where missing
  int n, m, offset;
  int m_obs;  // index years with a value: the count of the likelihood's terms
  const double* prior;
  const double* init;
  double cfrac, p, dep0;
  double q;  // the Gibbs-drawn catchability of the current iteration
  int n_resid;
  double g_shape, g_scale;

  // The projection of the current (r, K) and of the proposal last scored:
  // relative biomass B of every year and available biomass A of the index
  // years (A[i] belongs to year offset + i). The straightforward order
  // projects the current state four times per iteration (before the draw of
  // q, in both scores, after the decision); its values are those kept here,
  // formed when the state was first scored. Also kept: the log prior of both
  // states, the sum S1 of the draw of q (formed again only after (r, K)
  // moved), and the half sums of squares that score() leaves for half_ss().
  double* B_cur;
  double* B_prop;
  double* A_cur;
  double* A_prop;
  double prior_cur, prior_prop, s1_cur, ss_cur, ss_prop;
  bool s1_stale;

  void project(double r, double K, double* B, double* A) const {
    pdyn(r, K, p, dep0, B, catches, n);
    for (int i = 0; i < m; ++i) {
      int t = offset + i;
      double a = B[t] - ccatch[t] / K;
      A[i] = a < 0.0 ? 0.01 : a;
    }
  }

  double log_prior(double r, double K) const { return sp_log_prior(r, K, prior); }

  unsigned start_attempt(double* x, double* sigma2) {
    double q0 = init[0] + Rf_rnorm(0.0, 0.01);
    double r0 = init[1] + Rf_rnorm(0.0, 0.01);
    double K0 = init[2] + Rf_rnorm(0.0, 0.01);
    double s2 = init[3] + Rf_rnorm(0.0, 0.01);
    q = q0;  // overwritten by the first Gibbs draw before it is used
    x[0] = r0;
    x[1] = K0;
    *sigma2 = s2;
    return s2 > 0.0 ? 0u : 1u;
  }

  void begin(const double* x) {
    project(x[0], x[1], B_cur, A_cur);
    prior_cur = log_prior(x[0], x[1]);
    s1_stale = true;
  }

  void gibbs(const double*, double sigma2) {
    if (s1_stale) {
      double s1 = 0.0;
      for (int i = 0; i < m; ++i)
        if (!std::isnan(log_index[i])) s1 += log_index[i] - std::log(A_cur[i]);
      s1_cur = s1;
      s1_stale = false;
    }
    q = std::exp(quelbrin::draw_location(s1_cur, m_obs, sigma2, prior));
  }

  // funcrk at the current (r, K) and at the proposal with this iteration's q,
  // in one pass over the index that also forms both half sums of squares: q
  // is the same for both states, so the residual pass after the decision is
  // one of these two. Only the proposal is projected.
  void score(const double*, const double* xp, double sigma2, double* lp_cur,
             double* lp_prop) {
    project(xp[0], xp[1], B_prop, A_prop);
    prior_prop = log_prior(xp[0], xp[1]);
    double two_s2 = 2.0 * sigma2;
    // The two states as the lanes of a Pair: one division does both.
    using quelbrin::Pair;
    Pair two = quelbrin::pair(two_s2, two_s2), half = quelbrin::pair(0.5, 0.5);
    Pair sum = quelbrin::pair(0.0, 0.0), hsum = quelbrin::pair(0.0, 0.0);
    for (int i = 0; i < m; ++i) {
      if (std::isnan(log_index[i])) continue;  // a year without a survey
      Pair r = quelbrin::pair(log_index[i], log_index[i]) -
               quelbrin::pair(std::log(q * A_cur[i]), std::log(q * A_prop[i]));
      Pair r2 = r * r;
      sum = sum + r2 / two;
      hsum = hsum + half * r2;
    }
    double sc = sum[0], sp = sum[1];
    ss_cur = hsum[0];
    ss_prop = hsum[1];
    double Lc, Lp;
    if (q < 0.0 || std::isnan(q)) {
      // The log of the tiny density 1e-300, so that the difference stays finite.
      Lc = Lp = std::log(1e-300);
    } else {
      // q = 0 falls here: log(0) makes every residual infinite and L = -Inf.
      double L0 = -(m_obs / 2.0) * std::log(kTwoPi * sigma2);
      Lc = L0 - sc;
      Lp = L0 - sp;
    }
    *lp_cur = Lc + prior_cur;
    *lp_prop = Lp + prior_prop;
  }

  void accept() {
    std::swap(B_cur, B_prop);
    std::swap(A_cur, A_prop);
    prior_cur = prior_prop;
    ss_cur = ss_prop;
    s1_stale = true;
  }

  double half_ss(const double*) const { return ss_cur; }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = q;
    out[row + (R_xlen_t) nrow] = x[0];
    out[row + 2 * (R_xlen_t) nrow] = x[1];
    out[row + 3 * (R_xlen_t) nrow] = sigma2;
    double* bio = out + row + 4 * (R_xlen_t) nrow;
    for (int t = 0; t < n; ++t) bio[t * (R_xlen_t) nrow] = x[1] * B_cur[t];
  }
};

const char* const SurplusProduction::names[] = {"r", "K"};
const quelbrin::Bound SurplusProduction::bounds[] = {{0.0, R_PosInf, false, true},
                                                     {0.0, R_PosInf, false, true}};
const char* const SurplusProduction::banner = nullptr;
const char* const SurplusProduction::accept_format = "(r,K) acceptance rate = %8.6f\n";
const char* const SurplusProduction::start_hint[] = {
    "init[4], the centre of the starting sigma2, must be positive, or at most a few times 0.01 "
    "below 0"};

// The arguments of an entry, read and checked in one place and one order
// before anything is allocated; a failure raises the entry's R error.
struct SpArgs {
  const double* catches;
  const double* index;
  int n, m;
  const double* init;
  const double* prior;
  double cfrac, pexp, dep0;
  quelbrin::RunControls rc;
  const double* propvar;
};

SpArgs read_sp_args(const char* entry, SEXP catches, SEXP index, SEXP init, SEXP prior,
                    SEXP cfrac, SEXP pexp, SEXP dep0, SEXP niter, SEXP burnin, SEXP thin,
                    SEXP nchains, SEXP propvar) {
  SpArgs a;
  int n = quelbrin::data_length(entry, catches, "catches");
  if (n == 0)
    quelbrin::arg_error(entry, "`catches` is empty: with no years there is nothing to fit");
  if (n > INT_MAX - 4)
    quelbrin::arg_error(entry, "`catches` must hold at most %d years", INT_MAX - 4);
  int m = quelbrin::data_length(entry, index, "index");
  if (m > n)
    quelbrin::arg_error(entry,
                        "`index` holds %d values but `catches` only %d years; the index must "
                        "cover the last years of the catch series, so it can be no longer",
                        m, n);
  a.catches = REAL(catches);
  a.index = REAL(index);
  check_index(entry, a.index, m, "index");
  a.n = n;
  a.m = m;
  a.init = quelbrin::real_arg(entry, init, "init", 4);
  a.prior = quelbrin::real_arg(entry, prior, "prior", 8);
  a.cfrac = quelbrin::real_arg(entry, cfrac, "cfrac", 1)[0];
  a.pexp = quelbrin::real_arg(entry, pexp, "pexp", 1)[0];
  a.dep0 = quelbrin::real_arg(entry, dep0, "dep0", 1)[0];
  a.rc = quelbrin::read_controls(entry, niter, burnin, thin, nchains);
  a.propvar = quelbrin::propvar_arg(entry, propvar, 2);
  return a;
}

// The production model's prior vector: log q, log r and log K normal (mean,
// variance), 1/sigma2 ~ Gamma(shape, scale) and, where dep0 is estimated, its
// beta prior; an entry with a fixed dep0 reads the first 8.
const quelbrin::PriorRule kSpPrior[10] = {
    {"q_meanlog", quelbrin::PriorDomain::finite, "the mean of log q"},
    {"q_varlog", quelbrin::PriorDomain::positive, "the variance of log q"},
    {"r_meanlog", quelbrin::PriorDomain::finite, "the mean of log r"},
    {"r_varlog", quelbrin::PriorDomain::positive, "the variance of log r"},
    {"K_meanlog", quelbrin::PriorDomain::finite, "the mean of log K"},
    {"K_varlog", quelbrin::PriorDomain::positive, "the variance of log K"},
    {"prec_shape", quelbrin::PriorDomain::precision_shape, "the shape of the gamma prior on 1/sigma2"},
    {"prec_scale", quelbrin::PriorDomain::positive, "the scale of the gamma prior on 1/sigma2"},
    {"dep0_shape1", quelbrin::PriorDomain::positive, "the first shape of dep0's beta prior"},
    {"dep0_shape2", quelbrin::PriorDomain::positive, "the second shape of dep0's beta prior"}};

// The prior of B_MSY/K, which ends the prior vector where p is sampled.
const quelbrin::PriorRule kSpShapePrior[2] = {
    {"bmsyk_shape1", quelbrin::PriorDomain::positive, "the first shape of B_MSY/K's beta prior"},
    {"bmsyk_shape2", quelbrin::PriorDomain::positive, "the second shape of B_MSY/K's beta prior"}};

template <class Policy>
SEXP sp_entry(const char* entry, SEXP catches, SEXP index, SEXP init, SEXP prior, SEXP cfrac,
              SEXP pexp, SEXP dep0, SEXP niter, SEXP burnin, SEXP thin, SEXP nchains,
              SEXP propvar, quelbrin::Report report) {
  SpArgs a = read_sp_args(entry, catches, index, init, prior, cfrac, pexp, dep0, niter, burnin,
                          thin, nchains, propvar);
  int n = a.n, m = a.m;
  const double* prior_ = a.prior;
  // The prior through the model's table, as every entry of the model checks
  // it: a negative variance or shape would run and return NaN draws. These
  // chains draw the precision from its gamma full conditional, so a zero
  // shape (the improper 1/x prior) still runs.
  quelbrin::check_priors(entry, prior_, kSpPrior, 8, true);

  // The work arrays of the call, shared by the chains: the projections of
  // the current and the proposed state, and the logs and catch fractions
  // that do not change during the call.
  const double* catches_ = a.catches;
  const double* log_index = quelbrin::log_table(a.index, m);
  double* ccatch = quelbrin::scratch<double>(n);
  for (int t = 0; t < n; ++t) ccatch[t] = a.cfrac * catches_[t];

  SurplusProduction model;
  model.ncol = n + 4;
  model.catches = catches_;
  model.ccatch = ccatch;
  model.log_index = log_index;
  model.n = n;
  model.m = m;
  model.m_obs = observed_count(a.index, m);
  model.offset = n - m;
  model.prior = prior_;
  model.init = a.init;
  model.cfrac = a.cfrac;
  model.p = a.pexp;
  model.dep0 = a.dep0;
  model.q = 0.0;
  model.n_resid = model.m_obs;
  model.g_shape = prior_[6];
  model.g_scale = prior_[7];
  model.B_cur = quelbrin::scratch<double>(n);
  model.B_prop = quelbrin::scratch<double>(n);
  model.A_cur = quelbrin::scratch<double>(m);
  model.A_prop = quelbrin::scratch<double>(m);
  model.prior_cur = model.prior_prop = model.s1_cur = model.ss_cur = model.ss_prop = 0.0;
  model.s1_stale = true;
  return quelbrin::sample_chains<SurplusProduction, Policy>(entry, model, a.rc, a.propvar,
                                                            report);
}

// The adaptive chain's production model: (r, K) move on (log r, log K);
// with dep0 estimated, dep0 joins them on logit dep0, with a Beta(prior[8],
// prior[9]) prior, and the projection starts at that dep0; with p sampled,
// phi = B_MSY/K joins them last, on log((phi - 1/e) / (1 - phi)), with its
// Beta prior truncated to (1/e, 1) (surplus.h), and the first component is
// then rs = r 2 (p - 1) / p, the r of the Schaefer form with the same F_MSY:
// the data fix F_MSY far better than r, which runs off to infinity as p
// approaches 1, so (log rs, u) is close to a product where (log r, u) is a
// curved ridge. log r = log rs + c(p) has unit Jacobian in (log rs, u), and
// r ~ lognormal(meanlog + c(p), var) is log rs ~ N(meanlog, var), whatever
// p. log q is integrated out of the step: with
// y_i = log I[i] - log A[offset + i] the residuals are y_i - log q, so a
// pass (one projection) keeps the count, mean and centred sum of squares of
// the y_i, with the trajectory B of the state it scored. D is 2, 3 or 4.
template <int D>
struct SurplusAdapt {
  static constexpr int dim = D;
  const char* names[D];
  int ncol;  // q, r, K, sigma2, dep0[, p] and, when keep_biomass, n years of biomass
  bool keep_biomass;
  bool estimate_dep0, estimate_p;
  quelbrin::Scale scale[D];
  int n_resid;
  double g_shape, g_scale;

  const double* catches;
  const double* log_index;  // log of the index, formed once per call
  int n, m, offset;
  const double* prior;
  double cfrac, p, dep0;
  const double* ccatch;  // cfrac * catches[t], formed once per call
  quelbrin::LogNormalPrior r_lp, K_lp;  // log priors of r and K, given their logs
  quelbrin::BetaPrior dep0_lp;          // log prior of dep0, when estimated
  quelbrin::BetaPrior bmsyk_lp;         // log prior kernel of phi, when p is sampled
  quelbrin::SharedMarginal marginal;  // the likelihood with the location integrated out
  quelbrin::LocationStats stats[2];
  double* B[2];
  double shape[2];  // the p of each slot's state
  double rate[2];   // the r of each slot's state
  double log_q;  // drawn after every step

  int work() const { return n + m; }

  double start_biomass(const double* x) const { return estimate_dep0 ? x[2] : dep0; }

  double prepare(const double* x, int slot) {
    double d0 = start_biomass(x);
    double K = x[1];
    double pp = p, r = x[0];
    if (estimate_p) {
      pp = quelbrin::sp_shape_of_bmsyk(x[D - 1]);
      r = std::exp(std::log(x[0]) + quelbrin::sp_r_shift(pp));
    }
    shape[slot] = pp;
    rate[slot] = r;
    pdyn(r, K, pp, d0, B[slot], catches, n);
    // The available biomass of sp_available, only for the years with an
    // index.
    const double* b = B[slot] + offset;
    const double* cc = ccatch + offset;
    quelbrin::ShiftedSums sums;
    for (int i = 0; i < m; ++i) {
      if (std::isnan(log_index[i])) continue;  // a year without a survey
      double a = b[i] - cc[i] / K;
      sums.add(log_index[i] - std::log(a < 0.0 ? 0.01 : a));
    }
    stats[slot] = sums.stats();
    double lp = estimate_dep0 ? dep0_lp(d0) : 0.0;
    if (!estimate_p) return log_prior(x[0], K) + lp;
    // rs ~ lognormal(meanlog, var), independent of p.
    return r_lp(std::log(x[0])) + K_lp(std::log(K)) + lp + bmsyk_lp(x[D - 1]);
  }

  double loglik(int slot, double sigma2) const {
    return marginal(stats[slot], sigma2);
  }

  // sp_log_prior with the log-kernels; where a lognormal density is below
  // e^-700, and might underflow, the natural-scale route, so that one that
  // underflows to 0 scores -Inf as in funcrk.
  double log_prior(double r, double K) const {
    double lr = r_lp(std::log(r)), lK = K_lp(std::log(K));
    if (lr > -700.0 && lK > -700.0) return lr + lK;
    return sp_log_prior(r, K, prior);
  }

  void accept() {
    std::swap(B[0], B[1]);
    stats[0] = stats[1];
    shape[0] = shape[1];
    rate[0] = rate[1];
  }

  double conditional(double sigma2) {
    log_q = marginal.location().draw(stats[0], sigma2);
    return quelbrin::NormalLocation::half_ss(stats[0], log_q);
  }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = std::exp(log_q);
    out[row + (R_xlen_t) nrow] = estimate_p ? rate[0] : x[0];
    out[row + 2 * (R_xlen_t) nrow] = x[1];
    out[row + 3 * (R_xlen_t) nrow] = sigma2;
    out[row + 4 * (R_xlen_t) nrow] = start_biomass(x);
    int col = 5;
    if (estimate_p) out[row + (R_xlen_t) (col++) * nrow] = shape[0];
    if (!keep_biomass) return;
    double* bio = out + row + col * (R_xlen_t) nrow;
    for (int t = 0; t < n; ++t) bio[t * (R_xlen_t) nrow] = x[1] * B[0][t];
  }
};

}  // namespace

// The arguments of the adaptive and NUTS production entries (surplus.h).
namespace quelbrin {

// The most starting biomass relative to K: above 1 + 1/r the next year's
// biomass falls below zero, to the floor, and 1 + 1/r < 10 for r > 0.11.
const double kMaxDep0 = 10.0;

// The prior (nprior elements), the production exponent p, a fixed dep0 and
// cfrac of the entries that check their values: those the model can compute.
// p_sampled: p is not fixed but sampled through B_MSY/K, whose prior's
// two shapes end `prior`.
void check_sp_values(const char* entry, const double* prior, int nprior, double p,
                     const char* p_name, const double* dep0, double cfrac,
                     bool p_sampled = false) {
  // A sampled p puts the two shapes of its prior on B_MSY/K last.
  int with_p = p_sampled ? 2 : 0;
  check_priors(entry, prior, kSpPrior, nprior - with_p);
  for (int k = 0; k < with_p; ++k)
    check_prior(entry, prior, nprior - with_p + k, true, kSpShapePrior[k].what);
  if (with_p) p = 2.0;
  // p = 1 makes the production function 0 and its MSY undefined; below 1 it
  // is no production function at all.
  if (!(p > 1.0 && p < R_PosInf))
    quelbrin::arg_error(entry, "`%s`, the production exponent, must be finite and > 1, not %g",
                        p_name, p);
  if (dep0 != nullptr && !(*dep0 > 0.0 && *dep0 <= kMaxDep0))
    quelbrin::arg_error(entry,
                        "`dep0` must be NA (estimate it) or a starting biomass relative to K in "
                        "(0, %g], not %g",
                        kMaxDep0, *dep0);
  if (!(cfrac >= 0.0 && cfrac <= 1.0))
    quelbrin::arg_error(entry, "`cfrac` must lie in [0, 1], not %g", cfrac);
}

SpAdaptArgs read_sp_adapt_args(const char* entry, SEXP catches, SEXP index, SEXP prior, SEXP p,
                               SEXP dep0, SEXP cfrac) {
  SpAdaptArgs a;
  a.n = quelbrin::data_length(entry, catches, "catch");
  if (a.n == 0)
    quelbrin::arg_error(entry, "`catch` is empty: with no years there is nothing to fit");
  if (a.n > INT_MAX - 5)
    quelbrin::arg_error(entry, "`catch` must hold at most %d years", INT_MAX - 5);
  a.m = quelbrin::data_length(entry, index, "index");
  if (a.m > a.n)
    quelbrin::arg_error(entry,
                        "`index` holds %d values but `catch` only %d years; the index must "
                        "cover the last years of the catch series, so it can be no longer",
                        a.m, a.n);
  a.catches = REAL(catches);
  a.index = REAL(index);
  quelbrin::check_data(entry, a.catches, a.n, "catch", true);
  check_index(entry, a.index, a.m, "index");
  a.m_obs = observed_count(a.index, a.m);
  const double* dep0_ = quelbrin::real_arg(entry, dep0, "dep0", 1);
  a.estimate_dep0 = ISNA(dep0_[0]);
  a.p = quelbrin::real_arg(entry, p, "p", 1)[0];
  a.estimate_p = ISNA(a.p);
  int nprior = 8 + (a.estimate_dep0 ? 2 : 0) + (a.estimate_p ? 2 : 0);
  a.i_bmsyk = nprior - 2;
  a.prior = quelbrin::real_arg(entry, prior, "prior", nprior);
  a.cfrac = quelbrin::real_arg(entry, cfrac, "cfrac", 1)[0];
  check_sp_values(entry, a.prior, nprior, a.p, "p", a.estimate_dep0 ? nullptr : dep0_, a.cfrac,
                  a.estimate_p);
  if (a.estimate_p) a.p = 2.0;
  a.dep0 = a.estimate_dep0 ? 0.5 : dep0_[0];
  return a;
}

}  // namespace quelbrin

namespace {

using quelbrin::SpAdaptArgs;
using quelbrin::read_sp_adapt_args;
using quelbrin::check_sp_values;

// The values of the R layer's variants of the classic and exact entries,
// which must refuse what the model cannot compute, as the adaptive entry
// does: catches finite and >= 0, init finite, the prior, p, dep0 and cfrac
// as check_sp_values() has them. (The classic and exact entries themselves
// run any data, start, p, dep0 and cfrac through the arithmetic, as the
// original library does; their prior they check against the model's table.)
void check_sp_stats_values(const char* entry, SEXP catches, SEXP init, SEXP prior, SEXP cfrac,
                           SEXP pexp, SEXP dep0) {
  int n = quelbrin::data_length(entry, catches, "catches");
  quelbrin::check_data(entry, REAL(catches), n, "catches", true);
  quelbrin::check_finite(entry, quelbrin::real_arg(entry, init, "init", 4), 4, "init");
  const double* prior_ = quelbrin::real_arg(entry, prior, "prior", 8);
  double cfrac_ = quelbrin::real_arg(entry, cfrac, "cfrac", 1)[0];
  double pexp_ = quelbrin::real_arg(entry, pexp, "pexp", 1)[0];
  check_sp_values(entry, prior_, 8, pexp_, "pexp", quelbrin::real_arg(entry, dep0, "dep0", 1),
                  cfrac_);
}

template <int D>
SurplusAdapt<D> sp_adapt_model(const SpAdaptArgs& a, bool keep_biomass = true) {
  SurplusAdapt<D> m;
  m.keep_biomass = keep_biomass;
  m.estimate_dep0 = a.estimate_dep0;
  m.estimate_p = a.estimate_p;
  int nkept = 5 + (a.estimate_p ? 1 : 0);
  m.ncol = keep_biomass ? a.n + nkept : nkept;
  for (int k = 0; k < 2; ++k) m.scale[k] = quelbrin::positive_scale();
  m.names[0] = a.estimate_p ? "rs" : "r";
  m.names[1] = "K";
  if (a.estimate_dep0) {
    m.scale[2] = quelbrin::interval_scale(0.0, 1.0);
    m.names[2] = "dep0";
  }
  if (a.estimate_p) {
    m.scale[D - 1] = quelbrin::interval_scale(quelbrin::kMinBmsyK, 1.0);
    m.names[D - 1] = "bmsyk";
  }
  m.n_resid = a.m_obs;
  m.g_shape = a.prior[6];
  m.g_scale = a.prior[7];
  m.catches = a.catches;
  m.log_index = quelbrin::log_table(a.index, a.m);
  m.n = a.n;
  m.m = a.m;
  m.offset = a.n - a.m;
  m.prior = a.prior;
  m.cfrac = a.cfrac;
  m.p = a.p;
  m.dep0 = a.dep0;
  m.marginal = quelbrin::SharedMarginal(quelbrin::NormalLocation{a.prior}, a.m_obs);
  m.stats[0] = m.stats[1] = quelbrin::LocationStats{0.0, 0.0, 0.0};
  double* ccatch = quelbrin::scratch<double>(a.n);
  for (int t = 0; t < a.n; ++t) ccatch[t] = a.cfrac * a.catches[t];
  m.ccatch = ccatch;
  m.r_lp = quelbrin::lognormal_prior(a.prior[2], a.prior[3]);
  m.K_lp = quelbrin::lognormal_prior(a.prior[4], a.prior[5]);
  if (a.estimate_dep0) m.dep0_lp = quelbrin::beta_prior(a.prior[8], a.prior[9]);
  if (a.estimate_p) m.bmsyk_lp = quelbrin::beta_prior(a.prior[a.i_bmsyk], a.prior[a.i_bmsyk + 1]);
  for (int k = 0; k < 2; ++k) m.B[k] = quelbrin::scratch<double>(a.n);
  m.shape[0] = m.shape[1] = a.p;
  m.rate[0] = m.rate[1] = 0.0;
  m.log_q = 0.0;
  return m;
}

template <int D>
SEXP sp_adapt_run(const char* entry, const SpAdaptArgs& a, SEXP state, SEXP control,
                  bool keep_biomass) {
  SurplusAdapt<D> m = sp_adapt_model<D>(a, keep_biomass);
  quelbrin::AdaptState s = quelbrin::read_state(entry, state, D, m.scale, m.names);
  quelbrin::AdaptControls c = quelbrin::read_adapt_controls(entry, control);
  return quelbrin::run_adaptive(m, s, c);
}

template <int D>
SEXP sp_adapt_lp(const char* entry, const SpAdaptArgs& a, SEXP theta, SEXP sigma2) {
  SurplusAdapt<D> m = sp_adapt_model<D>(a);
  int npoint = quelbrin::read_points(entry, theta, sigma2, D);
  return quelbrin::adaptive_lp(m, theta, sigma2, npoint);
}

// A scalar argument of an R path: a numeric vector of length 1.
double shim_scalar(const char* fn, SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 1)
    Rf_error("%s: `%s` must be a single number (a numeric vector of length 1)", fn, name);
  return REAL(x)[0];
}

// The length of a numeric series argument of an R path.
int shim_length(const char* fn, SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("%s: `%s` must be a numeric (double) vector, not %s", fn, name,
             Rf_type2char(TYPEOF(x)));
  if (Rf_xlength(x) > INT_MAX) Rf_error("%s: `%s` must hold at most %d values", fn, name, INT_MAX);
  return (int) Rf_xlength(x);
}

}  // namespace

extern "C" SEXP spBayes(SEXP catches, SEXP index, SEXP init, SEXP prior, SEXP cfrac, SEXP pexp,
                        SEXP dep0, SEXP niter, SEXP burnin, SEXP thin, SEXP nchains,
                        SEXP propvar) {
  return sp_entry<quelbrin::Classic>("spBayes", catches, index, init, prior, cfrac, pexp, dep0,
                                     niter, burnin, thin, nchains, propvar,
                                     quelbrin::kConsoleReport);
}

extern "C" SEXP spBayesExact(SEXP catches, SEXP index, SEXP init, SEXP prior, SEXP cfrac,
                             SEXP pexp, SEXP dep0, SEXP niter, SEXP burnin, SEXP thin,
                             SEXP nchains, SEXP propvar) {
  return sp_entry<quelbrin::Exact>("spBayesExact", catches, index, init, prior, cfrac, pexp, dep0,
                                   niter, burnin, thin, nchains, propvar,
                                   quelbrin::kConsoleReport);
}

// The R layer's variants: the same chains, with the acceptance rates returned
// as the attribute "acceptance" and the console lines printed only when `echo`
// is TRUE.
extern "C" SEXP spBayes_stats(SEXP catches, SEXP index, SEXP init, SEXP prior, SEXP cfrac,
                              SEXP pexp, SEXP dep0, SEXP niter, SEXP burnin, SEXP thin,
                              SEXP nchains, SEXP propvar, SEXP echo) {
  const char* entry = "spBayes";
  check_sp_stats_values(entry, catches, init, prior, cfrac, pexp, dep0);
  return sp_entry<quelbrin::Classic>(entry, catches, index, init, prior, cfrac, pexp, dep0, niter,
                                     burnin, thin, nchains, propvar,
                                     quelbrin::stats_report(entry, echo));
}

extern "C" SEXP spBayesExact_stats(SEXP catches, SEXP index, SEXP init, SEXP prior, SEXP cfrac,
                                   SEXP pexp, SEXP dep0, SEXP niter, SEXP burnin, SEXP thin,
                                   SEXP nchains, SEXP propvar, SEXP echo) {
  const char* entry = "spBayesExact";
  check_sp_stats_values(entry, catches, init, prior, cfrac, pexp, dep0);
  return sp_entry<quelbrin::Exact>(entry, catches, index, init, prior, cfrac, pexp, dep0, niter,
                                   burnin, thin, nchains, propvar,
                                   quelbrin::stats_report(entry, echo));
}

// R path to pdyn: the relative biomass entering each year of `catches`.
extern "C" SEXP r_pdyn(SEXP r, SEXP K, SEXP p, SEXP dep0, SEXP catches) {
  const char* fn = "pdyn";
  double r_ = shim_scalar(fn, r, "r"), K_ = shim_scalar(fn, K, "K");
  double p_ = shim_scalar(fn, p, "p"), dep0_ = shim_scalar(fn, dep0, "dep0");
  int n = shim_length(fn, catches, "catches");
  // pdyn writes B[0] even for an empty series, so it gets one element at least.
  double* B = quelbrin::scratch<double>(n);
  pdyn(r_, K_, p_, dep0_, B, REAL(catches), n);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (int t = 0; t < n; ++t) REAL(out)[t] = B[t];
  UNPROTECT(1);
  return out;
}

// R path to funcrk for an index of the last length(index) years:
// list(logpost, biomass, available), the last two as funcrk wrote them.
extern "C" SEXP r_funcrk(SEXP q, SEXP r, SEXP K, SEXP p, SEXP dep0, SEXP sigma2, SEXP prior,
                         SEXP catches, SEXP cfrac, SEXP index) {
  const char* fn = "funcrk";
  double q_ = shim_scalar(fn, q, "q"), r_ = shim_scalar(fn, r, "r");
  double K_ = shim_scalar(fn, K, "K"), p_ = shim_scalar(fn, p, "p");
  double dep0_ = shim_scalar(fn, dep0, "dep0"), sigma2_ = shim_scalar(fn, sigma2, "sigma2");
  if (TYPEOF(prior) != REALSXP || Rf_xlength(prior) < 6)
    Rf_error("%s: `prior` must be a numeric vector of length >= 6 (elements 3 to 6 are read)",
             fn);
  int n = shim_length(fn, catches, "catches");
  double cfrac_ = shim_scalar(fn, cfrac, "cfrac");
  int m = shim_length(fn, index, "index");
  if (m > n)
    Rf_error("%s: `index` holds %d values but `catches` only %d years; it can be no longer", fn,
             m, n);
  double* B = quelbrin::scratch<double>(n);
  double* A = quelbrin::scratch<double>(n);
  double lp = funcrk(q_, r_, K_, p_, dep0_, sigma2_, REAL(prior), B, A, REAL(catches), cfrac_, n,
                     m, n - m, REAL(index));

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(nms, 0, Rf_mkChar("logpost"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("biomass"));
  SET_STRING_ELT(nms, 2, Rf_mkChar("available"));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(lp));
  SEXP bio = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, bio);
  SEXP avail = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 2, avail);
  for (int t = 0; t < n; ++t) {
    REAL(bio)[t] = B[t];
    REAL(avail)[t] = A[t];
  }
  UNPROTECT(2);
  return out;
}

// The adaptive chain (adapt.h) and its log target; dep0 = NA estimates dep0.
// control is c(niter, warmup, thin[, seconds[, keep]]), the controls of
// every adaptive entry and then keep: keep = 0 leaves out the biomass
// columns, which the parameters determine (spBiomass recomputes them), so
// that a long series costs five columns a draw, not n + 5; without it, or
// with keep = 1, they are written.
extern "C" SEXP spAdapt(SEXP catches, SEXP index, SEXP prior, SEXP p, SEXP dep0, SEXP cfrac,
                        SEXP state, SEXP control) {
  const char* entry = "spAdapt";
  SpAdaptArgs a = read_sp_adapt_args(entry, catches, index, prior, p, dep0, cfrac);
  bool keep = true;
  int nprotect = 0;
  if (TYPEOF(control) == REALSXP && Rf_xlength(control) == 5) {
    double k = REAL(control)[4];
    if (!(k == 0.0 || k == 1.0))
      quelbrin::arg_error(entry, "`control[5]`, keep the biomass, must be 0 or 1, not %g", k);
    keep = k == 1.0;
    SEXP head = PROTECT(Rf_allocVector(REALSXP, 4));
    ++nprotect;
    for (int i = 0; i < 4; ++i) REAL(head)[i] = REAL(control)[i];
    control = head;
  }
  int d = 2 + a.estimate_dep0 + a.estimate_p;
  SEXP out = d == 4 ? sp_adapt_run<4>(entry, a, state, control, keep)
             : d == 3 ? sp_adapt_run<3>(entry, a, state, control, keep)
                      : sp_adapt_run<2>(entry, a, state, control, keep);
  UNPROTECT(nprotect);
  return out;
}

// The biomass K B[t] * scale of every year for a set of draws: r, K and dep0
// (one value, or one per draw) on the fit's internal scale, the internal
// catches, p (one value, or one per draw where it was sampled), and the
// scale that maps biomass to the catch's units. The product
// is formed as the sampling entries form it (K B[t] there, the scale in R),
// so that each row is identical to the trajectory they would have stored.
// Returns a draws x years matrix.
extern "C" SEXP spBiomass(SEXP r, SEXP K, SEXP dep0, SEXP catches, SEXP p, SEXP scale) {
  const char* fn = "spBiomass";
  int nd = shim_length(fn, r, "r");
  if (shim_length(fn, K, "K") != nd)
    Rf_error("%s: `K` must hold one value per draw (%d), as `r` does", fn, nd);
  int nd0 = shim_length(fn, dep0, "dep0");
  if (nd0 != 1 && nd0 != nd)
    Rf_error("%s: `dep0` must hold one value, or one per draw (%d), not %d", fn, nd, nd0);
  int n = shim_length(fn, catches, "catches");
  int np = shim_length(fn, p, "p");
  if (np != 1 && np != nd)
    Rf_error("%s: `p` must hold one value, or one per draw (%d), not %d", fn, nd, np);
  double s = shim_scalar(fn, scale, "scale");
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, nd, n));
  double* B = quelbrin::scratch<double>(n);
  const double *r_ = REAL(r), *K_ = REAL(K), *d_ = REAL(dep0), *c_ = REAL(catches), *p_ = REAL(p);
  double* o = REAL(out);
  for (int i = 0; i < nd; ++i) {
    if (n > 0) pdyn(r_[i], K_[i], p_[np == 1 ? 0 : i], d_[nd0 == 1 ? 0 : i], B, c_, n);
    for (int t = 0; t < n; ++t) {
      double b = K_[i] * B[t];
      o[i + t * (R_xlen_t) nd] = b * s;
    }
  }
  UNPROTECT(1);
  return out;
}

// R path to the B_MSY/K -> p map of surplus.h, elementwise.
extern "C" SEXP spShapeOfBmsyk(SEXP bmsyk) {
  const char* fn = "spShapeOfBmsyk";
  int n = shim_length(fn, bmsyk, "bmsyk");
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (int i = 0; i < n; ++i) REAL(out)[i] = quelbrin::sp_shape_of_bmsyk(REAL(bmsyk)[i]);
  UNPROTECT(1);
  return out;
}

extern "C" SEXP spAdaptLp(SEXP catches, SEXP index, SEXP prior, SEXP p, SEXP dep0, SEXP cfrac,
                          SEXP theta, SEXP sigma2) {
  const char* entry = "spAdaptLp";
  SpAdaptArgs a = read_sp_adapt_args(entry, catches, index, prior, p, dep0, cfrac);
  int d = 2 + a.estimate_dep0 + a.estimate_p;
  return d == 4 ? sp_adapt_lp<4>(entry, a, theta, sigma2)
         : d == 3 ? sp_adapt_lp<3>(entry, a, theta, sigma2)
                  : sp_adapt_lp<2>(entry, a, theta, sigma2);
}

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(spbayes,
                  QUELBRIN_CALL(spBayes),
                  QUELBRIN_CALL(spBayesExact),
                  QUELBRIN_CALL(spBayes_stats),
                  QUELBRIN_CALL(spBayesExact_stats),
                  QUELBRIN_CALL(spAdapt),
                  QUELBRIN_CALL(spAdaptLp),
                  QUELBRIN_CALL(spBiomass),
                  QUELBRIN_CALL(spShapeOfBmsyk),
                  QUELBRIN_CALL(r_pdyn),
                  QUELBRIN_CALL(r_funcrk))
