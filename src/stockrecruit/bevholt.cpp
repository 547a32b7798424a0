// Beverton-Holt stock-recruitment curve in its steepness form.
//
//   R = a S / (b + S),   a = (S0/spr0) 4h / (5h - 1),   b = S0 (1 - h) / (5h - 1)
//
// S0 > 0 is the unfished spawning stock, 0.2 < h < 1 the steepness (the
// fraction of unfished recruitment at 0.2 S0) and spr0 the spawning stock per
// recruit when unfished. Errors are normal on the log scale:
// log R_i = log(a S_i / (b + S_i)) + e_i, e_i ~ N(0, sigma2).
//
// Priors: S0 ~ lognormal(prior[0], sqrt(prior[1])); h ~ 0.2 + 0.8 Beta(prior[2],
// prior[3]); 1/sigma2 ~ Gamma(shape prior[4], scale prior[5]).
// Reference: Mace and Doonan (1988); Francis (1992).

#include "bevholt.h"

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>
#include <utility>

#include "adapt.h"
#include "args.h"
#include "chain.h"
#include "constants.h"
#include "mode.h"
#include "priors.h"
#include "rpath.h"
#include "routines.h"
#include "srdata.h"
#include "srlinear.h"

// The prior table every entry of the model reads (bevholt.h).
const quelbrin::PriorRule kBevHoltPrior[6] = {
    {"S0_meanlog", quelbrin::PriorDomain::finite, "the mean of log S0"},
    {"S0_varlog", quelbrin::PriorDomain::positive, "the variance of log S0"},
    {"h_shape1", quelbrin::PriorDomain::positive, "the first shape of h's beta prior"},
    {"h_shape2", quelbrin::PriorDomain::positive, "the second shape of h's beta prior"},
    {"prec_shape", quelbrin::PriorDomain::precision_shape, "the shape of the gamma prior on 1/sigma2"},
    {"prec_scale", quelbrin::PriorDomain::positive, "the scale of the gamma prior on 1/sigma2"},
};

const quelbrin::PriorRule kBevHoltAbPrior[6] = {
    {"a_meanlog", quelbrin::PriorDomain::finite, "the mean of log a"},
    {"a_varlog", quelbrin::PriorDomain::positive, "the variance of log a"},
    {"b_meanlog", quelbrin::PriorDomain::finite, "the mean of log b"},
    {"b_varlog", quelbrin::PriorDomain::positive, "the variance of log b"},
    {"prec_shape", quelbrin::PriorDomain::precision_shape, "the shape of the gamma prior on 1/sigma2"},
    {"prec_scale", quelbrin::PriorDomain::positive, "the scale of the gamma prior on 1/sigma2"},
};

namespace {

using quelbrin::bh_ab;

// One log residual, r = log(rec) - log(ssb) - log(a) + log(b + ssb), given
// the first difference (formed once per call) and log(a).
inline double bh_residual(double log_ratio, double log_a, double b, double S) {
  return log_ratio - log_a + std::log(b + S);
}

// The prior part of the log posterior: log dlnorm(S0) + log beta_trunc(h).
inline double bh_log_prior(double S0, double h, const double* prior) {
  double p1 = std::log(Rf_dlnorm(S0, prior[0], std::sqrt(prior[1]), 0));
  double p2 = std::log(beta_trunc(h, prior[2], prior[3]));
  return p2 + p1;
}

struct BevHolt : quelbrin::SrData {
  static constexpr int dim = 2, ncol = 5;
  static const char* const names[dim];
  static const quelbrin::Bound bounds[dim];
  static const char* const banner;
  static const char* const accept_format;
  static const char* const start_hint[3];

  const double* log_ratio;  // log(rec) - log(ssb), formed once per call
  double spr0;

  // The current state (S0, h) and the proposal last scored: their (a, b),
  // residuals, half sums of squares and prior terms. Residuals depend on
  // (S0, h) alone, so the current state's stay valid until a proposal is
  // accepted, whatever sigma2 does.
  double* res_cur;
  double* res_prop;
  double a_cur, b_cur, ss_cur, prior_cur;
  double a_prop, b_prop, ss_prop, prior_prop;

