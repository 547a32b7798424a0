// Stock-recruitment curves with a linear part on the log scale: the adaptive
// chain's model for the Beverton-Holt curve in its (a, b) form, and for any
// curve with autocorrelated residuals or environmental covariates. Each
// curve's source file supplies its curve g, as set out below, and declares
// its entries.
//
//   log R_t = l + log g(S_t; theta) + sum_j gamma_j x_tj + e_t
//
// g is the curve without its location l (log alpha, log a; absent for the
// steepness form of the Beverton-Holt curve, whose level is fixed by S0, h
// and spr0), the x_tj are covariates (centred by the R layer) with effects
// gamma_j, and the residuals are N(0, sigma2) or a stationary AR(1):
//   e_1 ~ N(0, sigma2 / (1 - rho^2)),  e_t = rho e_{t-1} + u_t,  u_t ~ N(0, sigma2).
//
// With y_t = log R_t - log g(S_t; theta) and c = (l, gamma), the innovations
// are linear in c: u_1 = sqrt(1 - rho^2) (y_1 - w_1'c) with w_1 = (1, x_1),
// and u_t = (y_t - rho y_{t-1}) - (w_t - rho w_{t-1})'c. Given theta and rho,
// c is a normal regression on the transformed rows (Prais and Winsten 1954)
// with the independent normal priors N(m_k, v_k): it is integrated out of
// the Metropolis target in closed form and drawn from its full conditional
// after the step, and sigma2 keeps its conjugate draw from the n
// innovations. The Metropolis block is theta, and rho on the logit scale of
// (-1, 1) with rho = 2Y - 1, Y ~ Beta(s1, s2).
//
// The marginal, with r = z - W m (z, W the transformed rows, V = diag(v)):
//   z ~ N(W m, sigma2 I + W V W'), so, with A = sigma2 V^-1 + W'W,
//   log p = -(n/2) log(2 pi sigma2) - (1/2) (sum log v_k + log det A
//           - q log sigma2) - (r'r - (W'r)' A^-1 (W'r)) / (2 sigma2).

// A curve is a type with
//   nprior, dim, ncol       its prior length, Metropolis components and
//                           draw columns;
//   location                whether log g leaves a location l to the
//                           regression;
//   names[dim], scale[dim]  its components' names and unconstrained scales;
//   setup(entry, prior, extra)  checks the whole prior vector (the gamma
//                           prior on 1/sigma2 included) and reads what the
//                           curve needs;
//   log_prior(x)            the log prior of theta = x[0 .. dim - 1];
//   begin(x)                forms once what log_shape reuses at a state;
//   log_shape(S, log S, x)  log g(S; theta);
//   store(out, row, nrow, x, l)  its ncol columns of one draw.
// Its source file then declares the three entries with one line,
//   QUELBRIN_SR_LINEAR_ENTRIES(RickerCurve, rickerArxAdapt, rickerArxAdaptLp,
//                              rickerArxAdaptMode)
// and lists them in its routine table (routines.h).

#ifndef QUELBRIN_SRLINEAR_H
#define QUELBRIN_SRLINEAR_H

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>

#include "adapt.h"
#include "args.h"
#include "mode.h"
#include "priors.h"
#include "scratch.h"
#include "srdata.h"

namespace quelbrin {
namespace linear {

// At most this many linear coefficients (the location and the covariates'
// effects): the model's state lives in fixed arrays.
constexpr int kMaxCoef = 16;

// The lower Cholesky factor of the q x q matrix A (column-major) in place;
// false unless A is positive definite.
bool cholesky(double* A, int q);

// The sums one state's pass forms: r'r, W'r and W'W of the transformed rows
// about the prior means, and that state's rho.
struct Sums {
  double rtr, rho;
  double wtr[kMaxCoef], wtw[kMaxCoef * kMaxCoef];
};

template <class Curve, bool AR>
struct SrLinear : quelbrin::SrData {
  static constexpr int dim = Curve::dim + (AR ? 1 : 0);
  const char* names[dim];
  int ncol;
  Scale scale[dim];
  Curve curve;

  const double* log_rec;
  const double* log_ssb;
  const double* X;  // n x p covariates, column-major
  int p, q, loc;    // covariates, coefficients, 1 if the curve has a location
  double m0[kMaxCoef], v0[kMaxCoef], log_v0_sum;
  quelbrin::BetaPrior rho_lp;
  double* y[2];  // log R - log g of each slot's state
  Sums sums[2];
  double coef[kMaxCoef];  // the last draw of (l, gamma)
  // Kept for the last sigma2 asked for, with the Cholesky factor of A of
  // each slot (a function of sigma2 and the slot's sums alone).
  mutable double memo_sigma2[2], memo_value[2];

  int work() const { return n * (q + 1); }

