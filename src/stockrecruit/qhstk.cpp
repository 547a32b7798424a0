// Quadratic hockey-stick stock-recruitment curve: a hockey stick whose corner
// is replaced by a quadratic arc, so that the curve and its slope are
// continuous.
//
//   R = alpha g(S),  with L = beta (1 - h) and U = beta (1 + h):
//   g(S) = S                             for S <= L
//        = S - (S - L)^2 / (4 beta h)    for L < S < U
//        = beta                          for S >= U
//
// alpha > 0 is the slope of the rising limb, beta > 0 the breakpoint (the
// centre of the arc) and 0 <= h <= 1 the arc's half-width as a fraction of
// beta. At S = L the arc starts with value L and slope 1, at S = U it ends
// with value beta and slope 0; with h = 0 the curve is the segmented
// regression alpha min(S, beta). Errors are normal on the log scale:
// log R_i = log(alpha) + log g(S_i) + e_i, e_i ~ N(0, sigma2).
//
// Priors: log(alpha) ~ N(prior[0], prior[1]) (mean, variance);
// h ~ Beta(prior[2], prior[3]); beta ~ lognormal(prior[4], sqrt(prior[5]));
// 1/sigma2 ~ Gamma(shape prior[6], scale prior[7]).
//
// Sampler: log(alpha) from its normal full conditional, a joint random-walk
// Metropolis step for (beta, h) scored by qhfunc, then sigma2 from its
// inverse-gamma full conditional. Draw matrix columns: alpha, h, beta, sigma2
// (h before beta, the reverse of their order in init).
// Reference: Barrowman and Myers (2000), Can. J. Fish. Aquat. Sci. 57: 665-676.

#include "mode.h"
#include "qhstk.h"

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>

#include "adapt.h"
#include "args.h"
#include "chain.h"
#include "constants.h"
#include "marginal.h"
#include "priors.h"
#include "rpath.h"
#include "routines.h"
#include "srdata.h"
#include "srlinear.h"

// The prior table every entry of the model reads (qhstk.h).
const quelbrin::PriorRule kQhstkPrior[8] = {
    {"alpha_meanlog", quelbrin::PriorDomain::finite, "the mean of log alpha"},
    {"alpha_varlog", quelbrin::PriorDomain::positive, "the variance of log alpha"},
    {"h_shape1", quelbrin::PriorDomain::positive, "the first shape of h's beta prior"},
    {"h_shape2", quelbrin::PriorDomain::positive, "the second shape of h's beta prior"},
    {"beta_meanlog", quelbrin::PriorDomain::finite, "the mean of log beta"},
    {"beta_varlog", quelbrin::PriorDomain::positive, "the variance of log beta"},
    {"prec_shape", quelbrin::PriorDomain::precision_shape, "the shape of the gamma prior on 1/sigma2"},
    {"prec_scale", quelbrin::PriorDomain::positive, "the scale of the gamma prior on 1/sigma2"},
};

