// Segmented-regression stock-recruitment curve: a hockey stick with a sharp
// corner.
//
//   R = alpha min(S, beta)
//
// alpha > 0 is the slope of the rising limb (recruits per unit of spawning
// stock below the breakpoint), beta > 0 the breakpoint, above which
// recruitment stays at alpha beta. Errors are normal on the log scale:
// log R_i = log(alpha) + log(min(S_i, beta)) + e_i, e_i ~ N(0, sigma2).
//
// Priors: log(alpha) ~ N(prior[0], prior[1]) (mean, variance);
// beta ~ lognormal(prior[2], sqrt(prior[3])); 1/sigma2 ~ Gamma(shape prior[4],
// scale prior[5]).
//
// Sampler: log(alpha) from its normal full conditional, a random-walk
// Metropolis step for beta scored by sgfunc, then sigma2 from its inverse-gamma
// full conditional. Draw matrix columns: alpha, beta, sigma2.
// Reference: Barrowman and Myers (2000), Can. J. Fish. Aquat. Sci. 57: 665-676.

#include "mode.h"
#include "segreg.h"

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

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

// The prior table every entry of the model reads (segreg.h).
const quelbrin::PriorRule kSegregPrior[6] = {
    {"alpha_meanlog", quelbrin::PriorDomain::finite, "the mean of log alpha"},
    {"alpha_varlog", quelbrin::PriorDomain::positive, "the variance of log alpha"},
    {"beta_meanlog", quelbrin::PriorDomain::finite, "the mean of log beta"},
    {"beta_varlog", quelbrin::PriorDomain::positive, "the variance of log beta"},
    {"prec_shape", quelbrin::PriorDomain::precision_shape, "the shape of the gamma prior on 1/sigma2"},
    {"prec_scale", quelbrin::PriorDomain::positive, "the scale of the gamma prior on 1/sigma2"},
};

namespace {

// log(min(S, beta)) given log(S) and log(beta), which a pass over the data
// forms once. Two tests, the later overriding the earlier; at S = beta only
// the second holds. With S or beta not a number neither holds and the value
// stays 1.
inline double sg_log_shape(double S, double log_S, double beta, double log_beta) {
  double res = 1.0;
  if (beta > S) res = log_S;
  if (S >= beta) res = log_beta;
  return res;
}

// log(alpha min(S, beta)) given log(beta alpha). On the rising limb the
// product S alpha is formed before its logarithm, as the curve is defined,
// which is not bit for bit log(S) + log(alpha).
inline double sg_log_curve(double S, double beta, double alpha, double log_beta_alpha) {
  double res = 1.0;
  if (beta > S) res = std::log(S * alpha);
  if (S >= beta) res = log_beta_alpha;
  return res;
}

// The log posterior of beta given alpha and sigma2, up to a constant; n is
// the number of observations as a double (every i < n is used).
double sg_log_post(const double* rec, const double* ssb, const double* prior, double beta,
                   double alpha, double sigma2, double n) {
  double lp = std::log(sigma2 * kTwoPi) * (-0.5 * n);
  double half_precision = 1.0 / (2.0 * sigma2);
  double log_beta_alpha = std::log(beta * alpha);
  for (int i = 0; i < n; ++i) {
    double r = std::log(rec[i]) - sg_log_curve(ssb[i], beta, alpha, log_beta_alpha);
    lp = lp - (half_precision * r) * r;
  }
  // The lognormal prior of beta, asked of R on the log scale directly.
  lp = lp + Rf_dlnorm(beta, prior[2], std::sqrt(prior[3]), 1);
  return lp;
}

struct Segreg : quelbrin::SrData, quelbrin::StockOrder {
  static constexpr int dim = 1, ncol = 3;
  static const char* const names[dim];
  static const quelbrin::Bound bounds[dim];
  static const char* const banner;
  static const char* const accept_format;
  static const char* const start_hint[2];

  const double* log_rec;  // logs of the data, formed once per call
  const double* log_ssb;
  double alpha;  // drawn at the start of every iteration by gibbs()