  // Row t of the transformed design, w_t - rho w_{t-1} (scaled by
  // sqrt(1 - rho^2) at t = 0), into w; returns the transformed y.
  double row(const double* yy, double rho, double c0, int t, double* w) const {
    if (!AR || t == 0) {
      double c = AR ? c0 : 1.0;
      if (loc) w[0] = c;
      for (int j = 0; j < p; ++j) w[loc + j] = c * X[t + (R_xlen_t) j * n];
      return c * yy[t];
    }
    if (loc) w[0] = 1.0 - rho;
    for (int j = 0; j < p; ++j)
      w[loc + j] = X[t + (R_xlen_t) j * n] - rho * X[t - 1 + (R_xlen_t) j * n];
    return yy[t] - rho * yy[t - 1];
  }

  double prepare(const double* x, int slot) {
    curve.begin(x);
    double lp = curve.log_prior(x);
    double rho = 0.0, c0 = 1.0;
    if (AR) {
      rho = x[Curve::dim];
      // rho = 2Y - 1: the density of Y over 2; and the stationary first
      // residual's variance sigma2 / (1 - rho^2) gives the Jacobian
      // (1/2) log(1 - rho^2) of its scaled innovation.
      lp += rho_lp(0.5 * (rho + 1.0)) - M_LN2;
      double one_m = (1.0 - rho) * (1.0 + rho);
      c0 = std::sqrt(one_m);
      lp += 0.5 * std::log(one_m);
    }
    double* yy = y[slot];
    for (int t = 0; t < n; ++t) yy[t] = log_rec[t] - curve.log_shape(ssb[t], log_ssb[t], x);
    Sums& s = sums[slot];
    s.rho = rho;
    s.rtr = 0.0;
    for (int k = 0; k < q; ++k) {
      s.wtr[k] = 0.0;
      for (int l = 0; l <= k; ++l) s.wtw[k + l * q] = 0.0;
    }
    double w[kMaxCoef];
    for (int t = 0; t < n; ++t) {
      double r = row(yy, rho, c0, t, w);
      for (int k = 0; k < q; ++k) r -= w[k] * m0[k];
      s.rtr += r * r;
      for (int k = 0; k < q; ++k) {
        s.wtr[k] += w[k] * r;
        for (int l = 0; l <= k; ++l) s.wtw[k + l * q] += w[k] * w[l];
      }
    }
    memo_sigma2[slot] = R_NaN;
    return lp;
  }

  // A = sigma2 V^-1 + W'W of a slot, factored into L; false if it is not
  // positive definite (rounding on a degenerate design).
  bool factor(int slot, double sigma2, double* L) const {
    const Sums& s = sums[slot];
    for (int k = 0; k < q; ++k)
      for (int l = 0; l <= k; ++l) {
        double a = s.wtw[k + l * q];
        if (k == l) a += sigma2 / v0[k];
        L[k + l * q] = a;
        if (l != k) L[l + k * q] = 0.0;
      }
    return cholesky(L, q);
  }

  double loglik(int slot, double sigma2) const {
    if (sigma2 == memo_sigma2[slot]) return memo_value[slot];
    const Sums& s = sums[slot];
    double value = (-0.5 * n) * std::log(2.0 * M_PI * sigma2);
    double quad = s.rtr;
    if (q > 0) {
      double L[kMaxCoef * kMaxCoef], c[kMaxCoef];
      if (!factor(slot, sigma2, L)) return R_NegInf;
      double logdet = 0.0;
      for (int k = 0; k < q; ++k) {
        double v = s.wtr[k];
        for (int l = 0; l < k; ++l) v -= L[k + l * q] * c[l];
        c[k] = v / L[k + k * q];
        quad -= c[k] * c[k];
        logdet += 2.0 * std::log(L[k + k * q]);
      }
      if (quad < 0.0) quad = 0.0;
      value -= 0.5 * (log_v0_sum + logdet - q * std::log(sigma2));
    }
    value -= quad / (2.0 * sigma2);
    memo_sigma2[slot] = sigma2;
    memo_value[slot] = value;
    return value;
  }

  void accept() {
    double* t = y[0];
    y[0] = y[1];
    y[1] = t;
    sums[0] = sums[1];
    memo_sigma2[0] = memo_sigma2[1];
    memo_value[0] = memo_value[1];
  }

