// Ricker stock-recruitment curve.
//
//   R = alpha S exp(-beta S)
//
// alpha > 0 is the productivity (recruits per unit of spawning stock at low
// stock), beta > 0 the density dependence: recruitment peaks at S = 1/beta.
// Errors are normal on the log scale, with a = log(alpha):
// log R_i = a + log S_i - beta S_i + e_i, e_i ~ N(0, sigma2).
//
// Priors: a ~ N(prior[0], prior[1]) (mean, variance); beta ~ Uniform on the
// closed interval [prior[2], prior[3]]; 1/sigma2 ~ Gamma(shape prior[4],
// scale prior[5]).
//
// Sampler: a from its normal full conditional, a random-walk Metropolis step
// for beta scored by rifunc, then sigma2 from its inverse-gamma full
// conditional. Draw matrix columns: alpha = exp(a), beta, sigma2.
// Reference: Ricker (1954), J. Fish. Res. Board Can. 11: 559-623.

#include "mode.h"
#include "ricker.h"

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <climits>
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

// The prior table every entry of the model reads (ricker.h).
const quelbrin::PriorRule kRickerPrior[6] = {
    {"alpha_meanlog", quelbrin::PriorDomain::finite, "the mean of log alpha"},
    {"alpha_varlog", quelbrin::PriorDomain::positive, "the variance of log alpha"},
    {"beta_min", quelbrin::PriorDomain::finite, "the lower bound of beta's uniform prior"},
    {"beta_max", quelbrin::PriorDomain::finite, "the upper bound of beta's uniform prior"},
    {"prec_shape", quelbrin::PriorDomain::precision_shape, "the shape of the gamma prior on 1/sigma2"},
    {"prec_scale", quelbrin::PriorDomain::positive, "the scale of the gamma prior on 1/sigma2"},
};

void check_ricker_prior(const char* entry, const double* prior, bool nonnegative_lower,
                        bool conditional_precision) {
  quelbrin::check_priors(entry, prior, kRickerPrior, conditional_precision);
  if (!nonnegative_lower) {
    if (!(prior[2] < prior[3]))
      quelbrin::arg_error(entry,
                          "the bounds of beta's uniform prior, `prior[3]` and `prior[4]`, must "
                          "satisfy prior[3] < prior[4], not %g and %g",
                          prior[2], prior[3]);
    return;
  }
  if (!(prior[2] >= 0.0 && prior[2] < prior[3]))
    quelbrin::arg_error(entry,
                        "the bounds of beta's uniform prior, `prior[3]` and `prior[4]`, must "
                        "satisfy 0 <= prior[3] < prior[4], not %g and %g",
                        prior[2], prior[3]);
}

namespace {

// The log posterior of beta given a and sigma2, up to a constant. The
// uniform prior density is taken on its own scale and then logged, so a beta
// outside [prior[2], prior[3]] scores -Inf.
double ri_log_post(const double* rec, const double* ssb, double a, double beta, double sigma2,
                   const double* prior, int n) {
  double lp = (-0.5 * n) * std::log(sigma2 * kTwoPi);
  double half_precision = 1.0 / (2.0 * sigma2);
  for (int i = 0; i < n; ++i) {
    double r = ((std::log(rec[i]) - std::log(ssb[i])) - a) + beta * ssb[i];
    lp = lp - r * (r * half_precision);
  }
  lp = lp + std::log(Rf_dunif(beta, prior[2], prior[3], 0));
  return lp;
}

struct Ricker : quelbrin::SrData {
  static constexpr int dim = 1, ncol = 3;
  static const char* const names[dim];
  static const quelbrin::Bound bounds[dim];
  static const char* const banner;
  static const char* const accept_format;
  static const char* const start_hint[2];

  const double* log_ratio;  // log(rec) - log(ssb), formed once per call
  double a;  // log(alpha), drawn at the start of every iteration by gibbs()

  // Kept about the current beta: the sum S1 of gibbs() and the log prior,
  // which depend on beta alone; S1 is formed again only after beta moved.
  // score() leaves the half sums of squares of both states for half_ss().
  double s1_cur, prior_cur, prior_prop, ss_cur, ss_prop;
  bool s1_stale;

