// The production model of surplus.cpp as a target of the No-U-Turn sampler
// (nuts.h): the log posterior of theta = (log r, log K[, logit dep0][, u],
// log sigma2) with log q integrated out in closed form, and its gradient by
// the adjoint of the biomass recursion, one forward and one backward pass
// over the years. With p sampled, u = log((phi - 1/e) / (1 - phi)) for
// phi = B_MSY/K = p^(-1/(p-1)) (surplus.h), phi has a Beta prior truncated
// to (1/e, 1), the r prior's meanlog is m_r + c(p), c(p) =
// log(p / (2 (p - 1))), and the first coordinate is log rs = log r - c(p),
// the adaptive entry's (spbayes.cpp): log rs ~ N(m_r, v_r) whatever p, and
// the map has unit Jacobian, so the density is that of (log r, u) at the
// same point; only the gradient in u gains d log r / du = c'(p) dp/du.
//
// Model (surplus.cpp): B_0 = dep0,
//   B_t = b + r b (1 - b^(p-1)) - C_{t-1} / K,  b = B_{t-1}, 0.01 where <= 0,
//   A_t = B_t - cfrac C_t / K, 0.01 where < 0,
//   y_i = log I_i - log A_{offset+i} = log q + e_i,  e_i ~ N(0, sigma2),
// log q ~ N(m0, v0), log r ~ N, log K ~ N, dep0 ~ Beta(a, b), 1/sigma2 ~
// Gamma(shape, scale). The density is the adaptive entry's (spAdaptLp) plus
// the Jacobian log sigma2 of sigma2 = exp(phi).
//
// With log q integrated out, the log likelihood depends on the y_i through
// their mean ybar and centred sum of squares css (NormalLocation::
// log_marginal):
//   L = -(m/2) log(2 pi s2) - (1/2) log(1 + m v0 / s2) - css / (2 s2)
//       - m (ybar - m0)^2 / (2 (s2 + m v0)),
// so dL/dy_i = -(y_i - ybar) / s2 - (ybar - m0) / (s2 + m v0), and
//   dL/ds2 = -m / (2 s2) + m v0 / (2 s2 (s2 + m v0)) + css / (2 s2^2)
//            + m (ybar - m0)^2 / (2 (s2 + m v0)^2).
// A floored B_t or A_t is a constant: its derivatives are 0 (the density is
// flat there in the parameters that produced it).
//
// The adjoint: lambda_t = dL/dB_t, all its paths included, gathered from
// the last year back: lambda_t gets dL/dA_t directly, and passes
// lambda_t dB_t/db to lambda_{t-1}, with dB_t/db = 1 + r (1 - p b^(p-1)),
// dB_t/dr = b (1 - b^(p-1)), dB_t/dK = C_{t-1} / K^2, dA_t/dK = cfrac C_t / K^2,
// and dB_t/dp = -r b b^(p-1) log b. The chain to u is
// dp/du = (dphi/du) / (dphi/dp), dphi/du = (phi - 1/e)(1 - phi) / (1 - 1/e).

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <algorithm>
#include <cmath>

#include "adapt.h"
#include "args.h"
#include "nuts.h"
#include "priors.h"
#include "routines.h"
#include "scratch.h"
#include "surplus.h"

namespace {

struct SurplusNuts {
  int d;  // 3, one more with dep0 estimated, one more with p sampled
  bool estimate_dep0, estimate_p;
  const double* catches;
  const double* ccatch;     // cfrac * catches[t]
  const double* log_index;  // log of the index
  int n, m, offset;
  const double* prior;
  double p, dep0;
  quelbrin::LogNormalPrior r_lp, K_lp;
  quelbrin::BetaPrior dep0_lp, bmsyk_lp;
  double g_shape, g_scale;
  // Work arrays of one evaluation (R_alloc'd): the trajectory, the partial
  // derivatives of each step (0 where floored), the residual means, the
  // adjoint, and the location statistics of the last evaluation.
  double* B;
  double* slope;  // dB_t/db
  double* dr;     // dB_t/dr
  double* dp;     // dB_t/dp (with p sampled)
  double* live;   // 1 where B_t is not floored, else 0
  double* y;
  double* dA;     // 1 where A_t is not floored, else 0
  double* lambda;
  double* stats;  // n, mean and css of the y_i, p and r, at the last evaluation