  // The residuals of (a, b) into res, returning their half sum of squares.
  // r_i = log(rec_i) - log(ssb_i) - log(a) + log(b + ssb_i), the first
  // difference taken once per call.
  double residuals(double a, double b, double* res) const {
    double log_a = std::log(a), ss = 0.0;
    for (int i = 0; i < n; ++i) {
      double r = bh_residual(log_ratio[i], log_a, b, ssb[i]);
      res[i] = r;
      ss += (0.5 * r) * r;
    }
    return ss;
  }

  unsigned start_attempt(double* x, double* sigma2) {
    double S0 = init[0] + Rf_rnorm(0.0, 1.0);
    double h = init[1] + Rf_rnorm(0.0, 0.001);
    double s2 = init[2] + Rf_rnorm(0.0, 0.01);
    x[0] = S0;
    x[1] = h;
    *sigma2 = s2;
    unsigned failed = 0u;
    if (!(S0 > 0.0)) failed |= 1u;
    if (!(h > 0.2 && h < 1.0)) failed |= 2u;
    if (!(s2 > 0.0)) failed |= 4u;
    return failed;
  }

  void begin(const double* x) {
    bh_ab(x[0], x[1], spr0, &a_cur, &b_cur);
    ss_cur = residuals(a_cur, b_cur, res_cur);
    prior_cur = bh_log_prior(x[0], x[1], prior);
  }

  void gibbs(const double*, double) {}

  // bhfunc at the current state x and at the proposal xp, both with sigma2,
  // in one pass: the current residuals are those kept, the proposal's are
  // formed (the only logarithms of the pass) and kept for accept().
  void score(const double* x, const double* xp, double sigma2, double* lp_cur,
             double* lp_prop) {
    (void) x;
    bh_ab(xp[0], xp[1], spr0, &a_prop, &b_prop);
    double L0 = n * (-0.5) * std::log(kTwoPi * sigma2);
    double two_s2 = 2.0 * sigma2;
    double log_a = std::log(a_prop);
    // The two sums as the lanes of a Pair: one division does both states.
    quelbrin::Pair L = quelbrin::pair(L0, L0), two = quelbrin::pair(two_s2, two_s2);
    double ss = 0.0;
    for (int i = 0; i < n; ++i) {
      double rp = bh_residual(log_ratio[i], log_a, b_prop, ssb[i]);
      res_prop[i] = rp;
      quelbrin::Pair r = quelbrin::pair(res_cur[i], rp);
      L = L - (r / two) * r;
      ss += (0.5 * rp) * rp;
    }
    ss_prop = ss;
    prior_prop = bh_log_prior(xp[0], xp[1], prior);
    *lp_cur = L[0] + prior_cur;
    *lp_prop = L[1] + prior_prop;
  }

  void accept() {
    std::swap(res_cur, res_prop);
    a_cur = a_prop;
    b_cur = b_prop;
    ss_cur = ss_prop;
    prior_cur = prior_prop;
  }