namespace {

// The ends and the width of the arc for one (beta, h), formed once per pass.
struct Arc {
  double beta, L, U, width;  // width = 4 h beta, the divisor of the arc
};

inline Arc make_arc(double beta, double h) {
  return Arc{beta, (1.0 - h) * beta, (1.0 + h) * beta, 4.0 * h * beta};
}

// log g(S) given log(S) and log(beta). Three tests, each later one
// overriding the earlier: for beta > 0 and h >= 0 exactly one holds, except
// at h = 0 and S = beta, where the first and the third give the same value.
// With h = 0 the middle test never holds, so there is no division by zero.
// With S, beta or h not a number no test holds and the value stays 1.
inline double qh_log_shape(double S, double log_S, const Arc& arc, double log_beta) {
  double res = 1.0;
  if (S <= arc.L) res = log_S;
  if (arc.L < S && S < arc.U) {
    double e = S - arc.L;
    res = std::log(S - (e * e) / arc.width);
  }
  if (S >= arc.U) res = log_beta;
  return res;
}

// log(alpha g(S)) given log(alpha beta). The product is formed before its
// logarithm, as the curve is defined, which is not bit for bit
// log(alpha) + log g(S).
inline double qh_log_curve(double S, const Arc& arc, double alpha, double log_alpha_beta) {
  double res = 1.0;
  if (S <= arc.L) res = std::log(S * alpha);
  if (arc.L < S && S < arc.U) {
    double e = S - arc.L;
    res = std::log(alpha * (S - (e * e) / arc.width));
  }
  if (S >= arc.U) res = log_alpha_beta;
  return res;
}

// The log posterior of (beta, h) given alpha and sigma2, up to a constant; n
// is the number of observations as a double (every i < n is used). Both
// prior densities are taken on their own scale and then logged: h outside
// [0, 1] scores -Inf, and a beta density that is infinite at h = 0 or h = 1
// (a shape below 1) scores +Inf.
double qh_log_post(const double* rec, const double* ssb, const double* prior, double beta,
                   double alpha, double h, double sigma2, double n) {
  double lp = std::log(sigma2 * kTwoPi) * (-0.5 * n);
  double half_precision = 1.0 / (2.0 * sigma2);
  Arc arc = make_arc(beta, h);
  double log_alpha_beta = std::log(alpha * beta);
  for (int i = 0; i < n; ++i) {
    double r = std::log(rec[i]) - qh_log_curve(ssb[i], arc, alpha, log_alpha_beta);
    lp = lp - (half_precision * r) * r;
  }
  lp = lp + std::log(Rf_dbeta(h, prior[2], prior[3], 0));
  lp = lp + std::log(Rf_dlnorm(beta, prior[4], std::sqrt(prior[5]), 0));
  return lp;
}

struct QuadHockey : quelbrin::SrData, quelbrin::StockOrder {
  static constexpr int dim = 2, ncol = 4;
  static const char* const names[dim];
  static const quelbrin::Bound bounds[dim];
  static const char* const banner;
  static const char* const accept_format;
  static const char* const start_hint[2];

  const double* log_rec;  // logs of the data, formed once per call
  const double* log_ssb;
  double alpha;  // drawn at the start of every iteration by gibbs()

  // Kept about the current (beta, h): the sum T of gibbs() and the two log
  // prior terms, which depend on (beta, h) alone; T is formed again only
  // after a proposal was accepted. score() leaves the half sums of squares of
  // both states for half_ss().
  double t_cur, pb_cur, pl_cur, pb_prop, pl_prop, ss_cur, ss_prop;
  bool t_stale;

  // This iteration's log(S_i alpha) on the rising limb of either state and
  // log(alpha g(S_i)) on the arc of each state, found through the stock
  // order.
  double* log_s_alpha;
  double* arc_cur;
  double* arc_prop;

  // log(alpha (S - (S - L)^2 / width)) for the observations on the arc,
  // L < S < U: a run of the sorted order.
  void arc_logs(const Arc& arc, double* out) const {
    int k0 = quelbrin::count_le(sorted, nsorted, arc.L);
    int k1 = quelbrin::count_lt(sorted, nsorted, arc.U);
    for (int k = k0; k < k1; ++k) {
      int i = order[k];
      double S = ssb[i];
      double e = S - arc.L;
      out[i] = std::log(alpha * (S - (e * e) / arc.width));
    }
  }