  // A discarded normal, then beta, then sigma2. The first deviate would
  // perturb log(alpha)'s start, which the first iteration replaces before any
  // use, so init[0] has no effect; it is drawn all the same. beta's step is
  // uniform on (0, 0.5), so a start exists only for init[1] > -0.5.
  unsigned start_attempt(double* x, double* sigma2) {
    (void) Rf_rnorm(0.0, 0.01);
    double beta = init[1] + Rf_runif(0.0, 0.5);
    double s2 = init[2] + Rf_rnorm(0.0, 0.01);
    x[0] = beta;
    *sigma2 = s2;
    unsigned failed = 0u;
    if (!(beta > 0.0)) failed |= 1u;
    if (!(s2 > 0.0)) failed |= 2u;
    return failed;
  }

  // a from its normal full conditional given beta and sigma2: the normal
  // prior N(prior[0], prior[1]) updated by n residuals of known variance
  // sigma2 about log R_i - log S_i + beta S_i.
  void begin(const double* x) {
    prior_cur = std::log(Rf_dunif(x[0], prior[2], prior[3], 0));
    s1_stale = true;
  }

  void gibbs(const double* x, double sigma2) {
    if (s1_stale) {
      double beta = x[0];
      double S1 = 0.0;
      for (int i = 0; i < n; ++i) S1 += log_ratio[i] + beta * ssb[i];
      s1_cur = S1;
      s1_stale = false;
    }
    // The same conditional as quelbrin::draw_location, but the Ricker forms
    // its mean by dividing by the precision, which rounds differently.
    double precision = 1.0 / prior[1] + n / sigma2;
    double mean = (prior[0] / prior[1] + s1_cur / sigma2) / precision;
    double sd = std::sqrt(1.0 / precision);
    a = Rf_rnorm(mean, sd);
  }

  // rifunc at beta and at beta' with this iteration's a, in one pass that
  // also forms both half sums of squares: a is the same for the current and
  // the proposed state, so the residual pass after the decision is one of
  // the two made here.
  void score(const double* x, const double* xp, double sigma2, double* lp_cur,
             double* lp_prop) {
    double bc = x[0], bp = xp[0];
    double lp0 = (-0.5 * n) * std::log(sigma2 * kTwoPi);
    double half_precision = 1.0 / (2.0 * sigma2);
    // The two states as the lanes of a Pair.
    using quelbrin::Pair;
    Pair b2 = quelbrin::pair(bc, bp), hp = quelbrin::pair(half_precision, half_precision);
    Pair half = quelbrin::pair(0.5, 0.5);
    Pair lp = quelbrin::pair(lp0, lp0), ss = quelbrin::pair(0.0, 0.0);
    for (int i = 0; i < n; ++i) {
      double d = log_ratio[i] - a;
      Pair r = quelbrin::pair(d, d) + b2 * quelbrin::pair(ssb[i], ssb[i]);
      lp = lp - r * (r * hp);
      ss = ss + (half * r) * r;
    }
    ss_cur = ss[0];
    ss_prop = ss[1];
    prior_prop = std::log(Rf_dunif(bp, prior[2], prior[3], 0));
    *lp_cur = lp[0] + prior_cur;
    *lp_prop = lp[1] + prior_prop;
  }

  void accept() {
    ss_cur = ss_prop;
    prior_cur = prior_prop;
    s1_stale = true;
  }