  double half_ss(const double*) const { return ss_cur; }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = x[0];
    out[row + (R_xlen_t) nrow] = x[1];
    out[row + 2 * (R_xlen_t) nrow] = a_cur;
    out[row + 3 * (R_xlen_t) nrow] = b_cur;
    out[row + 4 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const BevHolt::names[] = {"S0", "h"};
const quelbrin::Bound BevHolt::bounds[] = {{0.0, R_PosInf, false, true},
                                           {0.2, 1.0, false, false}};
const char* const BevHolt::banner = "quelbrin::bevholtBayes:\n";
const char* const BevHolt::accept_format = "Acceptance probability for (S0,h) = %8.6f\n";
const char* const BevHolt::start_hint[] = {
    "init[1], the centre of the starting S0, must be positive, or at most a few units below 0 "
    "(its noise has sd 1)",
    "init[2], the centre of the starting h, must lie inside (0.2, 1) by more than a few times "
    "0.001",
    "init[3], the centre of the starting sigma2, must be positive, or at most a few times 0.01 "
    "below 0"};

template <class Policy>
SEXP bevholt_entry(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                   SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar, SEXP spr0,
                   quelbrin::Report report) {
  quelbrin::SrArgs args = quelbrin::read_sr_args(entry, rec, ssb, prior, init, niter, burnin,
                                                 thin, nchains, propvar, 6, 3, 2, spr0);
  // The prior through the model's table, as every entry of the model checks
  // it: a negative variance or shape would run and return NaN draws. These
  // chains draw the precision from its gamma full conditional, so a zero
  // shape (the improper 1/x prior) still runs.
  quelbrin::check_priors(entry, args.data.prior, kBevHoltPrior, true);

  BevHolt m;
  static_cast<quelbrin::SrData&>(m) = args.data;
  m.spr0 = args.spr0;
  // log(rec) - log(ssb) once per call: every residual takes this difference
  // first. Two residual arrays for the current state and the proposal.
  m.log_ratio = quelbrin::log_ratio_table(args.rec, m.ssb, m.n);
  m.res_cur = quelbrin::scratch<double>(m.n);
  m.res_prop = quelbrin::scratch<double>(m.n);
  return quelbrin::sample_chains<BevHolt, Policy>(entry, m, args.rc, args.propvar, report);
}

// The (a, b) form, R = a S / (b + S), for the classic and exact chains:
// log a from its normal full conditional given b and sigma2 (the prior
// N(prior[0], prior[1]) updated by n residuals about log R_i - log S_i +
// log(b + S_i)), then a random-walk step for b > 0 under its lognormal
// prior (prior[2], prior[3]), then sigma2. Starts (a, b, sigma2) in init;
// draws a, b, sigma2.
struct BevHoltAb : quelbrin::SrData {
  static constexpr int dim = 1, ncol = 3;
  static const char* const names[dim];
  static const quelbrin::Bound bounds[dim];
  static const char* const banner;
  static const char* const accept_format;
  static const char* const start_hint[2];

  const double* log_ratio;  // log(rec) - log(ssb), formed once per call
  double log_a;             // drawn at the start of every iteration by gibbs()
  // Kept about the current b: the sum T of gibbs() and the log prior, which
  // depend on b alone (T formed again only after b moved), and the half sums
  // of squares of both states that score() leaves for half_ss().
  double t_cur, prior_cur, prior_prop, ss_cur, ss_prop;
  bool t_stale;

  // A deviate for a's start (never read: the first iteration draws log a
  // before any use), then b, then sigma2.
  unsigned start_attempt(double* x, double* sigma2) {
    (void) Rf_rnorm(0.0, 0.01);
    double b = init[1] + Rf_rnorm(0.0, 0.01);
    double s2 = init[2] + Rf_rnorm(0.0, 0.01);
    x[0] = b;
    *sigma2 = s2;
    unsigned failed = 0u;
    if (!(b > 0.0)) failed |= 1u;
    if (!(s2 > 0.0)) failed |= 2u;
    return failed;
  }

  void begin(const double* x) {
    prior_cur = Rf_dlnorm(x[0], prior[2], std::sqrt(prior[3]), 1);
    t_stale = true;
  }

  void gibbs(const double* x, double sigma2) {
    if (t_stale) {
      double T = 0.0;
      for (int i = 0; i < n; ++i) T += log_ratio[i] + std::log(x[0] + ssb[i]);
      t_cur = T;
      t_stale = false;
    }
    log_a = quelbrin::draw_location(t_cur, n, sigma2, prior);
  }

  // The log posterior of b at the current and the proposed state, with this
  // iteration's log a, in one pass that also forms both half sums of squares.
  void score(const double* x, const double* xp, double sigma2, double* lp_cur,
             double* lp_prop) {
    using quelbrin::Pair;
    double lp0 = n * (-0.5) * std::log(kTwoPi * sigma2);
    double half_precision = 1.0 / (2.0 * sigma2);
    Pair hp = quelbrin::pair(half_precision, half_precision), half = quelbrin::pair(0.5, 0.5);
    Pair lp = quelbrin::pair(lp0, lp0), ss = quelbrin::pair(0.0, 0.0);
    for (int i = 0; i < n; ++i) {
      double d = log_ratio[i] - log_a;
      Pair r = quelbrin::pair(d + std::log(x[0] + ssb[i]), d + std::log(xp[0] + ssb[i]));
      lp = lp - r * (r * hp);
      ss = ss + (half * r) * r;
    }
    ss_cur = ss[0];
    ss_prop = ss[1];
    prior_prop = Rf_dlnorm(xp[0], prior[2], std::sqrt(prior[3]), 1);
    *lp_cur = lp[0] + prior_cur;
    *lp_prop = lp[1] + prior_prop;
  }

  void accept() {
    ss_cur = ss_prop;
    prior_cur = prior_prop;
    t_stale = true;
  }

  double half_ss(const double*) const { return ss_cur; }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = std::exp(log_a);
    out[row + (R_xlen_t) nrow] = x[0];
    out[row + 2 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const BevHoltAb::names[] = {"b"};
const quelbrin::Bound BevHoltAb::bounds[] = {{0.0, R_PosInf, false, true}};
const char* const BevHoltAb::banner = nullptr;
const char* const BevHoltAb::accept_format = "Acceptance probability for (b) = %8.6f\n";
const char* const BevHoltAb::start_hint[] = {
    "init[2], the centre of the starting b, must be positive, or at most a few times 0.01 "
    "below 0 (its noise has sd 0.01)",
    "init[3], the centre of the starting sigma2, must be positive, or at most a few times 0.01 "
    "below 0 (its noise has sd 0.01)"};

template <class Policy>
SEXP bevholt_ab_entry(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                      SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                      quelbrin::Report report) {
  quelbrin::SrArgs args = quelbrin::read_sr_args(entry, rec, ssb, prior, init, niter, burnin,
                                                 thin, nchains, propvar, 6, 3, 1);
  // The prior through the model's table, as every entry of the model checks
  // it: a negative variance or shape would run and return NaN draws. These
  // chains draw the precision from its gamma full conditional, so a zero
  // shape (the improper 1/x prior) still runs.
  quelbrin::check_priors(entry, args.data.prior, kBevHoltAbPrior, true);
  BevHoltAb m;
  static_cast<quelbrin::SrData&>(m) = args.data;
  m.log_ratio = quelbrin::log_ratio_table(args.rec, m.ssb, m.n);
  m.log_a = 0.0;
  m.t_cur = m.prior_cur = m.prior_prop = m.ss_cur = m.ss_prop = 0.0;
  m.t_stale = true;
  return quelbrin::sample_chains<BevHoltAb, Policy>(entry, m, args.rc, args.propvar, report);
}

// The adaptive chain's Beverton-Holt: (S0, h) moves on (log S0,
// logit((h - 0.2) / 0.8)); the model has no location to integrate out, so
// the target given sigma2 is bhfunc's plus the log Jacobian. A pass keeps
// the half sum of squares and (a, b) of the state it scored.
struct BevHoltAdapt : quelbrin::SrData {
  static constexpr int dim = 2;
  static const char* const names[dim];
  int ncol = 5;
  quelbrin::Scale scale[dim] = {quelbrin::positive_scale(), quelbrin::interval_scale(0.2, 1.0)};

  const double* log_ratio;  // log(rec) - log(ssb), formed once per call
  double spr0;
  quelbrin::LogNormalPrior s0_lp;  // log prior of S0, given log S0
  double p1, q1;                   // the exponents of beta_trunc, p - 1 and q - 1
  double ss[2], a[2], b[2];
  mutable double memo_sigma2, memo_const, memo_inv;
  mutable double memo_ss[2], memo_out[2];

  int work() const { return n; }

  // bh_log_prior on the log scale: the lognormal log density and
  // (p - 1) log(h - 0.2) + (q - 1) log(1 - h), which is log beta_trunc
  // wherever its two powers and their product are normal doubles. Outside
  // that range (densities beyond e^-700 or e^700, far in the tails) the
  // natural-scale route is taken, so that the floor of beta_trunc and a
  // lognormal density that underflows to 0 score as they do in bhfunc.
  double log_prior(double S0, double h) const {
    double ls = s0_lp(std::log(S0));
    double la = p1 * std::log(h - 0.2), lb = q1 * std::log(1.0 - h), lab = la + lb;
    const double lim = 700.0;
    if (ls > -lim && std::fabs(la) < lim && std::fabs(lb) < lim && std::fabs(lab) < lim)
      return lab + ls;
    return bh_log_prior(S0, h, prior);
  }

  // The half sum of squares of (S0, h) into slot, and its (a, b).
  void residual_pass(const double* x, int slot) {
    bh_ab(x[0], x[1], spr0, &a[slot], &b[slot]);
    double log_a = std::log(a[slot]), bs = b[slot], acc = 0.0;
    for (int i = 0; i < n; ++i) {
      double r = bh_residual(log_ratio[i], log_a, bs, ssb[i]);
      acc += r * r;
    }
    ss[slot] = 0.5 * acc;
  }

  double prepare(const double* x, int slot) {
    residual_pass(x, slot);
    return log_prior(x[0], x[1]);
  }

  // The log prior plus the log Jacobian of (log S0, logit((h - 0.2) / 0.8)),
  // from the logarithms they share: log S0 is theta[0], and the Jacobian of
  // the logit, (h - 0.2)(1 - h) / 0.8, takes the two logarithms of the beta
  // prior's powers. Three logarithms fewer than log_prior() and
  // log_jacobian() term by term, for the same function of the state (to
  // rounding, which only the far tails of h, where h - 0.2 or 1 - h loses
  // digits, would see), with the same fallback to the natural scale.
  double prepare_free(const double* x, const double* theta, int slot) {
    residual_pass(x, slot);
    double lh = std::log(x[1] - 0.2), lq = std::log(1.0 - x[1]);
    double jac = theta[0] + (lh + lq) - scale[1].log_width;
    double ls = s0_lp(theta[0]);
    double la = p1 * lh, lb = q1 * lq, lab = la + lb;
    const double lim = 700.0;
    if (ls > -lim && std::fabs(la) < lim && std::fabs(lb) < lim && std::fabs(lab) < lim)
      return (lab + ls) + jac;
    return bh_log_prior(x[0], x[1], prior) + jac;
  }

  // The two states an iteration compares share sigma2, so the log of the
  // normal's constant and 1/sigma2 are kept for the last sigma2 asked for
  // (a function of sigma2 alone: the same state gives the same doubles).
  double loglik(int slot, double sigma2) const {
    if (!(sigma2 == memo_sigma2)) {
      memo_sigma2 = sigma2;
      memo_const = n * (-0.5) * std::log(kTwoPi * sigma2);
      memo_inv = 1.0 / sigma2;
    }
    return memo_const - ss[slot] * memo_inv;
  }

  void accept() {
    ss[0] = ss[1];
    a[0] = a[1];
    b[0] = b[1];
    memo_ss[0] = memo_ss[1];
    memo_out[0] = memo_out[1];
  }

  double conditional(double) const { return ss[0]; }

  // The likelihood with sigma2 integrated out. Given (S0, h), 1/sigma2 has
  // prior Gamma(g_shape, scale g_scale) and the n log residuals are
  // N(0, sigma2), so
  //   int p(y | S0, h, sigma2) p(sigma2) dsigma2
  //     = const (ss + 1/g_scale)^-(n/2 + g_shape),
  // ss the half sum of squares: the conjugate pair whose conditional
  // draw_sigma2() draws from. A chain whose Metropolis move targets this
  // marginal and then draws sigma2 given (S0, h) samples the joint
  // posterior, and its move no longer has to fit the narrower, shifting
  // posterior of (S0, h) given each sigma2: the t proposal fitted to the
  // warm-up's states is fitted to the very density the move targets.
  // The value of each slot is kept for the half sum of squares it was
  // computed from, so that the current state's costs no logarithm while it
  // stays (the same ss gives the same doubles).
  double loglik_sigma2_out(int slot) const {
    if (!(ss[slot] == memo_ss[slot])) {
      memo_ss[slot] = ss[slot];
      memo_out[slot] = -(n_resid * 0.5 + g_shape) * std::log(ss[slot] + 1.0 / g_scale);
    }
    return memo_out[slot];
  }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = x[0];
    out[row + (R_xlen_t) nrow] = x[1];
    out[row + 2 * (R_xlen_t) nrow] = a[0];
    out[row + 3 * (R_xlen_t) nrow] = b[0];
    out[row + 4 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const BevHoltAdapt::names[] = {"S0", "h"};

// The prior and spr0 of the entries that check their values.
double check_bevholt_values(const char* entry, const double* prior, SEXP spr0) {
  const double* spr0_ = quelbrin::real_arg(entry, spr0, "spr0", 1);
  if (!(spr0_[0] > 0.0) || !std::isfinite(spr0_[0]))
    quelbrin::arg_error(entry, "`spr0` must be finite and positive, not %g", spr0_[0]);
  quelbrin::check_priors(entry, prior, kBevHoltPrior);
  return spr0_[0];
}

// The data, prior and spr0 of an adaptive entry, checked.
BevHoltAdapt bevholt_adapt_model(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP spr0) {
  BevHoltAdapt m;
  static_cast<quelbrin::SrData&>(m) = quelbrin::read_sr_adapt_data(entry, rec, ssb, prior, 6);
  m.spr0 = check_bevholt_values(entry, m.prior, spr0);
  m.log_ratio = quelbrin::log_ratio_table(REAL(rec), m.ssb, m.n);
  m.s0_lp = quelbrin::lognormal_prior(m.prior[0], m.prior[1]);
  m.p1 = m.prior[2] - 1.0;
  m.q1 = m.prior[3] - 1.0;
  m.ss[0] = m.ss[1] = m.a[0] = m.a[1] = m.b[0] = m.b[1] = 0.0;
  m.memo_sigma2 = R_NaN;
  m.memo_const = m.memo_inv = 0.0;
  m.memo_ss[0] = m.memo_ss[1] = R_NaN;
  m.memo_out[0] = m.memo_out[1] = 0.0;
  return m;
}

}  // namespace

extern "C" double bhfunc(const double* rec, const double* ssb, double S0, double h, double a,
                         double b, double sigma2, double spr0, const double* prior, int n) {
  (void) spr0;  // part of the interface; the caller has already used it for a and b
  double L = n * (-0.5) * std::log(kTwoPi * sigma2);
  for (int i = 0; i < n; ++i) {
    double r = std::log(rec[i]) - std::log(ssb[i]) - std::log(a) + std::log(b + ssb[i]);
    L = L - (r / (2.0 * sigma2)) * r;
  }
  return L + bh_log_prior(S0, h, prior);
}

extern "C" SEXP bevholtBayes(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter, SEXP burnin,
                             SEXP thin, SEXP nchains, SEXP propvar, SEXP spr0) {
  return bevholt_entry<quelbrin::Classic>("bevholtBayes", rec, ssb, prior, init, niter, burnin,
                                          thin, nchains, propvar, spr0, quelbrin::kConsoleReport);
}

extern "C" SEXP bevholtBayesExact(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                  SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar, SEXP spr0) {
  return bevholt_entry<quelbrin::Exact>("bevholtBayesExact", rec, ssb, prior, init, niter, burnin,
                                        thin, nchains, propvar, spr0, quelbrin::kConsoleReport);
}

// The R layer's variants: the same chains, with the acceptance rates returned
// as the attribute "acceptance" and the console lines printed only when `echo`
// is TRUE.
extern "C" SEXP bevholtBayes_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                   SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar, SEXP spr0,
                                   SEXP echo) {
  const char* entry = "bevholtBayes";
  check_bevholt_values(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 6, 3),
                       spr0);
  return bevholt_entry<quelbrin::Classic>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                          nchains, propvar, spr0,
                                          quelbrin::stats_report(entry, echo));
}

extern "C" SEXP bevholtBayesExact_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                        SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                                        SEXP spr0,
                                        SEXP echo) {
  const char* entry = "bevholtBayesExact";
  check_bevholt_values(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 6, 3),
                       spr0);
  return bevholt_entry<quelbrin::Exact>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                        nchains, propvar, spr0,
                                        quelbrin::stats_report(entry, echo));
}