  // beta, a deviate for alpha's start, h, sigma2, each with sd 0.01. alpha's
  // start is never read (the first iteration draws alpha before any use), so
  // its deviate only advances the stream and init[0] has no effect.
  //
  // The attempt is drawn again as a whole until beta > 0 and sigma2 > 0. A
  // start outside these makes the first draw of alpha NaN, and then alpha,
  // sigma2 and every stored row stay NaN while every proposal is accepted.
  // The 0.01 noise is absolute, so an ordinary start sigma2 of 0.002 falls
  // below 0 about 4 times in 10. A start that passes at once consumes the
  // same four deviates as a single draw. h is not tested: a start outside
  // [0, 1] scores -Inf, so the first proposal inside is accepted.
  unsigned start_attempt(double* x, double* sigma2) {
    double beta = init[1] + Rf_rnorm(0.0, 0.01);
    (void) Rf_rnorm(0.0, 0.01);
    double h = init[2] + Rf_rnorm(0.0, 0.01);
    double s2 = init[3] + Rf_rnorm(0.0, 0.01);
    x[0] = beta;
    x[1] = h;
    *sigma2 = s2;
    unsigned failed = 0u;
    if (!(beta > 0.0)) failed |= 1u;
    if (!(s2 > 0.0)) failed |= 2u;
    return failed;
  }

  // log(alpha) from its normal full conditional given (beta, h) and sigma2:
  // the normal prior N(prior[0], prior[1]) updated by n residuals of known
  // variance sigma2 about log R_i - log g(S_i).
  void begin(const double* x) {
    pb_cur = std::log(Rf_dbeta(x[1], prior[2], prior[3], 0));
    pl_cur = std::log(Rf_dlnorm(x[0], prior[4], std::sqrt(prior[5]), 0));
    t_stale = true;
  }

  void gibbs(const double* x, double sigma2) {
    if (t_stale) {
      Arc arc = make_arc(x[0], x[1]);
      double log_beta = std::log(x[0]);
      double T = 0.0;
      for (int i = 0; i < n; ++i)
        T += log_rec[i] - qh_log_shape(ssb[i], log_ssb[i], arc, log_beta);
      t_cur = T;
      t_stale = false;
    }
    alpha = std::exp(quelbrin::draw_location(t_cur, n, sigma2, prior));
  }

  // qhfunc at (beta, h) and at (beta', h') with this iteration's alpha, in
  // one pass that also forms both half sums of squares (alpha is the same for
  // both states, so the residual pass after the decision is one of these
  // two). The two states are the two lanes of a Pair. The logarithms are
  // formed first, each once, for the observations that need them, found by
  // bisection in the sorted order: log(S alpha) below the larger lower end of
  // the arcs (shared by the states), the arc values of each state. The pass
  // in index order then chooses each value by lane-wise tests, with the three
  // branches of qh_log_curve (1 where no test holds).
  void score(const double* x, const double* xp, double sigma2, double* lp_cur,
             double* lp_prop) {
    using quelbrin::Pair;
    using quelbrin::select;
    double nd = (double) n;
    double lp0 = std::log(sigma2 * kTwoPi) * (-0.5 * nd);
    double half_precision = 1.0 / (2.0 * sigma2);
    Arc ac = make_arc(x[0], x[1]), ap = make_arc(xp[0], xp[1]);
    double lab_c = std::log(alpha * x[0]), lab_p = std::log(alpha * xp[0]);

    int nlow = quelbrin::count_le(sorted, nsorted, ac.L);
    int nlow_p = quelbrin::count_le(sorted, nsorted, ap.L);
    if (nlow_p > nlow) nlow = nlow_p;
    for (int k = 0; k < nlow; ++k) {
      int i = order[k];
      log_s_alpha[i] = std::log(ssb[i] * alpha);
    }
    arc_logs(ac, arc_cur);
    arc_logs(ap, arc_prop);

    Pair L2 = quelbrin::pair(ac.L, ap.L), U2 = quelbrin::pair(ac.U, ap.U);
    Pair lab = quelbrin::pair(lab_c, lab_p);
    Pair one = quelbrin::pair(1.0, 1.0), half = quelbrin::pair(0.5, 0.5);
    Pair hp = quelbrin::pair(half_precision, half_precision);
    Pair lp = quelbrin::pair(lp0, lp0), ss = quelbrin::pair(0.0, 0.0);
    for (int i = 0; i < n; ++i) {
      Pair S = quelbrin::pair(ssb[i], ssb[i]);
      Pair la = quelbrin::pair(log_s_alpha[i], log_s_alpha[i]);
      Pair arc = quelbrin::pair(arc_cur[i], arc_prop[i]);
      Pair f = select(S <= L2, la, one);
      f = select((L2 < S) & (S < U2), arc, f);
      f = select(S >= U2, lab, f);
      Pair r = quelbrin::pair(log_rec[i], log_rec[i]) - f;
      lp = lp - (hp * r) * r;
      ss = ss + (half * r) * r;
    }
    ss_cur = ss[0];
    ss_prop = ss[1];
    pb_prop = std::log(Rf_dbeta(xp[1], prior[2], prior[3], 0));
    pl_prop = std::log(Rf_dlnorm(xp[0], prior[4], std::sqrt(prior[5]), 0));
    *lp_cur = (lp[0] + pb_cur) + pl_cur;
    *lp_prop = (lp[1] + pb_prop) + pl_prop;
  }

