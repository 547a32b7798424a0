// The state-space production model of spstate.h: its log density and the
// gradient by the adjoint of the biomass recursion (one forward pass, one
// backward pass, O(n + number of observations) per evaluation).
//
// Backward pass. With adj_t = d log p / d B_t (every later year included),
// the observation of year t adds w (y - M) / A_t (when A_t is not floored;
// y = log I - log A), and the step B_{t+1} = g_t e_t, e_t = exp(sigma_p z_t),
// passes adj_{t+1} e_t dg/dB_t back to year t when g_t is not floored, with
// dg/dB = 1 + r (1 - p B^(p-1)), dg/dr = B (1 - B^(p-1)), dg/dK = C / K^2, and
// gives d/dz_t = adj_{t+1} B_{t+1} sigma_p. A floored year passes nothing
// back: the floor is constant in B, r and K.
//
// The floors are max(g, 0.01) and max(A, 0.01): continuous, unlike the
// observation-error model's (0.01 only where the value is not positive,
// which leaves values just above 0 unfloored). A gradient-based sampler
// needs a continuous density: with the jump, a step that takes g_t from
// just below 0 to just above moves the mean of log B_{t+1} from log 0.01 to
// minus a large number, and every trajectory that meets it diverges.

#include "spstate.h"

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "args.h"
#include "nuts.h"
#include "routines.h"
#include "scratch.h"
#include "surplus.h"