  double half_ss(const double*) const { return ss_cur; }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = std::exp(a);
    out[row + (R_xlen_t) nrow] = x[0];
    out[row + 2 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const Ricker::names[] = {"beta"};
const quelbrin::Bound Ricker::bounds[] = {{0.0, R_PosInf, false, true}};
const char* const Ricker::banner = nullptr;
const char* const Ricker::accept_format = "Acceptance probability for (beta) = %8.6f\n";
const char* const Ricker::start_hint[] = {
    "init[2], the centre of the starting beta, must be above -0.5 (the start adds a uniform "
    "step on (0, 0.5))",
    "init[3], the centre of the starting sigma2, must be positive, or at most a few times 0.01 "
    "below 0 (its noise has sd 0.01)"};

template <class Policy>
SEXP ricker_entry(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                  SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                  quelbrin::Report report) {
  quelbrin::SrArgs args = quelbrin::read_sr_args(entry, rec, ssb, prior, init, niter, burnin,
                                                 thin, nchains, propvar, 6, 3, 1);
  // The prior through the model's table, as every entry of the model checks
  // it: a negative variance or shape would run and return NaN draws. These
  // chains draw the precision from its gamma full conditional, so a zero
  // shape (the improper 1/x prior) still runs.
  check_ricker_prior(entry, args.data.prior, false, true);
  Ricker m;
  static_cast<quelbrin::SrData&>(m) = args.data;
  // log(rec) - log(ssb) once per call: every use takes this difference first.
  m.log_ratio = quelbrin::log_ratio_table(args.rec, m.ssb, m.n);
  m.a = 0.0;
  m.s1_cur = m.prior_cur = m.prior_prop = m.ss_cur = m.ss_prop = 0.0;
  m.s1_stale = true;
  return quelbrin::sample_chains<Ricker, Policy>(entry, m, args.rc, args.propvar, report);
}

// The adaptive chain's Ricker: beta moves on logit((beta - lo) / (hi -
// beta)), [lo, hi] its uniform prior's bounds, and a = log(alpha) is
// integrated out of the step. With d_i = log R_i - log S_i the residuals are
// y_i - a, y_i = d_i + beta S_i, so the count, mean and centred sum of squares
// of the y_i (which NormalLocation turns into the marginal and the full
// conditional of a) are linear and quadratic in beta:
//   mean = dbar + beta sbar,  css = Sdd + beta (2 Sds + beta Sss),
// with dbar, sbar the means of d and S and Sdd, Sds, Sss their centred sums
// of squares and products, formed once per call from the data. A pass is
// then O(1). Centring first keeps the sums free of the large means, so css
// loses only what the fit itself cancels: about log10(1 / (1 - rho^2))
// digits, rho the correlation of d and S.
struct RickerAdapt : quelbrin::SrData {
  static constexpr int dim = 1;
  static const char* const names[dim];
  int ncol = 3;
  quelbrin::Scale scale[dim];

  double dbar, sbar, sdd, sds, sss;  // the data's moments, once per call
  double log_prior;  // log 1 / (hi - lo): beta stays strictly inside
  quelbrin::SharedMarginal marginal;  // the likelihood with the location integrated out
  quelbrin::LocationStats stats[2];
  double a;  // log(alpha), drawn after every step

  int work() const { return 1; }

  double prepare(const double* x, int slot) {
    double beta = x[0];
    if (n == 0) {
      stats[slot] = quelbrin::LocationStats{0.0, 0.0, 0.0};
    } else {
      double css = sdd + beta * (2.0 * sds + beta * sss);
      stats[slot] = quelbrin::LocationStats{(double) n, dbar + beta * sbar, css > 0.0 ? css : 0.0};
    }
    return log_prior;
  }

  // The flat prior plus the log Jacobian of the logit scale,
  // (beta - lo)(hi - beta) / (hi - lo), from two logarithms of beta itself:
  // the same function of the state as log_jacobian() (to rounding), without
  // its two exponentials and two log1p().
  double prepare_free(const double* x, const double* theta, int slot) {
    (void) theta;
    const quelbrin::Scale& s = scale[0];
    return prepare(x, slot) + ((std::log(x[0] - s.lo) + std::log(s.hi - x[0])) - s.log_width);
  }

  double loglik(int slot, double sigma2) const {
    return marginal(stats[slot], sigma2);
  }

  void accept() { stats[0] = stats[1]; }

  double conditional(double sigma2) {
    a = marginal.location().draw(stats[0], sigma2);
    return quelbrin::NormalLocation::half_ss(stats[0], a);
  }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = std::exp(a);
    out[row + (R_xlen_t) nrow] = x[0];
    out[row + 2 * (R_xlen_t) nrow] = sigma2;
  }
};

const char* const RickerAdapt::names[] = {"beta"};

RickerAdapt ricker_adapt_model(const char* entry, SEXP rec, SEXP ssb, SEXP prior) {
  RickerAdapt m;
  static_cast<quelbrin::SrData&>(m) = quelbrin::read_sr_adapt_data(entry, rec, ssb, prior, 6);
  check_ricker_prior(entry, m.prior);
  m.scale[0] = quelbrin::interval_scale(m.prior[2], m.prior[3]);
  // Two passes: the means, then the centred sums about them.
  const double* d = quelbrin::log_ratio_table(REAL(rec), m.ssb, m.n);
  double dsum = 0.0, ssum = 0.0;
  for (int i = 0; i < m.n; ++i) {
    dsum += d[i];
    ssum += m.ssb[i];
  }
  m.dbar = m.n > 0 ? dsum / m.n : 0.0;
  m.sbar = m.n > 0 ? ssum / m.n : 0.0;
  m.sdd = m.sds = m.sss = 0.0;
  for (int i = 0; i < m.n; ++i) {
    double dc = d[i] - m.dbar, sc = m.ssb[i] - m.sbar;
    m.sdd += dc * dc;
    m.sds += dc * sc;
    m.sss += sc * sc;
  }
  m.log_prior = -std::log(m.prior[3] - m.prior[2]);
  m.marginal = quelbrin::SharedMarginal(quelbrin::NormalLocation{m.prior}, m.n);
  m.stats[0] = m.stats[1] = quelbrin::LocationStats{0.0, 0.0, 0.0};
  m.a = 0.0;
  return m;
}

}  // namespace

extern "C" double rifunc(const double* rec, const double* ssb, double a, double beta,
                         double sigma2, const double* prior, int n) {
  return ri_log_post(rec, ssb, a, beta, sigma2, prior, n);
}

extern "C" SEXP rickerBayes(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter, SEXP burnin,
                            SEXP thin, SEXP nchains, SEXP propvar) {
  return ricker_entry<quelbrin::Classic>("rickerBayes", rec, ssb, prior, init, niter, burnin,
                                         thin, nchains, propvar, quelbrin::kConsoleReport);
}

extern "C" SEXP rickerBayesExact(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                 SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar) {
  return ricker_entry<quelbrin::Exact>("rickerBayesExact", rec, ssb, prior, init, niter, burnin,
                                       thin, nchains, propvar, quelbrin::kConsoleReport);
}

// The R layer's variants: the same chains, with the acceptance rates returned
// as the attribute "acceptance" and the console lines printed only when `echo`
// is TRUE.
extern "C" SEXP rickerBayes_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                  SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar, SEXP echo) {
  const char* entry = "rickerBayes";
  check_ricker_prior(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 6, 3));
  return ricker_entry<quelbrin::Classic>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                         nchains, propvar,
                                         quelbrin::stats_report(entry, echo));
}