// The log of the curve, log(a S / (b + S)), taken as log S + log a - log(b + S)
// so that neither a S nor b + S has to be formed for S far beyond the data
// before its log: at S = 0 it is -Inf (no recruitment), and for S far above b
// it tends to log a, the asymptotic recruitment.
extern "C" double bhsr(double S, double a, double b) {
  return (std::log(S) + std::log(a)) - std::log(b + S);
}

// R path to bhsr, vectorised with recycling.
extern "C" SEXP r_bhsr(SEXP S, SEXP a, SEXP b) {
  return quelbrin::map_recycled<3>("bhsr", {S, a, b},
                                   [](const double* v) { return bhsr(v[0], v[1], v[2]); });
}

// R path to bhfunc: vectorised over (S0, h, a, b, sigma2) with recycling.
extern "C" SEXP r_bhfunc(SEXP rec, SEXP ssb, SEXP S0, SEXP h, SEXP a, SEXP b, SEXP sigma2,
                         SEXP spr0, SEXP prior) {
  const char* fn = "bhfunc";
  const double* rec_ = quelbrin::shim_real(fn, rec, "rec", 0);
  int n = (int) Rf_xlength(rec);
  const double* ssb_ = quelbrin::shim_real(fn, ssb, "ssb", n);
  const double* spr0_ = quelbrin::shim_real(fn, spr0, "spr0", 1);
  const double* prior_ = quelbrin::shim_real(fn, prior, "prior", 4);
  double s = spr0_[0];
  return quelbrin::map_recycled<5>(fn, {S0, h, a, b, sigma2}, [&](const double* v) {
    return bhfunc(rec_, ssb_, v[0], v[1], v[2], v[3], v[4], s, prior_, n);
  });
}