namespace quelbrin {

namespace {

const double kLogTwoPi = 1.8378770664093453;
const double kLogFloor = -4.6051701859880914;  // log 0.01

// dep0 moves on the scale v of log dep0 = -log(1 + e^(-a v)) / a: the
// logit for a = 1; for a > 1 log dep0 follows v itself up to within about
// 1/a of 0, and bends there to the bound at dep0 = 1. On the logit scale
// log dep0 follows u only at low dep0 (d log dep0 / du = 1 - dep0), so a
// posterior whose first states pin log dep0 to within sigma_p is narrow in
// u at low dep0 and wide at high dep0, and the one metric of the chain
// cannot fit both: the step size was set by the low-dep0 end. Towards 1 the
// density in v falls as e^(-a v) (times (1 - dep0)^(b - 1) ~ e^(-a (b - 1) v)
// for a Beta(., b) prior): an exponential tail, without the wall of the
// complementary log-log scale there.
double log_dep0_of(double v, double a, double* slope) {
  const double av = a * v;
  // One exponential serves both: e = e^(-|a v|), the slope
  // d log dep0 / dv = 1 / (1 + e^(a v)) and log(1 + e^(-a v)), each in the
  // form that neither overflows nor cancels.
  const double e = std::exp(-std::fabs(av));
  if (av > 0) {
    *slope = e / (1.0 + e);
    return -std::log1p(e) / a;
  }
  *slope = 1.0 / (1.0 + e);
  return -(-av + std::log1p(e)) / a;
}

}  // namespace

SpStateTarget::SpStateTarget(const SpStateData& data, const SpStateWork& work)
    : d_(data), w_(work) {
  int k = 2;
  i_dep0_ = d_.est_dep0 ? k++ : -1;
  i_proc_ = d_.est_proc && !d_.collapsed ? k++ : -1;
  i_obs_ = k;
  k += d_.J;
  i_p_ = d_.est_p ? k++ : -1;
  i_z_ = k;
  dim_ = k + (d_.n - 1);

  // The normalising constants: lgamma and the logs of the prior's
  // variances cost more than the rest of an evaluation of a short series.
  const double* pr = d_.prior;
  const int m = d_.n - 1;
  double c = -kLogTwoPi - 0.5 * std::log(pr[1]) - 0.5 * std::log(pr[3]);
  if (d_.est_dep0) c += Rf_lgammafn(pr[4] + pr[5]) - Rf_lgammafn(pr[4]) - Rf_lgammafn(pr[5]);
  // The deviations (or the z_t): m normal terms, or their t marginal.
  c -= 0.5 * m * kLogTwoPi;
  if (d_.est_proc) c += pr[6] * std::log(pr[7]) - Rf_lgammafn(pr[6]);
  if (d_.collapsed) c += Rf_lgammafn(pr[6] + 0.5 * m);
  if (d_.centred && !d_.est_proc) c -= 0.5 * m * std::log(d_.proc_var);
  for (int j = 0; j < d_.J; ++j) {
    const double* q = pr + 8 + 4 * j;
    c += -q[2] * std::log(q[3]) - Rf_lgammafn(q[2]);
    const int nobs = d_.obs_begin[j + 1] - d_.obs_begin[j];
    if (nobs > 0) c += -0.5 * nobs * kLogTwoPi - 0.5 * std::log(q[1]);
  }
  if (d_.est_p) {
    // The Beta density and its truncation to B_MSY/K > 1/e.
    c -= Rf_lbeta(d_.bmsyk_a, d_.bmsyk_b) +
         Rf_pbeta(std::exp(-1.0), d_.bmsyk_a, d_.bmsyk_b, 0, 1);
  }
  const_lp_ = c;
  log_dep0_fixed_ = d_.est_dep0 ? 0.0 : std::log(d_.dep0);
}

double SpStateTarget::log_density(const double* x, double* grad) const {
  const int n = d_.n, J = d_.J;
  const double* pr = d_.prior;
  double* B = w_.B;
  double* A = w_.A;
  double* logB = w_.logB;
  double* logA = w_.logA;
  if (grad)
    for (int k = 0; k < dim_; ++k) grad[k] = 0.0;

  // A sampled shape: u = log(p - 1).
  double p = d_.p, pm1 = p - 1.0;
  if (i_p_ >= 0) {
    pm1 = std::exp(x[i_p_]);
    p = 1.0 + pm1;
  }
  // Priors, on the unconstrained scale (their constants are in const_lp_).
  // With p sampled, pr[0] is the mean of log r at p = 2, and at p the mean
  // is pr[0] + log(p / (2 (p - 1))): log F_MSY = log r + log((p - 1) / p)
  // then has the same prior at every p, independent of p.
  const double r_mean = i_p_ >= 0 ? pr[0] + std::log(p / (2.0 * pm1)) : pr[0];
  double d0 = x[0] - r_mean, d1 = x[1] - pr[2];
  double lp = const_lp_ - 0.5 * d0 * d0 / pr[1] - 0.5 * d1 * d1 / pr[3];
  if (grad) {
    grad[0] = -d0 / pr[1];
    grad[1] = -d1 / pr[3];
  }
  const double r = std::exp(x[0]), K = std::exp(x[1]);
  double dep0 = d_.dep0, log_dep0 = log_dep0_fixed_;
  double dep0_slope = 0.0;
  if (i_dep0_ >= 0) {
    // The Beta (a, b) density of dep0 on the scale v of log_dep0_of(), with
    // the Jacobian d dep0 / dv = dep0 s (s the slope of log dep0):
    // a log dep0 + (b - 1) log(1 - dep0) + log s, log s = c log dep0 - c v
    // for c the bend.
    const double v = x[i_dep0_], a = pr[4], b = pr[5], c = d_.dep0_bend;
    double s;
    const double ld = log_dep0_of(v, c, &s);
    dep0 = std::exp(ld);
    log_dep0 = ld;
    dep0_slope = s;
    lp += (a + c) * ld - c * v;
    if (grad) grad[i_dep0_] = a * s - c * (1.0 - s);
    if (b != 1.0) {
      // log(1 - dep0), and s dep0 / (1 - dep0); far out in the tail, where
      // 1 - dep0 = e^(-c v) / c underflows, their limits.
      const bool far = c * v > 700.0;
      const double one_minus = -std::expm1(ld);
      lp += (b - 1.0) * (far ? -c * v - std::log(c) : std::log(one_minus));
      if (grad) grad[i_dep0_] -= (b - 1.0) * (far ? c : s * dep0 / one_minus);
    }
  }
  double proc_var = d_.proc_var;
  if (i_proc_ >= 0) {
    // log v for v = sigma_p^2 inverse gamma (shape a, scale b), with the
    // Jacobian: -a u - b e^-u plus the constant.
    double u = x[i_proc_], binv = pr[7] * std::exp(-u);
    lp += -pr[6] * u - binv;
    if (grad) grad[i_proc_] = -pr[6] + binv;
    proc_var = std::exp(u);
  }
  for (int j = 0; j < J; ++j) {
    const double* q = pr + 8 + 4 * j;
    double u = x[i_obs_ + j], binv = std::exp(-u) / q[3];
    lp += -q[2] * u - binv;
    if (grad) grad[i_obs_ + j] = -q[2] + binv;
  }
  // The shape: u = log(p - 1), phi = B_MSY/K = p^(-1/(p-1)), and the prior
  // of u, a log phi + (b - 1) log(1 - phi) + log h - u with h = log p - 1 +
  // 1/p (d phi / dp = phi h / (p - 1)^2, dp / du = p - 1).
  if (i_p_ >= 0) {
    const double u = x[i_p_];
    const double logp = std::log1p(pm1);
    // h = log1p(x) - x / (1 + x), by its series where the two cancel
    const double h = pm1 < 1e-3
        ? pm1 * pm1 * (0.5 - pm1 * (2.0 / 3.0 - 0.75 * pm1))
        : logp - pm1 / p;
    const double lphi = -logp / pm1;
    const double l1phi = std::log(-std::expm1(lphi));
    const double a = d_.bmsyk_a, b = d_.bmsyk_b;
    lp += a * lphi + (b - 1.0) * l1phi + std::log(h) - u;
    if (grad) {
      const double odds = std::exp(lphi - l1phi);  // phi / (1 - phi)
      grad[i_p_] = (a - (b - 1.0) * odds) * h / pm1 + pm1 * pm1 / (p * p * h) - 1.0;
      // the r prior's mean moves with p: d r_mean / du = -1 / p
      grad[i_p_] -= d0 / pr[1] / p;
    }
  }
  const double* z = x + i_z_;
  if (!d_.centred) {
    for (int t = 0; t + 1 < n; ++t) {
      lp -= 0.5 * z[t] * z[t];
      if (grad) grad[i_z_ + t] = -z[t];
    }
  }
  if (!std::isfinite(lp)) return R_NegInf;

  // Forward: the biomass recursion. Non-centred, B_{t+1} = g_t exp(sigma_p
  // z_t); centred, log B_{t+1} = x and the deviation eta_t = log B_{t+1} -
  // log g_t has density N(0, sigma_p^2) (or, integrated out, the t above).
  const bool est_p = i_p_ >= 0;
  const double* C = d_.catches;
  const double sp = d_.centred ? 0.0 : std::sqrt(proc_var);
  B[0] = dep0;
  logB[0] = log_dep0;
  if (d_.centred) {
    // The states are the log biomass itself: its exponentials do not depend
    // on one another, and formed in a loop of their own they overlap.
    for (int t = 1; t < n; ++t) {
      logB[t] = z[t - 1];
      B[t] = std::exp(z[t - 1]);
    }
  }
  double S = 0.0;
  for (int t = 0; t + 1 < n; ++t) {
    double b = B[t];
    // A sampled p takes B^(p-1) from the log biomass at hand.
    double bp = est_p ? std::exp(pm1 * logB[t]) : surplus_power(b, pm1);
    w_.bpow[t] = bp;
    double g = surplus_step(b, r, bp, C[t] / K);
    bool fl = g < 0.01;
    w_.floor[t] = fl ? 1.0 : 0.0;
    double gf = fl ? 0.01 : g;
    if (d_.centred) {
      w_.grow[t] = gf;
      double eta = z[t] - std::log(gf);
      w_.eta[t] = eta;
      S += eta * eta;
    } else {
      double e = std::exp(sp * z[t]);
      w_.grow[t] = e;
      w_.eta[t] = sp * z[t];
      B[t + 1] = gf * e;
      logB[t + 1] = std::log(gf) + sp * z[t];
    }
    if (!std::isfinite(B[t + 1])) return R_NegInf;
  }
  // The deviations' density, and the variance that scales its gradient:
  // sigma_p^2 itself, or (b + S/2) / (a + m/2) when it is integrated out.
  double eta_var = proc_var;
  if (d_.collapsed) {
    const double shape = pr[6] + 0.5 * (n - 1), scale = pr[7] + 0.5 * S;
    lp -= shape * std::log(scale);
    eta_var = scale / shape;
    w_.proc[0] = shape;
    w_.proc[1] = scale;
  } else if (d_.centred) {
    lp -= 0.5 * S / proc_var;
    if (i_proc_ >= 0) lp -= 0.5 * (n - 1) * x[i_proc_];
  }
  if (!std::isfinite(lp)) return R_NegInf;
  // The available biomass; its log is log B itself where no catch is taken
  // off (no log to form).
  const double c0 = d_.cfrac / K;
  for (int t = 0; t < n; ++t) {
    double a = B[t] - c0 * C[t];
    bool fl = a < 0.01;
    w_.afloor[t] = fl ? 1.0 : 0.0;
    A[t] = fl ? 0.01 : a;
    logA[t] = fl ? kLogFloor : (c0 * C[t] == 0.0 ? logB[t] : std::log(a));
    w_.adj[t] = 0.0;
  }

  // Each index with log q_j integrated out.
  for (int j = 0; j < J; ++j) {
    const double* q = pr + 8 + 4 * j;
    const double m0 = q[0], s0 = q[1];
    const double v = std::exp(x[i_obs_ + j]);
    const int lo = d_.obs_begin[j], hi = d_.obs_begin[j + 1];
    const bool plain = d_.plain_var[j] != 0;
    double Sy = m0 / s0, P = 1.0 / s0, logw = 0.0;
    if (plain) {
      double sy = 0.0;
      for (int i = lo; i < hi; ++i) {
        double y = d_.obs_log[i] - logA[d_.obs_year[i]];
        w_.y[i] = y;
        sy += y;
      }
      Sy += sy / v;
      P += (hi - lo) / v;
      logw = -(hi - lo) * x[i_obs_ + j];
    } else {
      for (int i = lo; i < hi; ++i) {
        double vt = v + d_.obs_se2[i];
        double y = d_.obs_log[i] - logA[d_.obs_year[i]];
        w_.y[i] = y;
        Sy += y / vt;
        P += 1.0 / vt;
        logw -= std::log(vt);
      }
    }
    const double M = Sy / P;
    w_.M[j] = M;
    w_.P[j] = P;
    if (hi == lo) continue;  // no observation: log q_j keeps its prior, L = 1
    double Q = (m0 - M) * (m0 - M) / s0, dv = 0.0;
    const double hP = 0.5 / P, w_plain = 1.0 / v;
    for (int i = lo; i < hi; ++i) {
      double vt = plain ? v : v + d_.obs_se2[i];
      double wt = plain ? w_plain : 1.0 / vt;
      int t = d_.obs_year[i];
      double res = w_.y[i] - M;
      double wr = wt * res;
      Q += wr * res;
      if (grad) {
        // d L / d A_t through y, and d L / d v through w_t = 1 / v_t
        if (w_.afloor[t] == 0.0) w_.adj[t] += wr / A[t];
        dv -= (0.5 * vt - hP) * wt * wt - 0.5 * wr * wr;
      }
    }
    lp += 0.5 * logw - 0.5 * std::log(P) - 0.5 * Q;
    if (grad) grad[i_obs_ + j] += dv * v;
  }
  if (!std::isfinite(lp)) return R_NegInf;
  if (!grad) return lp;

  // Backward: the adjoint of the recursion.
  double gK = 0.0;
  if (d_.cfrac > 0.0) {
    for (int t = 0; t < n; ++t) {
      if (w_.afloor[t] == 0.0) gK += w_.adj[t] * C[t];
    }
    gK *= d_.cfrac;
  }
  // gp: d/dp through dg/dp = -r B B^(p-1) log B.
  double gr = 0.0, gsp = 0.0, gC = 0.0, gp = 0.0;
  if (d_.centred) {
    const double inv_var = 1.0 / eta_var;
    for (int t = n - 2; t >= 0; --t) {
      double e = w_.eta[t] * inv_var;
      grad[i_z_ + t] += -e + w_.adj[t + 1] * B[t + 1];
      gsp += w_.eta[t] * e;
      if (w_.floor[t] != 0.0) continue;
      double bg = e / w_.grow[t];
      double b = B[t], bp = w_.bpow[t];
      w_.adj[t] += bg * (1.0 + r * (1.0 - p * bp));
      gr += bg * b * (1.0 - bp);
      gC += bg * C[t];
      if (est_p) gp -= bg * b * bp * logB[t];
    }
    // d/du of -(m/2) u - S e^-u / 2 for u = log sigma_p^2
    gsp = 0.5 * gsp - 0.5 * (n - 1);
  } else {
    for (int t = n - 2; t >= 0; --t) {
      double a1 = w_.adj[t + 1];
      gsp += a1 * B[t + 1] * z[t];
      grad[i_z_ + t] += a1 * B[t + 1] * sp;
      if (w_.floor[t] != 0.0) continue;
      double bg = a1 * w_.grow[t];
      double b = B[t], bp = w_.bpow[t];
      w_.adj[t] += bg * (1.0 + r * (1.0 - p * bp));
      gr += bg * b * (1.0 - bp);
      gC += bg * C[t];
      if (est_p) gp -= bg * b * bp * logB[t];
    }
    // sigma_p = exp(u / 2): d sigma_p / du = sigma_p / 2
    gsp *= 0.5 * sp;
  }
  grad[0] += gr * r;
  grad[1] += (gK + gC) / K;
  if (i_dep0_ >= 0) grad[i_dep0_] += w_.adj[0] * dep0 * dep0_slope;
  if (i_proc_ >= 0) grad[i_proc_] += gsp;
  if (est_p) grad[i_p_] += gp * r * pm1;
  return lp;
}

bool SpStateTarget::scale_deviations(const double* x, double lambda, double* out) const {
  const int n = d_.n;
  for (int k = 0; k < dim_; ++k) out[k] = x[k];
  const double r = std::exp(x[0]), K = std::exp(x[1]);
  double pm1 = d_.p - 1.0;
  if (i_p_ >= 0) pm1 = std::exp(x[i_p_]);
  const bool est_p = i_p_ >= 0;
  double log_b = log_dep0_fixed_;
  if (i_dep0_ >= 0) {
    double s;
    log_b = log_dep0_of(x[i_dep0_], d_.dep0_bend, &s);
  }
  double b = std::exp(log_b), log_b_new = log_b, b_new = b;
  const double* z = x + i_z_;
  double* z_new = out + i_z_;
  // The step of each year from the old state gives its deviation, and the
  // same step from the new state takes the scaled deviation.
  auto log_step = [&](double bt, double log_bt, double c) {
    const double bp = est_p ? std::exp(pm1 * log_bt) : surplus_power(bt, pm1);
    const double g = surplus_step(bt, r, bp, c);
    return std::log(g < 0.01 ? 0.01 : g);
  };
  for (int t = 0; t + 1 < n; ++t) {
    const double c = d_.catches[t] / K;
    const double eta = z[t] - log_step(b, log_b, c);
    const double next = log_step(b_new, log_b_new, c) + lambda * eta;
    if (!std::isfinite(next)) return false;
    z_new[t] = next;
    log_b = z[t];
    b = std::exp(log_b);
    log_b_new = next;
    b_new = std::exp(next);
  }
  return true;
}

namespace {

SEXP list_elt(const char* entry, SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  arg_error(entry, "`args` has no element `%s`", name);
}

SEXP optional_elt(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

double scalar_elt(const char* entry, SEXP list, const char* name) {
  return real_arg(entry, list_elt(entry, list, name), name, 1)[0];
}

}  // namespace

// `args`: catch (n), index (n x J matrix, NA where not observed), se2 (the
// same shape: squared standard errors of log index, 0 where none), cfrac, p,
// dep0 (NA: estimated), proc_var (NA: estimated), prior (8 + 4 J).
SpStateTarget read_spstate(const char* entry, SEXP args) {
  if (TYPEOF(args) != VECSXP || Rf_isNull(Rf_getAttrib(args, R_NamesSymbol)))
    arg_error(entry, "`args` must be a named list");
  SpStateData d;
  SEXP catches = list_elt(entry, args, "catch");
  d.n = data_length(entry, catches, "catch");
  if (d.n < 2) arg_error(entry, "`catch` must hold at least 2 years, not %d", d.n);
  d.catches = REAL(catches);
  for (int t = 0; t < d.n; ++t)
    if (!(d.catches[t] >= 0.0 && d.catches[t] < R_PosInf))
      arg_error(entry, "`catch` must be finite and non-negative; year %d is %g", t + 1,
                d.catches[t]);
  SEXP index = list_elt(entry, args, "index");
  SEXP se2 = list_elt(entry, args, "se2");
  R_xlen_t len = Rf_xlength(index);
  // No index at all (J = 0) is the prior alone, as a check of the sampler.
  if (TYPEOF(index) != REALSXP || len % d.n != 0)
    arg_error(entry, "`index` must be a numeric matrix with one row per catch year");
  if (len / d.n > INT_MAX / 4 - 8) arg_error(entry, "`index` has too many columns");
  d.J = (int) (len / d.n);
  if (TYPEOF(se2) != REALSXP || Rf_xlength(se2) != len)
    arg_error(entry, "`se2` must be a numeric matrix of the shape of `index`");
  d.cfrac = scalar_elt(entry, args, "cfrac");
  if (!(d.cfrac >= 0.0 && d.cfrac <= 1.0))
    arg_error(entry, "`cfrac` must lie in [0, 1], not %g", d.cfrac);
  d.p = scalar_elt(entry, args, "p");
  if (!(d.p > 1.0 && d.p < R_PosInf))
    arg_error(entry, "`p`, the production exponent, must be finite and > 1, not %g", d.p);
  double dep0 = scalar_elt(entry, args, "dep0");
  d.est_dep0 = ISNAN(dep0);
  if (!d.est_dep0 && !(dep0 > 0.0 && dep0 < R_PosInf))
    arg_error(entry, "`dep0` must be NA or a finite positive relative biomass, not %g", dep0);
  d.dep0 = d.est_dep0 ? 0.5 : dep0;
  double pv = scalar_elt(entry, args, "proc_var");
  d.est_proc = ISNAN(pv);
  if (!d.est_proc && !(pv >= 0.0 && pv < R_PosInf))
    arg_error(entry, "`proc_var` must be NA or a finite variance >= 0, not %g", pv);
  d.proc_var = d.est_proc ? 0.01 : pv;
  d.centred = flag_arg(entry, list_elt(entry, args, "centred"), "centred");
  if (d.centred && !d.est_proc && !(pv > 0.0))
    arg_error(entry, "`centred` needs a positive process variance, not %g", pv);
  // `collapsed` (optional, FALSE when absent): sigma_p^2 integrated out.
  SEXP col = optional_elt(args, "collapsed");
  d.collapsed = col != R_NilValue && flag_arg(entry, col, "collapsed");
  if (d.collapsed && !(d.centred && d.est_proc))
    arg_error(entry, "`collapsed` needs the centred form with sigma_p^2 estimated");
  // `scale_move` (optional, FALSE when absent): the scale move between the
  // sampler's transitions, for the centred and collapsed form.
  SEXP sm = optional_elt(args, "scale_move");
  d.scale_move = sm != R_NilValue && flag_arg(entry, sm, "scale_move");
  if (d.scale_move && !d.collapsed)
    arg_error(entry, "`scale_move` needs the centred form with sigma_p^2 integrated out");
  // `dep0_bend` (optional, 1 when absent: the logit): the scale of an
  // estimated dep0 (log_dep0_of()).
  SEXP bend = optional_elt(args, "dep0_bend");
  if (bend != R_NilValue) {
    d.dep0_bend = real_arg(entry, bend, "dep0_bend", 1)[0];
    if (!(d.dep0_bend >= 1.0 && d.dep0_bend <= 64.0))
      arg_error(entry, "`dep0_bend` must lie in [1, 64], not %g", d.dep0_bend);
  }
  // `bmsyk` (optional, NULL when absent): the Beta prior of B_MSY/K when p
  // is sampled.
  SEXP bm = optional_elt(args, "bmsyk");
  if (bm != R_NilValue) {
    const double* ab = real_arg(entry, bm, "bmsyk", 2);
    if (!(ab[0] > 0.0 && ab[0] < R_PosInf && ab[1] > 0.0 && ab[1] < R_PosInf))
      arg_error(entry, "`bmsyk` must hold two finite positive Beta shapes, not %g, %g", ab[0],
                ab[1]);
    d.est_p = true;
    d.bmsyk_a = ab[0];
    d.bmsyk_b = ab[1];
  }
  int np = 8 + 4 * d.J;
  d.prior = real_arg(entry, list_elt(entry, args, "prior"), "prior", np);
  for (int k = 0; k < np; ++k) {
    bool positive = k == 1 || k == 3 || (k >= 4 && k < 8) || (k >= 8 && (k - 8) % 4 != 0);
    if (!std::isfinite(d.prior[k]) || (positive && !(d.prior[k] > 0.0)))
      arg_error(entry, "`prior[%d]` must be finite%s, not %g", k + 1,
                positive ? " and positive" : "", d.prior[k]);
  }

  // The observations, grouped by index.
  const double* I = REAL(index);
  const double* S = REAL(se2);
  int* begin = scratch<int>(d.J + 1);
  int* plain = scratch<int>(d.J + 1);
  int nobs = 0;
  for (int j = 0; j < d.J; ++j) {
    begin[j] = nobs;
    plain[j] = 1;
    for (int t = 0; t < d.n; ++t) {
      double v = I[t + (R_xlen_t) d.n * j];
      if (ISNAN(v)) continue;
      if (!(v > 0.0 && v < R_PosInf))
        arg_error(entry, "`index` must be positive and finite where observed; index %d, "
                  "year %d is %g", j + 1, t + 1, v);
      double s = S[t + (R_xlen_t) d.n * j];
      if (!(s >= 0.0 && s < R_PosInf))
        arg_error(entry, "`se2` must be finite and >= 0 where the index is observed; index "
                  "%d, year %d is %g", j + 1, t + 1, s);
      if (s != 0.0) plain[j] = 0;
      ++nobs;
    }
  }
  begin[d.J] = nobs;
  int* year = scratch<int>(nobs);
  double* lg = scratch<double>(nobs);
  double* s2 = scratch<double>(nobs);
  int i = 0;
  for (int j = 0; j < d.J; ++j) {
    for (int t = 0; t < d.n; ++t) {
      double v = I[t + (R_xlen_t) d.n * j];
      if (ISNAN(v)) continue;
      year[i] = t;
      lg[i] = std::log(v);
      s2[i] = S[t + (R_xlen_t) d.n * j];
      ++i;
    }
  }
  d.obs_begin = begin;
  d.obs_year = year;
  d.obs_log = lg;
  d.obs_se2 = s2;
  d.plain_var = plain;

  SpStateWork w;
  w.B = scratch<double>(d.n);
  w.bpow = scratch<double>(d.n);
  w.grow = scratch<double>(d.n);
  w.floor = scratch<double>(d.n);
  w.A = scratch<double>(d.n);
  w.afloor = scratch<double>(d.n);
  w.adj = scratch<double>(d.n);
  w.eta = scratch<double>(d.n);
  w.M = scratch<double>(d.J);
  w.P = scratch<double>(d.J);
  w.logB = scratch<double>(d.n);
  w.logA = scratch<double>(d.n);
  w.y = scratch<double>(nobs + 1);
  w.proc = scratch<double>(2);
  return SpStateTarget(d, w);
}

}  // namespace quelbrin

namespace {

// The points of `x`: a numeric matrix with dim rows, or a vector of dim.
int read_points(const char* entry, SEXP x, int dim) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) % dim != 0 || Rf_xlength(x) == 0)
    quelbrin::arg_error(entry, "`x` must be a numeric matrix with %d rows (one column per "
                        "point)", dim);
  if (Rf_xlength(x) / dim > INT_MAX) quelbrin::arg_error(entry, "`x` has too many points");
  return (int) (Rf_xlength(x) / dim);
}

}  // namespace

