// State-space generalised production model: the production step of
// surplus.h with lognormal process error, fitted to several abundance
// indices with gaps. The log density on the unconstrained scale and its
// gradient, for a gradient-based sampler.
//
// Relative biomass B_t (biomass over K), t = 0 .. n-1:
//
//   B_0 = dep0,  B_{t+1} = g(B_t, C_t) exp(sigma_p z_t),  z_t ~ N(0, 1),
//   g(B, C) = max(B + r B (1 - B^(p-1)) - C / K, 0.01),
//
// so eta_t = sigma_p z_t ~ N(0, sigma_p^2) (the non-centred form: the z_t are
// a priori independent of sigma_p, which keeps the posterior free of the
// funnel a small sigma_p would make). Index j, year t (observed years only):
//
//   log I_jt = log q_j + log A_t + e_jt,  e_jt ~ N(0, sigma_j^2 + se_jt^2),
//   A_t = max(B_t - cfrac C_t / K, 0.01).
//
// log q_j ~ N(m_j, s_j) is integrated out in closed form: given the states,
// y_jt = log I_jt - log A_t ~ N(log q_j, v_jt) with v_jt = sigma_j^2 + se_jt^2,
// and the marginal likelihood is Gaussian with precision P_j = 1/s_j + sum w_jt
// (w = 1/v) and mean M_j = (m_j/s_j + sum w_jt y_jt) / P_j, which are also the
// full conditional of log q_j.
//
// The unconstrained vector x is, in order: log r, log K, the coordinate v
// of dep0 (when estimated; see log_dep0_of()), log sigma_p^2 (when
// estimated and not integrated out), log sigma_j^2 for each index, log(p -
// 1) (when p is sampled), and z_0 .. z_{n-2} (or, in the centred form,
// log B_1 .. log B_{n-1}). Priors: log r ~ N, log K ~ N, dep0 ~ Beta,
// sigma_p^2 ~ inverse gamma (shape, scale), 1/sigma_j^2 ~ Gamma (shape, scale), so sigma_j^2
// is inverse gamma with the reciprocal scale. The density includes every
// normalising constant and the Jacobians of the transformations.
#ifndef QUELBRIN_SPSTATE_H
#define QUELBRIN_SPSTATE_H

#include <R.h>
#include <Rinternals.h>

namespace quelbrin {

// The model's data and constants, all in the internal (median-scaled)
// units; arrays are owned by the caller (R_alloc'd or R vectors).
struct SpStateData {
  int n = 0;  // years
  int J = 0;  // indices
  const double* catches = nullptr;  // n
  double cfrac = 0.0, p = 2.0;
  // Observations grouped by index: those of index j are obs_begin[j] ..
  // obs_begin[j + 1] - 1, each with its year, log index and squared
  // standard error (0 where none was given).
  const int* obs_begin = nullptr;  // J + 1
  const int* obs_year = nullptr;
  const double* obs_log = nullptr;
  const double* obs_se2 = nullptr;
  // r_meanlog, r_varlog, K_meanlog, K_varlog, dep0_shape1, dep0_shape2,
  // proc_shape, proc_scale, then for each index q_meanlog, q_varlog,
  // prec_shape, prec_scale.
  const double* prior = nullptr;
  bool est_dep0 = true;
  double dep0 = 1.0;  // used when fixed
  // The bend a of the scale that an estimated dep0 moves on (1: the logit;
  // see log_dep0_of()).
  double dep0_bend = 1.0;
  bool est_proc = true;
  double proc_var = 0.01;  // sigma_p^2, used when fixed
  // The centred form: the states are log B_1 .. log B_{n-1} themselves
  // rather than the z_t, with log B_{t+1} ~ N(log g_t, sigma_p^2).
  bool centred = false;
  // With sigma_p^2 estimated in the centred form, it may be integrated out:
  // given the deviations eta_t (m = n - 1 of them, S = sum eta_t^2), its
  // inverse-gamma (a, b) prior makes their marginal density
  //   b^a Gamma(a + m/2) / (Gamma(a) (2 pi)^(m/2) (b + S/2)^(a + m/2)),
  // a multivariate t, and sigma_p^2 | eta is inverse gamma (a + m/2, b + S/2),
  // drawn with each kept state. x then holds no sigma_p^2, and the sampler
  // meets no funnel between sigma_p and the states.
  bool collapsed = false;
  // The shape p sampled under a Beta (shape1, shape2) prior on B_MSY/K =
  // p^(-1/(p-1)), which p > 1 confines to (1/e, 1): the Beta is truncated
  // there. x then holds u = log(p - 1) before the states.
  bool est_p = false;
  double bmsyk_a = 1.0, bmsyk_b = 1.0;
  // A Metropolis move between the sampler's transitions that scales every
  // process deviation at once (centred and collapsed only).
  bool scale_move = false;
  // Every observation of index j without a standard error of its own
  // (se2 = 0), so that its variance is sigma_j^2 in every year: 1 or 0.
  const int* plain_var = nullptr;  // J
};

// Work arrays of one target, n or J elements each.
struct SpStateWork {
  double* B;      // relative biomass
  double* bpow;   // B^(p-1)
  double* grow;   // exp(sigma_p z_t) of the step into year t + 1
  double* floor;  // 1 where the step into year t + 1 hit the floor
  double* A;      // available biomass
  double* afloor; // 1 where A was floored
  double* adj;    // d log density / d B_t
  double* eta;    // the process deviation of the step into year t + 1
  double* M;      // per index: the conditional mean of log q_j
  double* P;      // per index: its precision
  double* logB;   // log B_t
  double* logA;   // log A_t
  double* y;      // per observation: log I - log A
  double* proc;   // the full conditional of sigma_p^2 when it is integrated
                  // out: its inverse-gamma shape and scale (2 elements)
};

class SpStateTarget {
 public:
  SpStateTarget(const SpStateData& data, const SpStateWork& work);