// R path to the (S0, h) -> (a, b) mapping the sampler uses: a two-column matrix.
extern "C" SEXP r_bh_ab(SEXP S0, SEXP h, SEXP spr0) {
  SEXP ab = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(ab, 0, quelbrin::map_recycled<3>("bh_ab", {S0, h, spr0}, [](const double* v) {
                   double a, b;
                   bh_ab(v[0], v[1], v[2], &a, &b);
                   return a;
                 }));
  SET_VECTOR_ELT(ab, 1, quelbrin::map_recycled<3>("bh_ab", {S0, h, spr0}, [](const double* v) {
                   double a, b;
                   bh_ab(v[0], v[1], v[2], &a, &b);
                   return b;
                 }));
  UNPROTECT(1);
  return ab;
}

// The adaptive chain (adapt.h) and its log target.
extern "C" SEXP bevholtAdapt(SEXP rec, SEXP ssb, SEXP prior, SEXP spr0, SEXP state,
                             SEXP control) {
  const char* entry = "bevholtAdapt";
  BevHoltAdapt m = bevholt_adapt_model(entry, rec, ssb, prior, spr0);
  quelbrin::AdaptState s = quelbrin::read_state(entry, state, m.dim, m.scale, m.names,
                                                quelbrin::has_sigma2_out<BevHoltAdapt>::value);
  quelbrin::AdaptControls c = quelbrin::read_adapt_controls(entry, control);
  return quelbrin::run_adaptive(m, s, c);
}