  // c = m + d, d ~ N(A^-1 W'r, sigma2 A^-1): with A = L L', solve L g = W'r
  // and L' d = g + sigma u. Returns half the sum of squared innovations at
  // the drawn c, formed by a pass over the rows.
  double conditional(double sigma2) {
    const Sums& s = sums[0];
    if (q > 0) {
      double L[kMaxCoef * kMaxCoef], g[kMaxCoef];
      if (!factor(0, sigma2, L)) {
        for (int k = 0; k < q; ++k) coef[k] = m0[k];
      } else {
        double sd = std::sqrt(sigma2);
        for (int k = 0; k < q; ++k) {
          double v = s.wtr[k];
          for (int l = 0; l < k; ++l) v -= L[k + l * q] * g[l];
          g[k] = v / L[k + k * q];
        }
        for (int k = 0; k < q; ++k) g[k] += sd * norm_rand();
        for (int k = q - 1; k >= 0; --k) {
          double v = g[k];
          for (int l = k + 1; l < q; ++l) v -= L[l + k * q] * coef[l];
          coef[k] = v / L[k + k * q];
        }
        for (int k = 0; k < q; ++k) coef[k] += m0[k];
      }
    }
    double c0 = AR ? std::sqrt((1.0 - s.rho) * (1.0 + s.rho)) : 1.0;
    double w[kMaxCoef], ss = 0.0;
    for (int t = 0; t < n; ++t) {
      double r = row(y[0], s.rho, c0, t, w);
      for (int k = 0; k < q; ++k) r -= w[k] * coef[k];
      ss += r * r;
    }
    return 0.5 * ss;
  }