extern "C" SEXP rickerBayesExact_stats(SEXP rec, SEXP ssb, SEXP prior, SEXP init, SEXP niter,
                                       SEXP burnin, SEXP thin, SEXP nchains, SEXP propvar,
                                       SEXP echo) {
  const char* entry = "rickerBayesExact";
  check_ricker_prior(entry, quelbrin::check_sr_values(entry, rec, ssb, prior, init, 6, 3));
  return ricker_entry<quelbrin::Exact>(entry, rec, ssb, prior, init, niter, burnin, thin,
                                       nchains, propvar,
                                       quelbrin::stats_report(entry, echo));
}

// The log of the curve, log(alpha S exp(-beta S)) = log alpha + log S - beta S,
// formed as a sum of logs so that it stays finite, and falls without bound,
// for S far beyond the data; at S = 0 it is -Inf (no recruitment).
extern "C" double risr(double S, double alpha, double beta) {
  return (std::log(alpha) + std::log(S)) - beta * S;
}

// R path to risr, vectorised with recycling.
extern "C" SEXP r_risr(SEXP S, SEXP alpha, SEXP beta) {
  return quelbrin::map_recycled<3>("risr", {S, alpha, beta},
                                   [](const double* v) { return risr(v[0], v[1], v[2]); });
}