extern "C" SEXP bevholtAdaptLp(SEXP rec, SEXP ssb, SEXP prior, SEXP spr0, SEXP theta,
                               SEXP sigma2) {
  const char* entry = "bevholtAdaptLp";
  BevHoltAdapt m = bevholt_adapt_model(entry, rec, ssb, prior, spr0);
  int npoint = quelbrin::read_points(entry, theta, sigma2, m.dim);
  return quelbrin::adaptive_lp(m, theta, sigma2, npoint);
}

// The mode of the adaptive target over (theta, log sigma2) and the Hessian
// there, for normal_approx() (mode.h).
extern "C" SEXP bevholtAdaptMode(SEXP rec, SEXP ssb, SEXP prior, SEXP spr0, SEXP par) {
  const char* entry = "bevholtAdaptMode";
  BevHoltAdapt m = bevholt_adapt_model(entry, rec, ssb, prior, spr0);
  return quelbrin::adaptive_mode(entry, m, par);
}

// The (a, b) form's classic and exact chains, in the R layer's variant
// (rates as a value, console lines on `echo`). Their data, start and prior
// are checked as the other curves' are.
namespace {

void check_bevholt_ab_values(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP init) {
  quelbrin::check_priors(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 6, 3),
                         kBevHoltAbPrior);
}

}  // namespace

