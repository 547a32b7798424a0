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

inline double normal_lp(double x, double mean, double var) {
  double d = x - mean;
  return -0.5 * (kLogTwoPi + std::log(var)) - 0.5 * d * d / var;
}

// log density of u = log v for v inverse gamma (shape a, scale b), the
// Jacobian v included, and its derivative in u.
inline double log_invgamma_lp(double u, double a, double b, double* du) {
  double binv = b * std::exp(-u);
  *du = -a + binv;
  return a * std::log(b) - Rf_lgammafn(a) - a * u - binv;
}

}  // namespace

SpStateTarget::SpStateTarget(const SpStateData& data, const SpStateWork& work)
    : d_(data), w_(work) {
  int k = 2;
  i_dep0_ = d_.est_dep0 ? k++ : -1;
  i_proc_ = d_.est_proc ? k++ : -1;
  i_obs_ = k;
  k += d_.J;
  i_z_ = k;
  dim_ = k + (d_.n - 1);
}

double SpStateTarget::log_density(const double* x, double* grad) const {
  const int n = d_.n, J = d_.J;
  const double* pr = d_.prior;
  double* B = w_.B;
  double* A = w_.A;
  if (grad)
    for (int k = 0; k < dim_; ++k) grad[k] = 0.0;

  // Priors, on the unconstrained scale.
  double lp = normal_lp(x[0], pr[0], pr[1]) + normal_lp(x[1], pr[2], pr[3]);
  if (grad) {
    grad[0] = -(x[0] - pr[0]) / pr[1];
    grad[1] = -(x[1] - pr[2]) / pr[3];
  }
  const double r = std::exp(x[0]), K = std::exp(x[1]);
  double dep0 = d_.dep0;
  if (i_dep0_ >= 0) {
    double u = x[i_dep0_], a = pr[4], b = pr[5];
    // log dep0 and log(1 - dep0) of dep0 = 1 / (1 + e^-u), without cancellation
    double ld = u > 0 ? -std::log1p(std::exp(-u)) : u - std::log1p(std::exp(u));
    double l1d = ld - u;
    dep0 = std::exp(ld);
    lp += Rf_lgammafn(a + b) - Rf_lgammafn(a) - Rf_lgammafn(b) + a * ld + b * l1d;
    if (grad) grad[i_dep0_] = a * (1.0 - dep0) - b * dep0;
  }
  double proc_var = d_.proc_var;
  if (i_proc_ >= 0) {
    double du;
    lp += log_invgamma_lp(x[i_proc_], pr[6], pr[7], &du);
    if (grad) grad[i_proc_] = du;
    proc_var = std::exp(x[i_proc_]);
  }
  const double sp = std::sqrt(proc_var);
  for (int j = 0; j < J; ++j) {
    double du;
    const double* q = pr + 8 + 4 * j;
    lp += log_invgamma_lp(x[i_obs_ + j], q[2], 1.0 / q[3], &du);
    if (grad) grad[i_obs_ + j] = du;
  }
  const double* z = x + i_z_;
  if (!d_.centred) {
    for (int t = 0; t + 1 < n; ++t) {
      lp += -0.5 * kLogTwoPi - 0.5 * z[t] * z[t];
      if (grad) grad[i_z_ + t] = -z[t];
    }
  }
  if (!std::isfinite(lp)) return R_NegInf;

  // Forward: the biomass recursion and the available biomass. Non-centred,
  // B_{t+1} = g_t exp(sigma_p z_t); centred, B_{t+1} = exp(x) and the
  // deviation eta_t = log B_{t+1} - log g_t has density N(0, sigma_p^2).
  const double pm1 = d_.p - 1.0;
  const double* C = d_.catches;
  B[0] = dep0;
  const double half_log_var = 0.5 * (kLogTwoPi + std::log(proc_var));
  for (int t = 0; t + 1 < n; ++t) {
    double b = B[t];
    double bp = surplus_power(b, pm1);
    w_.bpow[t] = bp;
    double g = surplus_step(b, r, bp, C[t] / K);
    bool fl = g < 0.01;
    w_.floor[t] = fl ? 1.0 : 0.0;
    double gf = fl ? 0.01 : g;
    if (d_.centred) {
      w_.grow[t] = gf;
      B[t + 1] = std::exp(z[t]);
      double eta = z[t] - std::log(gf);
      w_.eta[t] = eta;
      lp += -half_log_var - 0.5 * eta * eta / proc_var;
    } else {
      double e = std::exp(sp * z[t]);
      w_.grow[t] = e;
      w_.eta[t] = sp * z[t];
      B[t + 1] = gf * e;
    }
    if (!std::isfinite(B[t + 1])) return R_NegInf;
  }
  if (!std::isfinite(lp)) return R_NegInf;
  for (int t = 0; t < n; ++t) {
    double a = B[t] - d_.cfrac * C[t] / K;
    bool fl = a < 0.01;
    w_.afloor[t] = fl ? 1.0 : 0.0;
    A[t] = fl ? 0.01 : a;
    w_.adj[t] = 0.0;
  }

  // Each index with log q_j integrated out.
  double gK = 0.0;
  for (int j = 0; j < J; ++j) {
    const double* q = pr + 8 + 4 * j;
    const double m0 = q[0], s0 = q[1];
    const double v = std::exp(x[i_obs_ + j]);
    const int lo = d_.obs_begin[j], hi = d_.obs_begin[j + 1];
    double S = m0 / s0, P = 1.0 / s0, logw = 0.0;
    for (int i = lo; i < hi; ++i) {
      double vt = v + d_.obs_se2[i];
      double y = d_.obs_log[i] - std::log(A[d_.obs_year[i]]);
      S += y / vt;
      P += 1.0 / vt;
      logw -= std::log(vt);
    }
    const double M = S / P;
    w_.M[j] = M;
    w_.P[j] = P;
    if (hi == lo) continue;  // no observation: log q_j keeps its prior, L = 1
    double Q = (m0 - M) * (m0 - M) / s0, dv = 0.0;
    for (int i = lo; i < hi; ++i) {
      double vt = v + d_.obs_se2[i];
      int t = d_.obs_year[i];
      double y = d_.obs_log[i] - std::log(A[t]);
      double res = y - M;
      Q += res * res / vt;
      if (grad) {
        double wt = 1.0 / vt;
        // d L / d A_t through y, and d L / d v through w_t = 1 / v_t
        if (w_.afloor[t] == 0.0) w_.adj[t] += wt * res / A[t];
        dv += (0.5 * vt - 0.5 / P - 0.5 * res * res) * (-wt * wt);
      }
    }
    lp += -0.5 * (hi - lo) * kLogTwoPi + 0.5 * logw - 0.5 * std::log(s0) - 0.5 * std::log(P) -
          0.5 * Q;
    if (grad) grad[i_obs_ + j] += dv * v;
  }
  if (!std::isfinite(lp)) return R_NegInf;
  if (!grad) return lp;

  // Backward: the adjoint of the recursion.
  for (int t = 0; t < n; ++t) {
    if (w_.afloor[t] == 0.0) gK += w_.adj[t] * d_.cfrac * C[t] / (K * K);
  }
  double gr = 0.0, gsp = 0.0;
  if (d_.centred) {
    for (int t = n - 2; t >= 0; --t) {
      double e = w_.eta[t] / proc_var;
      grad[i_z_ + t] += -e + w_.adj[t + 1] * B[t + 1];
      gsp += -0.5 + 0.5 * w_.eta[t] * e;
      if (w_.floor[t] != 0.0) continue;
      double bg = e / w_.grow[t];
      double b = B[t], bp = w_.bpow[t];
      w_.adj[t] += bg * (1.0 + r * (1.0 - d_.p * bp));
      gr += bg * b * (1.0 - bp);
      gK += bg * C[t] / (K * K);
    }
  } else {
    for (int t = n - 2; t >= 0; --t) {
      double a1 = w_.adj[t + 1];
      gsp += a1 * B[t + 1] * z[t];
      grad[i_z_ + t] += a1 * B[t + 1] * sp;
      if (w_.floor[t] != 0.0) continue;
      double bg = a1 * w_.grow[t];
      double b = B[t], bp = w_.bpow[t];
      w_.adj[t] += bg * (1.0 + r * (1.0 - d_.p * bp));
      gr += bg * b * (1.0 - bp);
      gK += bg * C[t] / (K * K);
    }
    // sigma_p = exp(u / 2): d sigma_p / du = sigma_p / 2
    gsp *= 0.5 * sp;
  }
  grad[0] += gr * r;
  grad[1] += gK * K;
  if (i_dep0_ >= 0) grad[i_dep0_] += w_.adj[0] * dep0 * (1.0 - dep0);
  if (i_proc_ >= 0) grad[i_proc_] += gsp;
  return lp;
}