  // Kept about the current beta: the sum T of gibbs() and the log prior,
  // which depend on beta alone; T is formed again only after beta moved.
  // score() leaves the half sums of squares of both states for half_ss().
  double t_cur, prior_cur, prior_prop, ss_cur, ss_prop;
  bool t_stale;

  // log(S_i alpha) of this iteration for the observations on the rising
  // limb of either state, found through the stock order.
  double* log_s_alpha;

  // beta, then a deviate for alpha's start, then sigma2. alpha's start is
  // never read (the first iteration draws alpha before any use), so its
  // deviate only advances the stream and init[0] has no effect.
  unsigned start_attempt(double* x, double* sigma2) {
    double beta = init[1] + Rf_rnorm(0.0, 0.01);
    (void) Rf_rnorm(0.0, 0.01);
    double s2 = init[2] + Rf_rnorm(0.0, 0.01);
    x[0] = beta;
    *sigma2 = s2;
    unsigned failed = 0u;
    if (!(beta > 0.0)) failed |= 1u;
    if (!(s2 > 0.0)) failed |= 2u;
    return failed;
  }

  // log(alpha) from its normal full conditional given beta and sigma2: the
  // normal prior N(prior[0], prior[1]) updated by n residuals of known
  // variance sigma2 about log R_i - log(min(S_i, beta)).
  void begin(const double* x) {
    prior_cur = Rf_dlnorm(x[0], prior[2], std::sqrt(prior[3]), 1);
    t_stale = true;
  }

  void gibbs(const double* x, double sigma2) {
    if (t_stale) {
      double beta = x[0], log_beta = std::log(beta);
      double T = 0.0;
      for (int i = 0; i < n; ++i)
        T += log_rec[i] - sg_log_shape(ssb[i], log_ssb[i], beta, log_beta);
      t_cur = T;
      t_stale = false;
    }
    alpha = std::exp(quelbrin::draw_location(t_cur, n, sigma2, prior));
  }