extern "C" SEXP bevholtAbBayes_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                     SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                                     SEXP echo) {
  const char* entry = "bevholtAbBayes";
  check_bevholt_ab_values(entry, rec, ssb, prior, init);
  return bevholt_ab_entry<quelbrin::Classic>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                             nchains, propvar,
                                             quelbrin::stats_report(entry, echo));
}

extern "C" SEXP bevholtAbBayesExact_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init,
                                          SEXP niter, SEXP burnin, SEXP thin, SEXP nchains,
                                          SEXP propvar, SEXP echo) {
  const char* entry = "bevholtAbBayesExact";
  check_bevholt_ab_values(entry, rec, ssb, prior, init);
  return bevholt_ab_entry<quelbrin::Exact>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                           nchains, propvar,
                                           quelbrin::stats_report(entry, echo));
}

// The curve's linear-part model (srlinear.h): AR(1) residuals and
// covariates on the log scale, with the location and effects integrated out.
namespace {

using quelbrin::Scale;

// R = a S / (b + S): log g = log S - log(b + S), l = log a. Prior vector
// (a_meanlog, a_varlog, b_meanlog, b_varlog, prec_shape, prec_scale).
struct BhAbCurve {
  static constexpr int nprior = 6;
  static constexpr int dim = 1, ncol = 2;
  static constexpr bool location = true;
  static constexpr const char* names[dim] = {"b"};
  Scale scale[dim] = {quelbrin::positive_scale()};
  quelbrin::LogNormalPrior b_lp;
  void setup(const char* entry, const double* prior, SEXP) {
    quelbrin::check_priors(entry, prior, kBevHoltAbPrior);
    b_lp = quelbrin::lognormal_prior(prior[2], prior[3]);
  }
  double log_prior(const double* x) const { return b_lp(std::log(x[0])); }
  void begin(const double*) {}
  double log_shape(double S, double log_S, const double* x) const {
    return log_S - std::log(x[0] + S);
  }
  void store(double* out, int row, R_xlen_t nrow, const double* x, double l) const {
    out[row] = std::exp(l);
    out[row + nrow] = x[0];
  }
};

// The steepness form: (a, b) from (S0, h) and spr0, no location. Prior
// vector as the Beverton-Holt entries read it.
struct BhSteepCurve {
  static constexpr int nprior = 6;
  static constexpr int dim = 2, ncol = 4;
  static constexpr bool location = false;
  static constexpr const char* names[dim] = {"S0", "h"};
  Scale scale[dim] = {quelbrin::positive_scale(), quelbrin::interval_scale(0.2, 1.0)};
  quelbrin::LogNormalPrior s0_lp;
  quelbrin::BetaPrior h_lp;
  double spr0, a, b, log_a;
  void setup(const char* entry, const double* prior, SEXP extra) {
    const double* s = quelbrin::real_arg(entry, quelbrin::list_element(extra, "spr0"),
                                         "extra$spr0", 1);
    if (!(s[0] > 0.0) || !std::isfinite(s[0]))
      quelbrin::arg_error(entry, "`extra$spr0` must be finite and positive, not %g", s[0]);
    spr0 = s[0];
    quelbrin::check_priors(entry, prior, kBevHoltPrior);
    s0_lp = quelbrin::lognormal_prior(prior[0], prior[1]);
    h_lp = quelbrin::beta_prior(prior[2], prior[3]);
    a = b = log_a = 0.0;
  }
  // h = 0.2 + 0.8 Y, Y ~ Beta: the density of h is that of Y over 0.8.
  double log_prior(const double* x) const {
    return s0_lp(std::log(x[0])) + h_lp((x[1] - 0.2) / 0.8) - std::log(0.8);
  }
  void begin(const double* x) {
    quelbrin::bh_ab(x[0], x[1], spr0, &a, &b);
    log_a = std::log(a);
  }
  double log_shape(double S, double log_S, const double*) const {
    return (log_a + log_S) - std::log(b + S);
  }
  void store(double* out, int row, R_xlen_t nrow, const double* x, double) const {
    double aa, bb;
    quelbrin::bh_ab(x[0], x[1], spr0, &aa, &bb);
    out[row] = x[0];
    out[row + nrow] = x[1];
    out[row + 2 * nrow] = aa;
    out[row + 3 * nrow] = bb;
  }
};

}  // namespace