namespace {

// The kept row of a draw: r, K, dep0, sigma_p^2, sigma_j^2 (J), q_j (J), the
// process deviations eta_t = sigma_p z_t (n - 1), the relative biomass (n),
// then p when it is sampled. q_j is drawn from its normal full conditional given the states (the
// generated quantity that completes the collapsed draw), and so is sigma_p^2
// from its inverse-gamma one when it is integrated out, from R's generator
// inside the driver's bracket.
struct SpStateStore {
  const quelbrin::SpStateTarget* target;
  int ncol() const {
    return 4 + 2 * target->indices() + 2 * target->years() - 1 + (target->pos_p() >= 0);
  }
  void operator()(const double* x, double* out, int row, int nrow) const {
    const quelbrin::SpStateTarget& t = *target;
    const int n = t.years(), J = t.indices();
    t.log_density(x, nullptr);
    const double* B = t.biomass();
    double* col = out + row;
    auto put = [&](int k, double v) { col[(R_xlen_t) k * nrow] = v; };
    put(0, std::exp(x[0]));
    put(1, std::exp(x[1]));
    put(2, B[0]);
    double pv;
    if (t.proc_collapsed()) {
      // sigma_p^2 from its inverse-gamma full conditional given the states
      const double* ig = t.proc_conditional();
      pv = ig[1] / rgamma(ig[0], 1.0);
    } else {
      pv = t.pos_proc() >= 0 ? std::exp(x[t.pos_proc()]) : t.fixed_proc_var();
    }
    put(3, pv);
    for (int j = 0; j < J; ++j) {
      put(4 + j, std::exp(x[t.pos_obs() + j]));
      double lq = t.q_mean()[j] + norm_rand() / std::sqrt(t.q_prec()[j]);
      put(4 + J + j, std::exp(lq));
    }
    for (int k = 0; k + 1 < n; ++k) put(4 + 2 * J + k, t.eta()[k]);
    for (int k = 0; k < n; ++k) put(3 + 2 * J + n + k, B[k]);
    if (t.pos_p() >= 0) put(3 + 2 * J + 2 * n, 1.0 + std::exp(x[t.pos_p()]));
  }
};

}  // namespace