  // sgfunc at beta and at beta' with this iteration's alpha, in one pass
  // that also forms both half sums of squares (alpha is the same for both
  // states, so the residual pass after the decision is one of these two).
  // The two states are the two lanes of a Pair. On the rising limb both take
  // the same log(S alpha): it is formed once, for the observations with S
  // below the larger breakpoint, found by bisection in the sorted order. The
  // pass in index order then chooses each value by lane-wise tests, with the
  // branches of sg_log_curve (1 where S is not a number).
  void score(const double* x, const double* xp, double sigma2, double* lp_cur,
             double* lp_prop) {
    using quelbrin::Pair;
    using quelbrin::PairMask;
    double bc = x[0], bp = xp[0];
    double nd = (double) n;
    double lp0 = std::log(sigma2 * kTwoPi) * (-0.5 * nd);
    double half_precision = 1.0 / (2.0 * sigma2);
    double lba_c = std::log(bc * alpha), lba_p = std::log(bp * alpha);

    int nlow = quelbrin::count_lt(sorted, nsorted, bc > bp ? bc : bp);
    for (int k = 0; k < nlow; ++k) {
      int i = order[k];
      log_s_alpha[i] = std::log(ssb[i] * alpha);
    }

    Pair b2 = quelbrin::pair(bc, bp), lba = quelbrin::pair(lba_c, lba_p);
    Pair one = quelbrin::pair(1.0, 1.0), half = quelbrin::pair(0.5, 0.5);
    Pair hp = quelbrin::pair(half_precision, half_precision);
    Pair lp = quelbrin::pair(lp0, lp0), ss = quelbrin::pair(0.0, 0.0);
    for (int i = 0; i < n; ++i) {
      Pair S = quelbrin::pair(ssb[i], ssb[i]);
      Pair la = quelbrin::pair(log_s_alpha[i], log_s_alpha[i]);
      Pair f = quelbrin::select(S >= b2, lba, quelbrin::select(b2 > S, la, one));
      Pair r = quelbrin::pair(log_rec[i], log_rec[i]) - f;
      lp = lp - (hp * r) * r;
      ss = ss + (half * r) * r;
    }
    ss_cur = ss[0];
    ss_prop = ss[1];
    prior_prop = Rf_dlnorm(bp, prior[2], std::sqrt(prior[3]), 1);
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
    out[row] = alpha;
    out[row + (R_xlen_t) nrow] = x[0];
    out[row + 2 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const Segreg::names[] = {"beta"};
const quelbrin::Bound Segreg::bounds[] = {{0.0, R_PosInf, false, true}};
const char* const Segreg::banner = nullptr;
const char* const Segreg::accept_format = "Acceptance probability for (beta) = %8.6f\n";
const char* const Segreg::start_hint[] = {
    "init[2], the centre of the starting beta, must be positive, or at most a few times 0.01 "
    "below 0 (its noise has sd 0.01)",
    "init[3], the centre of the starting sigma2, must be positive, or at most a few times 0.01 "
    "below 0 (its noise has sd 0.01)"};

template <class Policy>
SEXP segreg_entry(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                  SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                  quelbrin::Report report) {
  quelbrin::SrArgs args = quelbrin::read_sr_args(entry, rec, ssb, prior, init, niter, burnin,
                                                 thin, nchains, propvar, 6, 3, 1);
  // The prior through the model's table, as every entry of the model checks
  // it: a negative variance or shape would run and return NaN draws. These
  // chains draw the precision from its gamma full conditional, so a zero
  // shape (the improper 1/x prior) still runs.
  quelbrin::check_priors(entry, args.data.prior, kSegregPrior, true);
  Segreg m;
  static_cast<quelbrin::SrData&>(m) = args.data;
  static_cast<quelbrin::StockOrder&>(m) = quelbrin::order_stock(m.ssb, m.n);
  // Logs of the data once per call; the values are those the formula takes.
  m.log_rec = quelbrin::log_table(args.rec, m.n);
  m.log_ssb = quelbrin::log_table(m.ssb, m.n);
  m.log_s_alpha = quelbrin::scratch<double>(m.n);
  m.alpha = 0.0;
  m.t_cur = m.prior_cur = m.prior_prop = m.ss_cur = m.ss_prop = 0.0;
  m.t_stale = true;
  return quelbrin::sample_chains<Segreg, Policy>(entry, m, args.rc, args.propvar, report);
}

// The adaptive chain's segmented regression: beta moves on log beta and
// log(alpha) is integrated out of the step. With y_i = log R_i -
// log(min(S_i, beta)) the residuals are y_i - log(alpha); a pass forms the
// count, mean and centred sum of squares of the y_i. In the stock order the
// observations with S < beta are a prefix, whose y_i = log R_i - log S_i do
// not depend on beta, and those with S >= beta the suffix, whose y_i =
// log R_i - log(beta) are a shift of log R_i: both groups' statistics are
// look-ups in tables formed once per call, and a pass costs a bisection.
struct SegregAdapt : quelbrin::SrData {
  static constexpr int dim = 1;
  static const char* const names[dim];
  int ncol = 3;
  quelbrin::Scale scale[dim] = {quelbrin::positive_scale()};

  quelbrin::SortedSeries series;
  quelbrin::LogNormalPrior beta_lp;  // log prior of beta, given log beta
  quelbrin::SharedMarginal marginal;  // the likelihood with the location integrated out
  quelbrin::LocationStats stats[2];
  double log_alpha;  // drawn after every step

  int work() const { return 1; }

  double prepare(const double* x, int slot) {
    double beta = x[0], log_beta = std::log(beta);
    const quelbrin::StockOrder& o = series.order;
    int k = quelbrin::count_lt(o.sorted, o.nsorted, beta);
    quelbrin::LocationStats hi = series.above.suffix(k);
    hi.mean -= log_beta;
    stats[slot] = quelbrin::pooled(series.below.prefix(k), hi);
    return beta_lp(log_beta);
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
    out[row + (R_xlen_t) nrow] = x[0];
    out[row + 2 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const SegregAdapt::names[] = {"beta"};

void check_segreg_prior(const char* entry, const double* prior) {
  quelbrin::check_priors(entry, prior, kSegregPrior);
}

SegregAdapt segreg_adapt_model(const char* entry, SEXP rec, SEXP ssb, SEXP prior) {
  SegregAdapt m;
  static_cast<quelbrin::SrData&>(m) = quelbrin::read_sr_adapt_data(entry, rec, ssb, prior, 6);
  check_segreg_prior(entry, m.prior);
  m.series = quelbrin::sort_series(REAL(rec), m.ssb, m.n);
  m.beta_lp = quelbrin::lognormal_prior(m.prior[2], m.prior[3]);
  m.marginal = quelbrin::SharedMarginal(quelbrin::NormalLocation{m.prior}, m.n);
  m.stats[0] = m.stats[1] = quelbrin::LocationStats{0.0, 0.0, 0.0};
  m.log_alpha = 0.0;
  return m;
}

}  // namespace

extern "C" double sgf0(double S, double beta) {
  return sg_log_shape(S, std::log(S), beta, std::log(beta));
}

extern "C" double sgsr(double S, double beta, double alpha) {
  return sg_log_curve(S, beta, alpha, std::log(beta * alpha));
}

extern "C" double sgfunc(const double* rec, const double* ssb, const double* prior, double beta,
                         double alpha, double sigma2, double n) {
  return sg_log_post(rec, ssb, prior, beta, alpha, sigma2, n);
}

extern "C" SEXP segregBayes(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter, SEXP burnin,
                            SEXP thin, SEXP nchains, SEXP propvar) {
  return segreg_entry<quelbrin::Classic>("segregBayes", rec, ssb, prior, init, niter, burnin,
                                         thin, nchains, propvar, quelbrin::kConsoleReport);
}

extern "C" SEXP segregBayesExact(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                 SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar) {
  return segreg_entry<quelbrin::Exact>("segregBayesExact", rec, ssb, prior, init, niter, burnin,
                                       thin, nchains, propvar, quelbrin::kConsoleReport);
}

// The R layer's variants: the same chains, with the acceptance rates returned
// as the attribute "acceptance" and the console lines printed only when `echo`
// is TRUE.
extern "C" SEXP segregBayes_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                  SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar, SEXP echo) {
  const char* entry = "segregBayes";
  check_segreg_prior(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 6, 3));
  return segreg_entry<quelbrin::Classic>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                         nchains, propvar,
                                         quelbrin::stats_report(entry, echo));
}

extern "C" SEXP segregBayesExact_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                       SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                                       SEXP echo) {
  const char* entry = "segregBayesExact";
  check_segreg_prior(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 6, 3));
  return segreg_entry<quelbrin::Exact>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                       nchains, propvar,
                                       quelbrin::stats_report(entry, echo));
}