namespace {

SEXP list_elt(const char* entry, SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
  }
  arg_error(entry, "`args` has no element `%s`", name);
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
  int nobs = 0;
  for (int j = 0; j < d.J; ++j) {
    begin[j] = nobs;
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
// process deviations eta_t = sigma_p z_t (n - 1), then the relative biomass
// (n). q_j is drawn from its normal full conditional given the states (the
// generated quantity that completes the collapsed draw), from R's generator
// inside the driver's bracket.
struct SpStateStore {
  const quelbrin::SpStateTarget* target;
  int ncol() const {
    return 4 + 2 * target->indices() + 2 * target->years() - 1;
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
    double pv = t.pos_proc() >= 0 ? std::exp(x[t.pos_proc()]) : t.fixed_proc_var();
    put(3, pv);
    for (int j = 0; j < J; ++j) {
      put(4 + j, std::exp(x[t.pos_obs() + j]));
      double lq = t.q_mean()[j] + norm_rand() / std::sqrt(t.q_prec()[j]);
      put(4 + J + j, std::exp(lq));
    }
    for (int k = 0; k + 1 < n; ++k) put(4 + 2 * J + k, t.eta()[k]);
    for (int k = 0; k < n; ++k) put(3 + 2 * J + n + k, B[k]);
  }
};

}  // namespace

// One NUTS chain of the state-space model (nuts.h for state and control).
extern "C" SEXP spStateNuts(SEXP args, SEXP state, SEXP control) {
  const char* entry = "spStateNuts";
  quelbrin::SpStateTarget target = quelbrin::read_spstate(entry, args);
  SpStateStore store{&target};
  return quelbrin::nuts_call(entry, target, state, control, store.ncol(), store);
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