namespace {

// The scale move of the centred, collapsed model. Given the parameters,
// sigma_p^2 is set by the sum of squares S of the process deviations (its
// full conditional is inverse gamma with scale b + S/2), and HMC moves such
// a global scale of many coordinates slowly: its trajectories change S by
// about its own standard deviation per transition. The move proposes
// eta' = lambda eta with log lambda ~ N(0, s^2), the parameters kept and
// the log biomass formed again by the recursion, which changes S by the
// factor lambda^2 at once; it is accepted with probability min(1, pi(x') /
// pi(x) lambda^m), m = n - 1 deviations (the Jacobian of the scaling; that
// of the recursion is 1). The proposal of log lambda is symmetric, so the
// move leaves the posterior invariant for any fixed s. In the warm-up, s
// adapts by Robbins-Monro steps on log s towards an acceptance of 0.44 (the
// random walk's rate in one dimension), from 1/sqrt(m), the order of the
// spread of log S; after the warm-up it is fixed. Its state (log s, the
// adaptation's count, the moves accepted and tried) goes back to R with
// the chain's, so that a continued chain repeats one longer run.
struct SpStateScaleMove {
  // Moves made before each transition. A move costs about as much as one
  // leapfrog step (3.5 % of a transition's instructions), and the second
  // raises the smallest bulk ESS over r, K, sigma2_p and the final biomass
  // per leapfrog step of default fits from 9.1 to 10.0 on the bundled
  // series, 12.2 to 13.0 with two indices and 11.2 to 13.0 on the yellowfin
  // series (per 1000 steps, medians over 20 seeds; no divergent transition
  // in those 60 fits); a third raised it no further with two indices.
  static constexpr int kMoves = 2;
  const quelbrin::SpStateTarget* target;
  double* proposal;  // dim
  double log_scale, count, accepted, tried;
  bool active() const { return true; }
  bool operator()(double* x, double lp, bool adapting) {
    bool moved = false;
    for (int k = 0; k < kMoves; ++k) moved = once(x, &lp, adapting) || moved;
    return moved;
  }
  // One move from x with log density *lp, both replaced when it is
  // accepted.
  bool once(double* x, double* lp, bool adapting) {
    const quelbrin::SpStateTarget& t = *target;
    const int m = t.years() - 1;
    const double log_lambda = std::exp(log_scale) * norm_rand();
    double ratio = R_NegInf, lp_new = R_NegInf;
    if (t.scale_deviations(x, std::exp(log_lambda), proposal)) {
      lp_new = t.log_density(proposal, nullptr);
      if (lp_new > R_NegInf) ratio = lp_new - *lp + m * log_lambda;
    }
    if (std::isnan(ratio)) ratio = R_NegInf;
    const bool accept = ratio >= 0.0 || std::log(unif_rand()) < ratio;
    tried += 1.0;
    if (adapting) {
      count += 1.0;
      const double prob = ratio >= 0.0 ? 1.0 : std::exp(ratio);
      log_scale += (prob - 0.44) * std::pow(count + 1.0, -0.6);
    }
    if (!accept) return false;
    accepted += 1.0;
    for (int k = 0; k < t.dim(); ++k) x[k] = proposal[k];
    *lp = lp_new;
    return true;
  }
};

// The move's state from state$move (absent: a fresh chain's).
SpStateScaleMove read_scale_move(const char* entry, const quelbrin::SpStateTarget& target,
                                 SEXP state) {
  SpStateScaleMove mv{&target, quelbrin::scratch<double>(target.dim()),
                      -0.5 * std::log((double) (target.years() - 1)), 0.0, 0.0, 0.0};
  SEXP v = TYPEOF(state) == VECSXP ? quelbrin::list_element(state, "move") : R_NilValue;
  if (v == R_NilValue) return mv;
  const double* a = quelbrin::finite_vector(entry, v, "state$move", 4);
  for (int k = 1; k < 4; ++k)
    if (!(a[k] >= 0.0) || a[k] != std::floor(a[k]))
      quelbrin::arg_error(entry, "`state$move[%d]` must be a whole number >= 0, not %g", k + 1,
                          a[k]);
  mv.log_scale = a[0];
  mv.count = a[1];
  mv.accepted = a[2];
  mv.tried = a[3];
  return mv;
}

}  // namespace