// R paths, vectorised with recycling.
extern "C" SEXP r_sgf0(SEXP S, SEXP beta) {
  return quelbrin::map_recycled<2>("sgf0", {S, beta},
                                   [](const double* v) { return sgf0(v[0], v[1]); });
}

extern "C" SEXP r_sgsr(SEXP S, SEXP beta, SEXP alpha) {
  return quelbrin::map_recycled<3>("sgsr", {S, beta, alpha},
                                   [](const double* v) { return sgsr(v[0], v[1], v[2]); });
}

// sgfunc over (beta, alpha, sigma2), with n the length of rec.
extern "C" SEXP r_sgfunc(SEXP rec, SEXP ssb, SEXP prior, SEXP beta, SEXP alpha, SEXP sigma2) {
  const char* fn = "sgfunc";
  const double* rec_ = quelbrin::shim_real(fn, rec, "rec", 0);
  R_xlen_t n = Rf_xlength(rec);
  const double* ssb_ = quelbrin::shim_real(fn, ssb, "ssb", n);
  const double* prior_ = quelbrin::shim_real(fn, prior, "prior", 4);
  return quelbrin::map_recycled<3>(fn, {beta, alpha, sigma2}, [&](const double* v) {
    return sgfunc(rec_, ssb_, prior_, v[0], v[1], v[2], (double) n);
  });
}