  int dim() const { return dim_; }
  int years() const { return d_.n; }
  int indices() const { return d_.J; }
  // The log density at x (unconstrained) and its gradient in grad (when
  // grad is not null); -Inf outside the support or where the biomass is not
  // finite.
  double log_density(const double* x, double* grad) const;
  // After log_density(): the relative biomass, and the mean and precision
  // of the full conditional of each log q_j.
  const double* biomass() const { return w_.B; }
  const double* q_mean() const { return w_.M; }
  const double* q_prec() const { return w_.P; }
  const double* eta() const { return w_.eta; }
  // After log_density(), when sigma_p^2 is integrated out: the shape and the
  // scale of its inverse-gamma full conditional.
  bool proc_collapsed() const { return d_.collapsed; }
  bool scale_move() const { return d_.scale_move; }
  const double* proc_conditional() const { return w_.proc; }
  // The centred state with every process deviation eta_t scaled by
  // lambda and the parameters kept: out = x, with log B_1 .. log B_{n-1}
  // formed again by the recursion log B_{t+1} = log g(B_t) + lambda eta_t.
  // The map from the deviations to the log biomass is lower triangular
  // with a unit diagonal (a floored g is constant), so its Jacobian is 1:
  // in x the scaling has the Jacobian lambda^(n-1) of the deviations. False
  // (out unusable) where the biomass is not finite.
  bool scale_deviations(const double* x, double lambda, double* out) const;
  // The positions of the parameters in x (-1 where fixed).
  double fixed_proc_var() const { return d_.proc_var; }
  int pos_dep0() const { return i_dep0_; }
  int pos_proc() const { return i_proc_; }
  int pos_obs() const { return i_obs_; }
  int pos_z() const { return i_z_; }
  int pos_p() const { return i_p_; }
  double fixed_p() const { return d_.p; }

 private:
  SpStateData d_;
  SpStateWork w_;
  int dim_, i_dep0_, i_proc_, i_obs_, i_p_, i_z_;
  // The terms of the log density that depend on the data and the prior only
  // (the normalising constants), formed once.
  double const_lp_;
  double log_dep0_fixed_;
};

// The target and its data read from the R list `args` (elements catch,
// index, se2, cfrac, p, dep0, proc_var, prior; see spstate.cpp), checked,
// with its work arrays R_alloc'd.
SpStateTarget read_spstate(const char* entry, SEXP args);

}  // namespace quelbrin

#endif