// One NUTS chain of the state-space model (nuts.h for state and control);
// with the scale move, the state returned also holds `move`.
extern "C" SEXP spStateNuts(SEXP args, SEXP state, SEXP control) {
  const char* entry = "spStateNuts";
  quelbrin::SpStateTarget target = quelbrin::read_spstate(entry, args);
  SpStateStore store{&target};
  if (!target.scale_move())
    return quelbrin::nuts_call(entry, target, state, control, store.ncol(), store);
  SpStateScaleMove move = read_scale_move(entry, target, state);
  SEXP out = PROTECT(quelbrin::nuts_call(entry, target, state, control, store.ncol(), store,
                                         &move));
  SEXP old = VECTOR_ELT(out, 1);
  const R_xlen_t len = Rf_xlength(old);
  SEXP st = PROTECT(Rf_allocVector(VECSXP, len + 1));
  SEXP nms = Rf_allocVector(STRSXP, len + 1);
  Rf_setAttrib(st, R_NamesSymbol, nms);
  SEXP old_nms = Rf_getAttrib(old, R_NamesSymbol);
  for (R_xlen_t k = 0; k < len; ++k) {
    SET_VECTOR_ELT(st, k, VECTOR_ELT(old, k));
    SET_STRING_ELT(nms, k, STRING_ELT(old_nms, k));
  }
  SEXP mv = Rf_allocVector(REALSXP, 4);
  SET_VECTOR_ELT(st, len, mv);
  SET_STRING_ELT(nms, len, Rf_mkChar("move"));
  const double vals[] = {move.log_scale, move.count, move.accepted, move.tried};
  for (int k = 0; k < 4; ++k) REAL(mv)[k] = vals[k];
  SET_VECTOR_ELT(out, 1, st);
  UNPROTECT(2);
  return out;
}