  void accept() {
    ss_cur = ss_prop;
    pb_cur = pb_prop;
    pl_cur = pl_prop;
    t_stale = true;
  }

  double half_ss(const double*) const { return ss_cur; }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = alpha;
    out[row + (R_xlen_t) nrow] = x[1];
    out[row + 2 * (R_xlen_t) nrow] = x[0];
    out[row + 3 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const QuadHockey::names[] = {"beta", "h"};
const quelbrin::Bound QuadHockey::bounds[] = {{0.0, R_PosInf, false, true},
                                              {0.0, 1.0, true, true}};
const char* const QuadHockey::banner = nullptr;
const char* const QuadHockey::accept_format = "Acceptance probability for (beta,h) = %8.6f\n";
const char* const QuadHockey::start_hint[] = {
    "init[2], the centre of the starting beta, must be positive, or at most a few times 0.01 "
    "below 0 (its noise has sd 0.01)",
    "init[4], the centre of the starting sigma2, must be positive, or at most a few times 0.01 "
    "below 0 (its noise has sd 0.01)"};

template <class Policy>
SEXP qhstk_entry(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                 SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                 quelbrin::Report report) {
  quelbrin::SrArgs args = quelbrin::read_sr_args(entry, rec, ssb, prior, init, niter, burnin,
                                                 thin, nchains, propvar, 8, 4, 2);
  // The prior through the model's table, as every entry of the model checks
  // it: a negative variance or shape would run and return NaN draws. These
  // chains draw the precision from its gamma full conditional, so a zero
  // shape (the improper 1/x prior) still runs.
  quelbrin::check_priors(entry, args.data.prior, kQhstkPrior, true);
  QuadHockey m;
  static_cast<quelbrin::SrData&>(m) = args.data;
  static_cast<quelbrin::StockOrder&>(m) = quelbrin::order_stock(m.ssb, m.n);
  // Logs of the data once per call; the values are those the formula takes.
  m.log_rec = quelbrin::log_table(args.rec, m.n);
  m.log_ssb = quelbrin::log_table(m.ssb, m.n);
  m.log_s_alpha = quelbrin::scratch<double>(m.n);
  m.arc_cur = quelbrin::scratch<double>(m.n);
  m.arc_prop = quelbrin::scratch<double>(m.n);
  m.alpha = 0.0;
  m.t_cur = m.pb_cur = m.pl_cur = m.pb_prop = m.pl_prop = m.ss_cur = m.ss_prop = 0.0;
  m.t_stale = true;
  return quelbrin::sample_chains<QuadHockey, Policy>(entry, m, args.rc, args.propvar, report);
}

// The adaptive chain's quadratic hockey stick: (beta, h) moves on (log beta,
// logit h) and log(alpha) is integrated out of the step. With y_i = log R_i
// - log g(S_i) the residuals are y_i - log(alpha); a pass forms the count,
// mean and centred sum of squares of the y_i. In the stock order the
// observations with S <= L are a prefix, whose y_i = log R_i - log S_i do not
// depend on (beta, h), those with S >= U a suffix, whose y_i = log R_i -
// log(beta) are a shift of log R_i, and those on the arc, L < S < U, the run
// between: the two limbs' statistics are look-ups in tables formed once per
// call, and a pass takes a logarithm only for the observations on the arc.
struct QuadHockeyAdapt : quelbrin::SrData {
  static constexpr int dim = 2;
  static const char* const names[dim];
  int ncol = 4;
  quelbrin::Scale scale[dim] = {quelbrin::positive_scale(), quelbrin::interval_scale(0.0, 1.0)};

  quelbrin::SortedSeries series;
  quelbrin::BetaPrior h_lp;        // log prior of h
  quelbrin::LogNormalPrior beta_lp;  // log prior of beta, given log beta
  quelbrin::SharedMarginal marginal;  // the likelihood with the location integrated out
  quelbrin::LocationStats stats[2];
  double log_alpha;  // drawn after every step

  // A pass reads only the arc, but the arc may hold every observation.
  int work() const { return n; }

  double prepare(const double* x, int slot) {
    Arc arc = make_arc(x[0], x[1]);
    double log_beta = std::log(x[0]);
    const quelbrin::StockOrder& o = series.order;
    // The tests of qh_log_shape on sorted values: S <= L below, S >= U
    // above, the later test winning where both hold (L = U when h beta is
    // below rounding), and the arc strictly between.
    int k_lo = quelbrin::count_le(o.sorted, o.nsorted, arc.L);
    int k_hi = quelbrin::count_lt(o.sorted, o.nsorted, arc.U);
    quelbrin::ShiftedSums mid;
    for (int k = k_lo; k < k_hi; ++k) {
      double S = o.sorted[k], e = S - arc.L;
      mid.add(series.log_rec[k] - std::log(S - (e * e) / arc.width));
    }
    quelbrin::LocationStats hi = series.above.suffix(k_hi);
    hi.mean -= log_beta;
    stats[slot] = quelbrin::pooled(
        quelbrin::pooled(series.below.prefix(std::min(k_lo, k_hi)), mid.stats()), hi);
    return h_lp(x[1]) + beta_lp(log_beta);
  }

  double loglik(int slot, double sigma2) const {
    return marginal(stats[slot], sigma2);
  }

  void accept() { stats[0] = stats[1]; }

  double conditional(double sigma2) {
    log_alpha = marginal.location().draw(stats[0], sigma2);
    return quelbrin::NormalLocation::half_ss(stats[0], log_alpha);
  }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = std::exp(log_alpha);
    out[row + (R_xlen_t) nrow] = x[1];
    out[row + 2 * (R_xlen_t) nrow] = x[0];
    out[row + 3 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const QuadHockeyAdapt::names[] = {"beta", "h"};

void check_qhstk_prior(const char* entry, const double* prior) {
  quelbrin::check_priors(entry, prior, kQhstkPrior);
}

QuadHockeyAdapt qhstk_adapt_model(const char* entry, SEXP rec, SEXP ssb, SEXP prior) {
  QuadHockeyAdapt m;
  static_cast<quelbrin::SrData&>(m) = quelbrin::read_sr_adapt_data(entry, rec, ssb, prior, 8);
  check_qhstk_prior(entry, m.prior);
  m.series = quelbrin::sort_series(REAL(rec), m.ssb, m.n);
  // qhfunc's prior terms on the log scale: a beta density with a shape below
  // 1 can overflow next to 0 or 1, where the logit puts h far out in its
  // tails, but its logarithm cannot.
  m.h_lp = quelbrin::beta_prior(m.prior[2], m.prior[3]);
  m.beta_lp = quelbrin::lognormal_prior(m.prior[4], m.prior[5]);
  m.marginal = quelbrin::SharedMarginal(quelbrin::NormalLocation{m.prior}, m.n);
  m.stats[0] = m.stats[1] = quelbrin::LocationStats{0.0, 0.0, 0.0};
  m.log_alpha = 0.0;
  return m;
}

}  // namespace

extern "C" double qhf0(double S, double beta, double h) {
  return qh_log_shape(S, std::log(S), make_arc(beta, h), std::log(beta));
}

extern "C" double qhsr(double S, double beta, double alpha, double h) {
  return qh_log_curve(S, make_arc(beta, h), alpha, std::log(alpha * beta));
}

extern "C" double qhfunc(const double* rec, const double* ssb, const double* prior, double beta,
                         double alpha, double h, double sigma2, double n) {
  return qh_log_post(rec, ssb, prior, beta, alpha, h, sigma2, n);
}

extern "C" SEXP qhstkBayes(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter, SEXP burnin,
                           SEXP thin, SEXP nchains, SEXP propvar) {
  return qhstk_entry<quelbrin::Classic>("qhstkBayes", rec, ssb, prior, init, niter, burnin, thin,
                                        nchains, propvar, quelbrin::kConsoleReport);
}

extern "C" SEXP qhstkBayesExact(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar) {
  return qhstk_entry<quelbrin::Exact>("qhstkBayesExact", rec, ssb, prior, init, niter, burnin,
                                      thin, nchains, propvar, quelbrin::kConsoleReport);
}

// The R layer's variants: the same chains, with the acceptance rates returned
// as the attribute "acceptance" and the console lines printed only when `echo`
// is TRUE.
extern "C" SEXP qhstkBayes_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                 SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar, SEXP echo) {
  const char* entry = "qhstkBayes";
  check_qhstk_prior(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 8, 4));
  return qhstk_entry<quelbrin::Classic>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                        nchains, propvar,
                                        quelbrin::stats_report(entry, echo));
}

extern "C" SEXP qhstkBayesExact_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                      SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                                      SEXP echo) {
  const char* entry = "qhstkBayesExact";
  check_qhstk_prior(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 8, 4));
  return qhstk_entry<quelbrin::Exact>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                      nchains, propvar,
                                      quelbrin::stats_report(entry, echo));
}