QUELBRIN_SR_LINEAR_ENTRIES(BhAbCurve, bevholtAbAdapt, bevholtAbAdaptLp, bevholtAbAdaptMode)
QUELBRIN_SR_LINEAR_ENTRIES(BhSteepCurve, bevholtArxAdapt, bevholtArxAdaptLp, bevholtArxAdaptMode)

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(bevholt,
                  QUELBRIN_CALL(bevholtBayes),
                  QUELBRIN_CALL(bevholtBayesExact),
                  QUELBRIN_CALL(bevholtBayes_stats),
                  QUELBRIN_CALL(bevholtBayesExact_stats),
                  QUELBRIN_CALL(bevholtAbBayes_stats),
                  QUELBRIN_CALL(bevholtAbBayesExact_stats),
                  QUELBRIN_CALL(bevholtAdapt),
                  QUELBRIN_CALL(bevholtAdaptLp),
                  QUELBRIN_CALL(bevholtAdaptMode),
                  QUELBRIN_CALL(bevholtAbAdapt),
                  QUELBRIN_CALL(bevholtAbAdaptLp),
                  QUELBRIN_CALL(bevholtAbAdaptMode),
                  QUELBRIN_CALL(bevholtArxAdapt),
                  QUELBRIN_CALL(bevholtArxAdaptLp),
                  QUELBRIN_CALL(bevholtArxAdaptMode),
                  QUELBRIN_CALL(r_bhsr),
                  QUELBRIN_CALL(r_bhfunc),
                  QUELBRIN_CALL(r_bh_ab))