// The adaptive chain (adapt.h) and its log target.
extern "C" SEXP segregAdapt(SEXP rec, SEXP ssb, SEXP prior, SEXP state, SEXP control) {
  const char* entry = "segregAdapt";
  SegregAdapt m = segreg_adapt_model(entry, rec, ssb, prior);
  quelbrin::AdaptState s = quelbrin::read_state(entry, state, m.dim, m.scale, m.names);
  quelbrin::AdaptControls c = quelbrin::read_adapt_controls(entry, control);
  return quelbrin::run_adaptive(m, s, c);
}

extern "C" SEXP segregAdaptLp(SEXP rec, SEXP ssb, SEXP prior, SEXP theta, SEXP sigma2) {
  const char* entry = "segregAdaptLp";
  SegregAdapt m = segreg_adapt_model(entry, rec, ssb, prior);
  int npoint = quelbrin::read_points(entry, theta, sigma2, m.dim);
  return quelbrin::adaptive_lp(m, theta, sigma2, npoint);
}

// The mode of the adaptive target over (theta, log sigma2) and the Hessian
// there, for normal_approx() (mode.h).
extern "C" SEXP segregAdaptMode(SEXP rec, SEXP ssb, SEXP prior, SEXP par) {
  const char* entry = "segregAdaptMode";
  SegregAdapt m = segreg_adapt_model(entry, rec, ssb, prior);
  return quelbrin::adaptive_mode(entry, m, par);
}

// The curve's linear-part model (srlinear.h): AR(1) residuals and
// covariates on the log scale, with the location and effects integrated out.
namespace {

using quelbrin::Scale;

// alpha min(S, beta): log g = log min(S, beta); beta lognormal.
struct SegregCurve {
  static constexpr int nprior = 6;
  static constexpr int dim = 1, ncol = 2;
  static constexpr bool location = true;
  static constexpr const char* names[dim] = {"beta"};
  Scale scale[dim] = {quelbrin::positive_scale()};
  quelbrin::LogNormalPrior beta_lp;
  double log_beta;
  void setup(const char* entry, const double* prior, SEXP) {
    quelbrin::check_priors(entry, prior, kSegregPrior);
    beta_lp = quelbrin::lognormal_prior(prior[2], prior[3]);
    log_beta = 0.0;
  }
  double log_prior(const double* x) const { return beta_lp(std::log(x[0])); }
  void begin(const double* x) { log_beta = std::log(x[0]); }
  double log_shape(double S, double log_S, const double* x) const {
    return S < x[0] ? log_S : log_beta;
  }
  void store(double* out, int row, R_xlen_t nrow, const double* x, double l) const {
    out[row] = std::exp(l);
    out[row + nrow] = x[0];
  }
};

}  // namespace

QUELBRIN_SR_LINEAR_ENTRIES(SegregCurve, segregArxAdapt, segregArxAdaptLp, segregArxAdaptMode)

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(segreg,
                  QUELBRIN_CALL(segregBayes),
                  QUELBRIN_CALL(segregBayesExact),
                  QUELBRIN_CALL(segregBayes_stats),
                  QUELBRIN_CALL(segregBayesExact_stats),
                  QUELBRIN_CALL(segregAdapt),
                  QUELBRIN_CALL(segregAdaptLp),
                  QUELBRIN_CALL(segregAdaptMode),
                  QUELBRIN_CALL(segregArxAdapt),
                  QUELBRIN_CALL(segregArxAdaptLp),
                  QUELBRIN_CALL(segregArxAdaptMode),
                  QUELBRIN_CALL(r_sgf0),
                  QUELBRIN_CALL(r_sgsr),
                  QUELBRIN_CALL(r_sgfunc))