// R paths, vectorised with recycling. Note the places of alpha and h.
extern "C" SEXP r_qhf0(SEXP S, SEXP beta, SEXP h) {
  return quelbrin::map_recycled<3>("qhf0", {S, beta, h},
                                   [](const double* v) { return qhf0(v[0], v[1], v[2]); });
}

extern "C" SEXP r_qhsr(SEXP S, SEXP beta, SEXP alpha, SEXP h) {
  return quelbrin::map_recycled<4>("qhsr", {S, beta, alpha, h}, [](const double* v) {
    return qhsr(v[0], v[1], v[2], v[3]);
  });
}

// qhfunc over (beta, alpha, h, sigma2), with n the length of rec.
extern "C" SEXP r_qhfunc(SEXP rec, SEXP ssb, SEXP prior, SEXP beta, SEXP alpha, SEXP h,
                         SEXP sigma2) {
  const char* fn = "qhfunc";
  const double* rec_ = quelbrin::shim_real(fn, rec, "rec", 0);
  R_xlen_t n = Rf_xlength(rec);
  const double* ssb_ = quelbrin::shim_real(fn, ssb, "ssb", n);
  const double* prior_ = quelbrin::shim_real(fn, prior, "prior", 6);
  return quelbrin::map_recycled<4>(fn, {beta, alpha, h, sigma2}, [&](const double* v) {
    return qhfunc(rec_, ssb_, prior_, v[0], v[1], v[2], v[3], (double) n);
  });
}