// The log density and its gradient at each column of x:
// list(lp = numeric(npoint), grad = dim x npoint matrix).
extern "C" SEXP spStateLp(SEXP args, SEXP x) {
  const char* entry = "spStateLp";
  quelbrin::SpStateTarget target = quelbrin::read_spstate(entry, args);
  int d = target.dim();
  int np = read_points(entry, x, d);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(nms, 0, Rf_mkChar("lp"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("grad"));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  SEXP lp = Rf_allocVector(REALSXP, np);
  SET_VECTOR_ELT(out, 0, lp);
  SEXP grad = Rf_allocMatrix(REALSXP, d, np);
  SET_VECTOR_ELT(out, 1, grad);
  for (int k = 0; k < np; ++k) {
    REAL(lp)[k] = target.log_density(REAL(x) + (R_xlen_t) d * k, REAL(grad) + (R_xlen_t) d * k);
  }
  UNPROTECT(2);
  return out;
}

// What the draws imply at each column of x: list(lp, biomass = n x npoint
// relative biomass, q_mean and q_prec = J x npoint, the full conditional of
// log q_j).
extern "C" SEXP spStateDerive(SEXP args, SEXP x) {
  const char* entry = "spStateDerive";
  quelbrin::SpStateTarget target = quelbrin::read_spstate(entry, args);
  int d = target.dim();
  int np = read_points(entry, x, d);
  int n = target.years(), J = target.indices();
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 4));
  const char* labels[] = {"lp", "biomass", "q_mean", "q_prec"};
  for (int k = 0; k < 4; ++k) SET_STRING_ELT(nms, k, Rf_mkChar(labels[k]));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  SEXP lp = Rf_allocVector(REALSXP, np);
  SET_VECTOR_ELT(out, 0, lp);
  SEXP bio = Rf_allocMatrix(REALSXP, n, np);
  SET_VECTOR_ELT(out, 1, bio);
  SEXP qm = Rf_allocMatrix(REALSXP, J, np);
  SET_VECTOR_ELT(out, 2, qm);
  SEXP qp = Rf_allocMatrix(REALSXP, J, np);
  SET_VECTOR_ELT(out, 3, qp);
  for (int k = 0; k < np; ++k) {
    double v = target.log_density(REAL(x) + (R_xlen_t) d * k, nullptr);
    REAL(lp)[k] = v;
    for (int t = 0; t < n; ++t)
      REAL(bio)[t + (R_xlen_t) n * k] = v > R_NegInf ? target.biomass()[t] : NA_REAL;
    for (int j = 0; j < J; ++j) {
      REAL(qm)[j + (R_xlen_t) J * k] = v > R_NegInf ? target.q_mean()[j] : NA_REAL;
      REAL(qp)[j + (R_xlen_t) J * k] = v > R_NegInf ? target.q_prec()[j] : NA_REAL;
    }
  }
  UNPROTECT(2);
  return out;
}

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(spstate,
                  QUELBRIN_CALL(spStateNuts),
                  QUELBRIN_CALL(spStateLp),
                  QUELBRIN_CALL(spStateDerive))