  int dim() const { return d; }

  double log_density(const double* x, double* grad) const {
    for (int k = 0; k < d; ++k) grad[k] = 0.0;
    const double lK = x[1];
    const double K = std::exp(lK), s2 = std::exp(x[d - 1]);
    double d0 = dep0, t0 = 0.0;
    if (estimate_dep0) {
      t0 = x[2];
      d0 = 1.0 / (1.0 + std::exp(-t0));
    }
    if (estimate_dep0 && !(d0 > 0.0 && d0 < 1.0)) return R_NegInf;
    const quelbrin::Scale phi_scale = quelbrin::interval_scale(quelbrin::kMinBmsyK, 1.0);
    double pp = p, u = 0.0, phi = 0.0, c = 0.0;
    if (estimate_p) {
      u = x[d - 2];
      phi = quelbrin::to_natural(u, phi_scale);
      pp = quelbrin::sp_shape_of_bmsyk(phi);
      if (!(phi > quelbrin::kMinBmsyK && phi < 1.0 && pp > 1.0 && pp < R_PosInf))
        return R_NegInf;
      c = quelbrin::sp_r_shift(pp);
    }
    // x[0] is log r, or log rs = log r - c with p sampled.
    const double lr = x[0] + c, r = std::exp(lr);
    if (!(r > 0.0 && r < R_PosInf && K > 0.0 && K < R_PosInf && s2 > 0.0 && s2 < R_PosInf))
      return R_NegInf;
    stats[3] = pp;
    stats[4] = r;

    // Forward: the trajectory as pdyn forms it, and the step's derivatives.
    const double pm1 = pp - 1.0;
    B[0] = d0;
    for (int t = 1; t < n; ++t) {
      double b = B[t - 1];
      double pw = pm1 == 1.0 ? b : (pm1 == 0.0 ? 1.0 : std::pow(b, pm1));
      double v = b + r * b * (1.0 - pw) - catches[t - 1] / K;
      if (v <= 0.0) {
        B[t] = 0.01;
        live[t] = 0.0;
        slope[t] = dr[t] = dp[t] = 0.0;
      } else {
        B[t] = v;
        live[t] = 1.0;
        slope[t] = 1.0 + r * (1.0 - pw) - r * pm1 * pw;
        dr[t] = b * (1.0 - pw);
        dp[t] = -r * b * pw * std::log(b);
      }
    }
    quelbrin::ShiftedSums sums;
    for (int i = 0; i < m; ++i) {
      // A year without a survey has no term; dA = 0 leaves it out of the
      // adjoint as well.
      if (ISNAN(log_index[i])) {
        dA[i] = 0.0;
        continue;
      }
      int t = offset + i;
      double a = B[t] - ccatch[t] / K;
      dA[i] = a < 0.0 ? 0.0 : 1.0;
      y[i] = log_index[i] - std::log(a < 0.0 ? 0.01 : a);
      sums.add(y[i]);
    }
    quelbrin::LocationStats st = sums.stats();
    stats[0] = st.n;
    stats[1] = st.mean;
    stats[2] = st.css;
    quelbrin::NormalLocation loc{prior};
    double L = loc.log_marginal(st, s2);

    // Priors with the Jacobians of the unconstrained scale: the normal
    // density of x[0] (log r, or log rs), whose mean is the prior's meanlog
    // either way.
    double lp = L + r_lp(x[0]) + x[0] + K_lp(lK) + lK +
                quelbrin::log_sigma2_prior(s2, g_shape, g_scale) + x[d - 1];
    if (estimate_dep0)
      lp += dep0_lp(d0) + quelbrin::log_jacobian(t0, quelbrin::interval_scale(0.0, 1.0));
    if (estimate_p) lp += bmsyk_lp(phi) + quelbrin::log_jacobian(u, phi_scale);
    if (!(lp > R_NegInf) || std::isnan(lp)) return R_NegInf;

    // Backward: the adjoint of the recursion.
    double gr = 0.0, gK = 0.0, gs2 = 0.0, gp = 0.0;
    for (int t = 0; t < n; ++t) lambda[t] = 0.0;
    if (m > 0) {
      const double v0 = prior[1], mm = st.n, delta = st.mean - prior[0];
      const double ybar = st.mean, w = s2 + mm * v0;
      for (int i = 0; i < m; ++i) {
        if (dA[i] == 0.0) continue;
        int t = offset + i;
        double a = B[t] - ccatch[t] / K;
        double dLdy = -(y[i] - ybar) / s2 - delta / w;
        double dLdA = -dLdy / a;
        lambda[t] += dLdA;
        gK += dLdA * ccatch[t] / (K * K);
      }
      gs2 = -mm / (2.0 * s2) + mm * v0 / (2.0 * s2 * w) + st.css / (2.0 * s2 * s2) +
            mm * delta * delta / (2.0 * w * w);
    }
    for (int t = n - 1; t >= 1; --t) {
      double l = lambda[t];
      if (l == 0.0 || live[t] == 0.0) continue;
      lambda[t - 1] += l * slope[t];
      gr += l * dr[t];
      gp += l * dp[t];
      gK += l * catches[t - 1] / (K * K);
    }
    grad[0] = gr * r - (x[0] - r_lp.meanlog) * 2.0 * r_lp.half_inv_var;
    grad[1] = gK * K - (lK - K_lp.meanlog) * 2.0 * K_lp.half_inv_var;
    if (estimate_dep0) {
      double a = dep0_lp.a1 + 1.0, b = dep0_lp.b1 + 1.0;
      grad[2] = lambda[0] * d0 * (1.0 - d0) + a * (1.0 - d0) - b * d0;
    }
    if (estimate_p) {
      // log r = log rs + c(p) moves with p at a fixed log rs.
      gp += gr * r * quelbrin::sp_dr_shift_dp(pp);
      const double lo = quelbrin::kMinBmsyK;
      double dphi_du = (phi - lo) * (1.0 - phi) / (1.0 - lo);
      double dp_du = dphi_du / quelbrin::sp_dbmsyk_dp(pp, phi);
      double g_phi = bmsyk_lp.a1 / phi - bmsyk_lp.b1 / (1.0 - phi);
      // log Jacobian log(phi - lo) + log(1 - phi) - log(1 - lo) in u.
      double g_jac = (1.0 - phi) / (1.0 - lo) - (phi - lo) / (1.0 - lo);
      grad[d - 2] = gp * dp_du + g_phi * dphi_du + g_jac;
    }
    grad[d - 1] = gs2 * s2 - g_shape + std::exp(-x[d - 1]) / g_scale;
    return lp;
  }
};

// The kept row: q drawn from its full conditional given the position, then
// r, K, sigma2, dep0 (and p when it is sampled), the columns of the adaptive
// entry without the biomass: r, K, dep0 and p give it back bit for bit
// (spBiomass forms K B_t from pdyn's trajectory as the forward pass here
// does), so a long series costs a few columns a draw, not one per year.
struct SurplusNutsStore {
  const SurplusNuts* target;
  double* grad;  // scratch of dim doubles
  void operator()(const double* x, double* out, int row, int nrow) const {
    const SurplusNuts& t = *target;
    t.log_density(x, grad);
    double s2 = std::exp(x[t.d - 1]);
    double K = std::exp(x[1]);
    double log_q = quelbrin::NormalLocation{t.prior}.draw(
        quelbrin::LocationStats{t.stats[0], t.stats[1], t.stats[2]}, s2);
    double v[6] = {std::exp(log_q), t.stats[4], K, s2, t.B[0], t.stats[3]};
    int ncol = t.estimate_p ? 6 : 5;
    for (int k = 0; k < ncol; ++k) out[row + (R_xlen_t) k * nrow] = v[k];
  }
};

// The work arrays of the target, 7 n + 3 m + 5 doubles, zero-filled.
size_t sp_nuts_work_size(const quelbrin::SpAdaptArgs& a) {
  return 7 * (size_t) a.n + 3 * (size_t) a.m + 5;
}

// The log-density entry is what a mode search calls, hundreds of times per
// fit: its work arrays come from one buffer kept from call to call and only
// ever grown, so that a call leaves nothing for R's collector. (At 1,000
// years the R_alloc'd arrays of a mode search's calls came to over 100 MB
// before a collection, most of a long fit's peak memory.) The buffer is a
// plain pointer at file scope, owned by no object that an R error could
// skip, and R_Realloc keeps the old block when it fails.
double* g_lp_work = nullptr;
size_t g_lp_work_size = 0;

double* lp_work(size_t n) {
  if (n > g_lp_work_size) {
    g_lp_work = g_lp_work ? R_Realloc(g_lp_work, n, double) : R_Calloc(n, double);
    g_lp_work_size = n;
  }
  std::fill(g_lp_work, g_lp_work + n, 0.0);
  return g_lp_work;
}

// The target over `work` (sp_nuts_work_size(a) zero-filled doubles).
SurplusNuts sp_nuts_target(const quelbrin::SpAdaptArgs& a, double* work) {
  SurplusNuts t;
  t.estimate_dep0 = a.estimate_dep0;
  t.estimate_p = a.estimate_p;
  t.d = 3 + a.estimate_dep0 + a.estimate_p;
  t.catches = a.catches;
  auto take = [&work](int k) {
    double* out = work;
    work += k;
    return out;
  };
  double* cc = take(a.n);
  for (int i = 0; i < a.n; ++i) cc[i] = a.cfrac * a.catches[i];
  t.ccatch = cc;
  double* log_index = take(a.m);
  for (int i = 0; i < a.m; ++i) log_index[i] = std::log(a.index[i]);
  t.log_index = log_index;
  t.n = a.n;
  t.m = a.m;
  t.offset = a.n - a.m;
  t.prior = a.prior;
  t.p = a.p;
  t.dep0 = a.dep0;
  t.r_lp = quelbrin::lognormal_prior(a.prior[2], a.prior[3]);
  t.K_lp = quelbrin::lognormal_prior(a.prior[4], a.prior[5]);
  t.dep0_lp = a.estimate_dep0 ? quelbrin::beta_prior(a.prior[8], a.prior[9])
                              : quelbrin::BetaPrior{0.0, 0.0, 0.0};
  t.bmsyk_lp = a.estimate_p ? quelbrin::beta_prior(a.prior[a.i_bmsyk], a.prior[a.i_bmsyk + 1])
                            : quelbrin::BetaPrior{0.0, 0.0, 0.0};
  t.g_shape = a.prior[6];
  t.g_scale = a.prior[7];
  t.B = take(a.n);
  t.slope = take(a.n);
  t.dr = take(a.n);
  t.dp = take(a.n);
  t.live = take(a.n);
  t.y = take(a.m);
  t.dA = take(a.m);
  t.lambda = take(a.n);
  t.stats = take(5);
  return t;
}

}  // namespace