// The adaptive chain (adapt.h) and its log target.
extern "C" SEXP qhstkAdapt(SEXP rec, SEXP ssb, SEXP prior, SEXP state, SEXP control) {
  const char* entry = "qhstkAdapt";
  QuadHockeyAdapt m = qhstk_adapt_model(entry, rec, ssb, prior);
  quelbrin::AdaptState s = quelbrin::read_state(entry, state, m.dim, m.scale, m.names);
  quelbrin::AdaptControls c = quelbrin::read_adapt_controls(entry, control);
  return quelbrin::run_adaptive(m, s, c);
}

extern "C" SEXP qhstkAdaptLp(SEXP rec, SEXP ssb, SEXP prior, SEXP theta, SEXP sigma2) {
  const char* entry = "qhstkAdaptLp";
  QuadHockeyAdapt m = qhstk_adapt_model(entry, rec, ssb, prior);
  int npoint = quelbrin::read_points(entry, theta, sigma2, m.dim);
  return quelbrin::adaptive_lp(m, theta, sigma2, npoint);
}

// The mode of the adaptive target over (theta, log sigma2) and the Hessian
// there, for normal_approx() (mode.h).
extern "C" SEXP qhstkAdaptMode(SEXP rec, SEXP ssb, SEXP prior, SEXP par) {
  const char* entry = "qhstkAdaptMode";
  QuadHockeyAdapt m = qhstk_adapt_model(entry, rec, ssb, prior);
  return quelbrin::adaptive_mode(entry, m, par);
}