  // The curve's columns, then rho, the effects and sigma2.
  void store(double* out, int r, int nrow, const double* x, double sigma2) const {
    R_xlen_t nr = nrow;
    curve.store(out, r, nr, x, loc ? coef[0] : 0.0);
    int col = Curve::ncol;
    if (AR) out[r + (col++) * nr] = x[Curve::dim];
    for (int j = 0; j < p; ++j) out[r + (col++) * nr] = coef[loc + j];
    out[r + col * nr] = sigma2;
  }
};

// The data, prior and extras of an entry, checked. `extra` is a list with
// `ar1` (TRUE or FALSE), `rho_prior` (the two beta shapes), `x` (the n x p
// covariates, centred), `coef_prior` (the p means, then the p variances, of
// the effects' normal priors) and, for the steepness form, `spr0`.
template <class Curve, bool AR>
inline void setup_model(SrLinear<Curve, AR>& m, const char* entry, SEXP rec, SEXP ssb, SEXP prior,
                 SEXP extra) {
  static_cast<quelbrin::SrData&>(m) = quelbrin::read_sr_adapt_data(entry, rec, ssb, prior,
                                                                          Curve::nprior);
  if (TYPEOF(extra) != VECSXP) quelbrin::arg_error(entry, "`extra` must be a list");
  // The curve checks its whole prior vector, the gamma prior on 1/sigma2
  // included, against its model's table.
  m.curve.setup(entry, m.prior, extra);
  for (int k = 0; k < Curve::dim; ++k) {
    m.names[k] = Curve::names[k];
    m.scale[k] = m.curve.scale[k];
  }
  m.loc = Curve::location ? 1 : 0;
  SEXP x = quelbrin::list_element(extra, "x");
  m.p = 0;
  m.X = nullptr;
  if (x != R_NilValue) {
    const double* xv = quelbrin::real_arg(entry, x, "extra$x", 0);
    R_xlen_t len = Rf_xlength(x);
    if (m.n == 0 ? len != 0 : len % m.n != 0)
      quelbrin::arg_error(entry, "`extra$x` must hold a whole number of columns of %d values",
                          m.n);
    m.p = m.n == 0 ? 0 : (int) (len / m.n);
    for (R_xlen_t i = 0; i < len; ++i)
      if (!std::isfinite(xv[i]))
        quelbrin::arg_error(entry, "`extra$x[%lld]` must be finite, not %g", (long long) i + 1,
                            xv[i]);
    m.X = xv;
  }
  m.q = m.loc + m.p;
  if (m.q > kMaxCoef)
    quelbrin::arg_error(entry, "the model takes at most %d covariates, not %d", kMaxCoef - m.loc,
                        m.p);
  if (m.loc) {
    m.m0[0] = m.prior[0];
    m.v0[0] = m.prior[1];
  }
  if (m.p > 0) {
    const double* cp = quelbrin::real_arg(entry, quelbrin::list_element(extra, "coef_prior"),
                                          "extra$coef_prior", 2 * m.p);
    for (int j = 0; j < m.p; ++j) {
      if (!std::isfinite(cp[j]))
        quelbrin::arg_error(entry, "`extra$coef_prior[%d]`, a prior mean, must be finite, not %g",
                            j + 1, cp[j]);
      if (!(cp[m.p + j] > 0.0) || !std::isfinite(cp[m.p + j]))
        quelbrin::arg_error(entry,
                            "`extra$coef_prior[%d]`, a prior variance, must be finite and "
                            "positive, not %g",
                            m.p + j + 1, cp[m.p + j]);
      m.m0[m.loc + j] = cp[j];
      m.v0[m.loc + j] = cp[m.p + j];
    }
  }
  m.log_v0_sum = 0.0;
  for (int k = 0; k < m.q; ++k) m.log_v0_sum += std::log(m.v0[k]);
  if (AR) {
    const double* rp = quelbrin::real_arg(entry, quelbrin::list_element(extra, "rho_prior"),
                                          "extra$rho_prior", 2);
    for (int k = 0; k < 2; ++k)
      if (!(rp[k] > 0.0) || !std::isfinite(rp[k]))
        quelbrin::arg_error(entry, "`extra$rho_prior[%d]`, a beta shape, must be finite and "
                            "positive, not %g", k + 1, rp[k]);
    m.rho_lp = quelbrin::beta_prior(rp[0], rp[1]);
    m.names[Curve::dim] = "rho";
    m.scale[Curve::dim] = quelbrin::interval_scale(-1.0, 1.0);
  }
  m.ncol = Curve::ncol + (AR ? 1 : 0) + m.p + 1;
  m.log_rec = quelbrin::log_table(REAL(rec), m.n);
  m.log_ssb = quelbrin::log_table(m.ssb, m.n);
  m.y[0] = quelbrin::scratch<double>(m.n);
  m.y[1] = quelbrin::scratch<double>(m.n);
  for (int k = 0; k < kMaxCoef; ++k) m.coef[k] = m.m0[k];
  m.memo_sigma2[0] = m.memo_sigma2[1] = R_NaN;
  m.memo_value[0] = m.memo_value[1] = 0.0;
}

// The `ar1` flag of an entry's extras, which picks the residual model.
bool ar1_flag(const char* entry, SEXP extra);

template <class Curve, bool AR>
SEXP run_linear(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP state,
                SEXP control) {
  SrLinear<Curve, AR> m;
  setup_model(m, entry, rec, ssb, prior, extra);
  quelbrin::AdaptState s = quelbrin::read_state(entry, state, m.dim, m.scale, m.names);
  quelbrin::AdaptControls c = quelbrin::read_adapt_controls(entry, control);
  return quelbrin::run_adaptive(m, s, c);
}

template <class Curve, bool AR>
SEXP lp_linear(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP theta,
               SEXP sigma2) {
  SrLinear<Curve, AR> m;
  setup_model(m, entry, rec, ssb, prior, extra);
  int npoint = quelbrin::read_points(entry, theta, sigma2, m.dim);
  return quelbrin::adaptive_lp(m, theta, sigma2, npoint);
}

template <class Curve, bool AR>
SEXP mode_linear(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP par) {
  SrLinear<Curve, AR> m;
  setup_model(m, entry, rec, ssb, prior, extra);
  return quelbrin::adaptive_mode(entry, m, par);
}

template <class Curve>
SEXP adapt_entry(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP state,
                 SEXP control) {
  if (ar1_flag(entry, extra))
    return run_linear<Curve, true>(entry, rec, ssb, prior, extra, state, control);
  return run_linear<Curve, false>(entry, rec, ssb, prior, extra, state, control);
}

template <class Curve>
SEXP lp_entry(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP theta,
              SEXP sigma2) {
  if (ar1_flag(entry, extra))
    return lp_linear<Curve, true>(entry, rec, ssb, prior, extra, theta, sigma2);
  return lp_linear<Curve, false>(entry, rec, ssb, prior, extra, theta, sigma2);
}

template <class Curve>
SEXP mode_entry(const char* entry, SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP par) {
  if (ar1_flag(entry, extra)) return mode_linear<Curve, true>(entry, rec, ssb, prior, extra, par);
  return mode_linear<Curve, false>(entry, rec, ssb, prior, extra, par);
}

}  // namespace linear
}  // namespace quelbrin

// The adaptive chain (adapt.h) of a curve with a linear part, its log
// target and the mode search on it (mode.h): extern "C" entries `adapt`, `lp`
// and `mode`, which read `extra$ar1` to choose between independent and AR(1)
// residuals.
#define QUELBRIN_SR_LINEAR_ENTRIES(curve, adapt, lp, mode)                                  \
  extern "C" SEXP adapt(SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP state,             \
                        SEXP control) {                                                     \
    return quelbrin::linear::adapt_entry<curve>(#adapt, rec, ssb, prior, extra, state,      \
                                                control);                                   \
  }                                                                                         \
  extern "C" SEXP lp(SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP theta, SEXP sigma2) { \
    return quelbrin::linear::lp_entry<curve>(#lp, rec, ssb, prior, extra, theta, sigma2);   \
  }                                                                                         \
  extern "C" SEXP mode(SEXP rec, SEXP ssb, SEXP prior, SEXP extra, SEXP par) {              \
    return quelbrin::linear::mode_entry<curve>(#mode, rec, ssb, prior, extra, par);         \
  }

#endif