// R path to rifunc over (a, beta, sigma2), with n the length of rec.
extern "C" SEXP r_rifunc(SEXP rec, SEXP ssb, SEXP a, SEXP beta, SEXP sigma2, SEXP prior) {
  const char* fn = "rifunc";
  const double* rec_ = quelbrin::shim_real(fn, rec, "rec", 0);
  if (Rf_xlength(rec) > INT_MAX) Rf_error("%s: `rec` must hold at most %d elements", fn, INT_MAX);
  int n = (int) Rf_xlength(rec);
  const double* ssb_ = quelbrin::shim_real(fn, ssb, "ssb", n);
  const double* prior_ = quelbrin::shim_real(fn, prior, "prior", 4);
  return quelbrin::map_recycled<3>(fn, {a, beta, sigma2}, [&](const double* v) {
    return rifunc(rec_, ssb_, v[0], v[1], v[2], prior_, n);
  });
}

// The adaptive chain (adapt.h) and its log target.
extern "C" SEXP rickerAdapt(SEXP rec, SEXP ssb, SEXP prior, SEXP state, SEXP control) {
  const char* entry = "rickerAdapt";
  RickerAdapt m = ricker_adapt_model(entry, rec, ssb, prior);
  quelbrin::AdaptState s = quelbrin::read_state(entry, state, m.dim, m.scale, m.names);
  quelbrin::AdaptControls c = quelbrin::read_adapt_controls(entry, control);
  return quelbrin::run_adaptive(m, s, c);
}

extern "C" SEXP rickerAdaptLp(SEXP rec, SEXP ssb, SEXP prior, SEXP theta, SEXP sigma2) {
  const char* entry = "rickerAdaptLp";
  RickerAdapt m = ricker_adapt_model(entry, rec, ssb, prior);
  int npoint = quelbrin::read_points(entry, theta, sigma2, m.dim);
  return quelbrin::adaptive_lp(m, theta, sigma2, npoint);
}

// The mode of the adaptive target over (theta, log sigma2) and the Hessian
// there, for normal_approx() (mode.h).
extern "C" SEXP rickerAdaptMode(SEXP rec, SEXP ssb, SEXP prior, SEXP par) {
  const char* entry = "rickerAdaptMode";
  RickerAdapt m = ricker_adapt_model(entry, rec, ssb, prior);
  return quelbrin::adaptive_mode(entry, m, par);
}

// The curve's linear-part model (srlinear.h): AR(1) residuals and
// covariates on the log scale, with the location and effects integrated out.
namespace {

using quelbrin::Scale;

// alpha S exp(-beta S): log g = log S - beta S, l = log alpha; beta uniform
// on [prior[2], prior[3]].
struct RickerCurve {
  static constexpr int nprior = 6;
  static constexpr int dim = 1, ncol = 2;
  static constexpr bool location = true;
  static constexpr const char* names[dim] = {"beta"};
  Scale scale[dim];
  double log_density;
  void setup(const char* entry, const double* prior, SEXP) {
    check_ricker_prior(entry, prior);
    scale[0] = quelbrin::interval_scale(prior[2], prior[3]);
    log_density = -std::log(prior[3] - prior[2]);
  }
  double log_prior(const double*) const { return log_density; }
  void begin(const double*) {}
  double log_shape(double S, double log_S, const double* x) const { return log_S - x[0] * S; }
  void store(double* out, int row, R_xlen_t nrow, const double* x, double l) const {
    out[row] = std::exp(l);
    out[row + nrow] = x[0];
  }
};

}  // namespace

QUELBRIN_SR_LINEAR_ENTRIES(RickerCurve, rickerArxAdapt, rickerArxAdaptLp, rickerArxAdaptMode)

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(ricker,
                  QUELBRIN_CALL(rickerBayes),
                  QUELBRIN_CALL(rickerBayesExact),
                  QUELBRIN_CALL(rickerBayes_stats),
                  QUELBRIN_CALL(rickerBayesExact_stats),
                  QUELBRIN_CALL(rickerAdapt),
                  QUELBRIN_CALL(rickerAdaptLp),
                  QUELBRIN_CALL(rickerAdaptMode),
                  QUELBRIN_CALL(rickerArxAdapt),
                  QUELBRIN_CALL(rickerArxAdaptLp),
                  QUELBRIN_CALL(rickerArxAdaptMode),
                  QUELBRIN_CALL(r_risr),
                  QUELBRIN_CALL(r_rifunc))