// One NUTS chain of the production model from `state` (nuts.h), dep0 = NA
// estimating dep0 and p = NA sampling p; the draws have the adaptive
// entry's parameter columns.
extern "C" SEXP spNuts(SEXP catches, SEXP index, SEXP prior, SEXP p, SEXP dep0, SEXP cfrac,
                       SEXP state, SEXP control) {
  const char* entry = "spNuts";
  quelbrin::SpAdaptArgs a = quelbrin::read_sp_adapt_args(entry, catches, index, prior, p, dep0,
                                                         cfrac);
  SurplusNuts t = sp_nuts_target(a, quelbrin::scratch<double>(sp_nuts_work_size(a)));
  SurplusNutsStore store{&t, quelbrin::scratch<double>(t.d)};
  return quelbrin::nuts_call(entry, t, state, control, a.estimate_p ? 6 : 5, store);
}

// The log density and gradient of spNuts's target at each row of theta.
extern "C" SEXP spNutsLp(SEXP catches, SEXP index, SEXP prior, SEXP p, SEXP dep0, SEXP cfrac,
                         SEXP theta) {
  const char* entry = "spNutsLp";
  quelbrin::SpAdaptArgs a = quelbrin::read_sp_adapt_args(entry, catches, index, prior, p, dep0,
                                                         cfrac);
  SurplusNuts t = sp_nuts_target(a, lp_work(sp_nuts_work_size(a)));
  return quelbrin::nuts_lp_grad(entry, t, theta);
}

// The .Call entries of the model, registered by init.cpp.
QUELBRIN_ROUTINES(spnuts,
                  QUELBRIN_CALL(spNuts),
                  QUELBRIN_CALL(spNutsLp))