// The curve's linear-part model (srlinear.h): AR(1) residuals and
// covariates on the log scale, with the location and effects integrated out.
namespace {

using quelbrin::Scale;

// The quadratic hockey stick: log g = qhf0(S, beta, h); theta = (beta, h),
// h ~ Beta(prior[2], prior[3]) on [0, 1], beta lognormal(prior[4], prior[5]).
struct QhstkCurve {
  static constexpr int nprior = 8;
  static constexpr int dim = 2, ncol = 3;
  static constexpr bool location = true;
  static constexpr const char* names[dim] = {"beta", "h"};
  Scale scale[dim] = {quelbrin::positive_scale(), quelbrin::interval_scale(0.0, 1.0)};
  quelbrin::BetaPrior h_lp;
  quelbrin::LogNormalPrior beta_lp;
  void setup(const char* entry, const double* prior, SEXP) {
    quelbrin::check_priors(entry, prior, kQhstkPrior);
    h_lp = quelbrin::beta_prior(prior[2], prior[3]);
    beta_lp = quelbrin::lognormal_prior(prior[4], prior[5]);
  }
  double log_prior(const double* x) const { return beta_lp(std::log(x[0])) + h_lp(x[1]); }
  void begin(const double*) {}
  double log_shape(double S, double, const double* x) const { return qhf0(S, x[0], x[1]); }
  void store(double* out, int row, R_xlen_t nrow, const double* x, double l) const {
    out[row] = std::exp(l);
    out[row + nrow] = x[0];
    out[row + 2 * nrow] = x[1];
  }
};

}  // namespace

QUELBRIN_SR_LINEAR_ENTRIES(QhstkCurve, qhstkArxAdapt, qhstkArxAdaptLp, qhstkArxAdaptMode)

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(qhstk,
                  QUELBRIN_CALL(qhstkBayes),
                  QUELBRIN_CALL(qhstkBayesExact),
                  QUELBRIN_CALL(qhstkBayes_stats),
                  QUELBRIN_CALL(qhstkBayesExact_stats),
                  QUELBRIN_CALL(qhstkAdapt),
                  QUELBRIN_CALL(qhstkAdaptLp),
                  QUELBRIN_CALL(qhstkAdaptMode),
                  QUELBRIN_CALL(qhstkArxAdapt),
                  QUELBRIN_CALL(qhstkArxAdaptLp),
                  QUELBRIN_CALL(qhstkArxAdaptMode),
                  QUELBRIN_CALL(r_qhf0),
                  QUELBRIN_CALL(r_qhsr),
                  QUELBRIN_CALL(r_qhfunc))
