// The No-U-Turn sampler: the fourth sampler family, for targets with a
// gradient on the unconstrained scale.
//
// A target plugs in with two members:
//
//   // A target for the NUTS driver: the log density on the unconstrained
//   // scale (Jacobian included) and its gradient. Returns -Inf (and any
//   // gradient) outside the support.
//   struct SomeTarget {
//     int dim() const;
//     double log_density(const double* x, double* grad) const;
//   };
//
// A target must own no memory (its work arrays are R_alloc'd by the entry),
// since an interrupt unwinds through the driver with the target alive.
//
// One transition (Hoffman and Gelman 2014, in the form Stan uses, Betancourt
// 2017): a momentum p ~ N(0, M) is drawn, and a trajectory of leapfrog steps
// of size eps is doubled forwards or backwards (a fair coin each time) until
// it turns back on itself or reaches 2^max_depth steps. Within a new subtree
// a state is chosen in proportion to exp(-H) (multinomial sampling, states
// combined progressively and uniformly); the subtree's choice replaces the
// transition's with probability min(1, W_new / W_old) (biased progressive
// sampling), which favours states far from the start. The trajectory stops
// by the generalised no-U-turn criterion on the sum rho of the momenta,
// tested over the whole trajectory and across the junctions of the two
// halves of every subtree (p_sharp = M^-1 p at the ends). A dense metric
// M^-1 = L L' is applied through its factor: the momentum and the gradient
// are held in the coordinates w of x = L w, where the metric is the
// identity, so that a leapfrog step costs the two triangular products L p
// and L' grad rather than two full products with M^-1. A leapfrog whose
// energy error exceeds 1000 (or whose density is not finite) is divergent
// and ends the trajectory.
//
// Warm-up (Stan's schedule): the step size by dual averaging (Hoffman and
// Gelman 2014; gamma 0.05, t0 10, kappa 0.75) towards a mean acceptance
// statistic delta (0.8 by default), restarted at every metric update with
// mu = log(10 eps); the metric M^-1 (the diagonal of the covariance, or all
// of it when dense) estimated in windows after an initial buffer of 75
// iterations: 25, 50, 100, ... each window's estimate, shrunk towards 1e-3 I
// as (n/(n+5)) S + 1e-3 (5/(n+5)) I (a dense window of n < 2d draws is
// pooled with the metric in use instead), taking effect at its end; a final
// buffer of 50 iterations adapts the step size alone. A warm-up shorter than
// 150 iterations scales the buffers to 15 %, 75 % and 10 % of it. After the
// warm-up the step size is the dual average exp(x_bar) and nothing adapts,
// so the kept draws come from one fixed kernel.
//
// Guarantees, as for the other families: R's generator is the only source
// of randomness (unif_rand, norm_rand); nuts_call() checks its arguments and
// allocates the result before it takes the generator, holds it for the run
// and hands it back on every path; the scratch of the run is R_alloc'd once
// before the loop, so nothing is allocated per iteration; interrupts are
// polled about every 0.1 s with the generator state handed back first and
// nothing owned by C++ alive. The whole chain state (position, step size,
// metric, the counters and sums of the adaptation) goes back to R, so that a
// chain continued from its returned state repeats one longer run exactly.

#ifndef QUELBRIN_NUTS_H
#define QUELBRIN_NUTS_H

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>
#include <cstring>

#include "adapt.h"
#include "args.h"
#include "scratch.h"

namespace quelbrin {

// The run's settings. warmup is the total warm-up of the chain: a state
// that has made some of it continues the schedule, and one that has made
// all of it (or more: a continuation asks for 0) only samples.
struct NutsControls {
  int niter = 0;           // kept draws
  long long warmup = 0;    // warm-up iterations of the chain in all
  int thin = 1;            // one iteration in thin is kept
  int max_depth = 10;      // at most 2^max_depth leapfrog steps per transition
  double delta = 0.8;      // the mean acceptance statistic the step size aims at
  bool dense = false;      // a dense metric rather than a diagonal one
  int work = 64;           // data values one density evaluation reads (polling stride)
  // The warm-up iteration at which this call stops (-1: none), so that a
  // chain can be looked at part way through its warm-up and continued from
  // its state exactly as if it had not stopped. No draws are kept then.
  long long warmup_stop = -1;
};

// The chain's state, in caller-owned arrays of the sizes given.
struct NutsState {
  double* x;          // position, dim
  double step;        // the step size used next
  double* metric;     // M^-1: dim (diagonal) or dim * dim (dense, column-major)
  // dual averaging of log eps
  double mu, s_bar, x_bar, da_count;
  // the windowed adaptation: warm-up iterations made, the current window's
  // size and last iteration, and the window's running mean and
  // sum of squares (dim, and dim or dim * dim)
  double done, window_size, window_end, est_n;
  double* est_mean;
  double* est_m2;
  // the sum of the acceptance statistics of all the chain's kept
  // iterations, carried across calls so that it is formed in one order
  double accept_total;
};

// What a transition reports.
struct NutsStats {
  double accept_stat;  // mean Metropolis acceptance over the trajectory
  int n_leapfrog;
  int depth;
  bool divergent;
  double energy;       // the Hamiltonian at the state chosen
  double lp;           // the log density there
};

namespace nuts_detail {

constexpr double kMaxDeltaH = 1000.0;

inline double log_sum_exp(double a, double b) {
  if (a == R_NegInf) return b;
  if (b == R_NegInf) return a;
  return a > b ? a + std::log1p(std::exp(b - a)) : b + std::log1p(std::exp(a - b));
}

// A point of the trajectory: position, momentum, gradient and log density.
struct Point {
  double* q;
  double* p;
  double* g;
  double lp;
};

// a . b over n elements, in four partial sums laid out so that the compiler
// can pair them in vector registers (a fixed order: the result does not
// depend on the machine).
inline double dot(const double* __restrict a, const double* __restrict b, int n) {
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  int i = 0;
  for (; i + 4 <= n; i += 4)
    for (int l = 0; l < 4; ++l) s[l] += a[i + l] * b[i + l];
  for (; i < n; ++i) s[0] += a[i] * b[i];
  return (s[0] + s[1]) + (s[2] + s[3]);
}

inline void copy_point(Point& to, const Point& from, int d) {
  std::memcpy(to.q, from.q, sizeof(double) * d);
  std::memcpy(to.p, from.p, sizeof(double) * d);
  std::memcpy(to.g, from.g, sizeof(double) * d);
  to.lp = from.lp;
}

}  // namespace nuts_detail

// The driver of one chain: the transition, the warm-up's adaptation and the
// scratch they work in. It holds references and views into the caller's
// scratch only, so it owns no memory.
template <class Target>
class Nuts {
 public:
  // Doubles of scratch a chain of dimension d needs.
  static size_t scratch_size(int d, int max_depth) {
    return (size_t) d * (kFixedVectors + d) + (size_t) d * (d + 1) / 2 +
           (size_t) kLevelVectors * d * (max_depth + 1);
  }

  Nuts(const Target& target, NutsState& state, const NutsControls& ctl, double* scratch)
      : t_(target), s_(state), c_(ctl), d_(target.dim()), w_(scratch) {
    point(z_);
    point(fwd_);
    point(bck_);
    point(sample_);
    point(propose_);
    point(init_);
    tmp_ = take(d_);
    grad_x_ = take(d_);
    sharp_ff_ = take(d_);
    sharp_fb_ = take(d_);
    sharp_bf_ = take(d_);
    sharp_bb_ = take(d_);
    p_fb_ = take(d_);
    p_bf_ = take(d_);
    rho_ = take(d_);
    rho_f_ = take(d_);
    rho_b_ = take(d_);
    rho_ext_ = take(d_);
    p_ff_ = take(d_);
    p_bb_ = take(d_);
    chol_ = take(d_ * d_);
    rows_ = take(d_ * (d_ + 1) / 2);
    for (int k = 0; k <= c_.max_depth && k < kMaxDepth; ++k) {
      Level& L = lv_[k];
      point(L.propose_final);
      L.p_init_end = take(d_);
      L.sharp_init_end = take(d_);
      L.rho_init = take(d_);
      L.p_final_beg = take(d_);
      L.sharp_final_beg = take(d_);
      L.rho_final = take(d_);
      L.rho_sub = take(d_);
    }
  }

  void set_poll(InterruptPoll* poll) { poll_ = poll; }

  // Prepares the metric's factor and the density at the state's position;
  // false when the position is outside the support. Draws nothing.
  bool begin() {
    factor_metric();
    std::memcpy(z_.q, s_.x, sizeof(double) * d_);
    evaluate(z_);
    return z_.lp > R_NegInf && !std::isnan(z_.lp);
  }

  // The first warm-up iteration of a fresh chain: the first step size and
  // the schedule's first window.
  void start_warmup() {
    long long init_buffer, term_buffer, base_window;
    buffers(c_.warmup, &init_buffer, &term_buffer, &base_window);
    s_.window_size = (double) base_window;
    s_.window_end = (double) (init_buffer + base_window - 1);
    restart_estimator();
    init_stepsize();
    restart_stepsize();
  }

  // One transition from the current point.
  NutsStats transition() {
    using nuts_detail::log_sum_exp;
    const int d = d_;
    const double eps = s_.step;
    draw_momentum(z_.p);
    copy(fwd_, z_);
    copy(bck_, z_);
    copy(sample_, z_);
    inv_metric_times(z_.p, sharp_ff_);
    for (int k = 0; k < d; ++k) {
      sharp_fb_[k] = sharp_bf_[k] = sharp_bb_[k] = sharp_ff_[k];
      p_ff_[k] = p_fb_[k] = p_bf_[k] = p_bb_[k] = z_.p[k];
      rho_[k] = z_.p[k];
    }
    double log_sum_weight = 0.0;
    double H0 = hamiltonian(z_);
    int n_leapfrog = 0;
    double sum_metro = 0.0;
    int depth = 0;
    divergent_ = false;

    while (depth < c_.max_depth) {
      for (int k = 0; k < d; ++k) rho_f_[k] = rho_b_[k] = 0.0;
      bool valid;
      double lsw_subtree = R_NegInf;
      if (unif_rand() > 0.5) {
        // Forwards: the trajectory so far is the backward end.
        copy(z_, fwd_);
        for (int k = 0; k < d; ++k) {
          rho_b_[k] = rho_[k];
          p_bf_[k] = p_fb_[k];
          sharp_bf_[k] = sharp_fb_[k];
        }
        valid = build_tree(depth, propose_, sharp_fb_, sharp_ff_, rho_f_, p_fb_, p_ff_, H0, eps,
                           n_leapfrog, lsw_subtree, sum_metro);
        copy(fwd_, z_);
      } else {
        copy(z_, bck_);
        for (int k = 0; k < d; ++k) {
          rho_f_[k] = rho_[k];
          p_fb_[k] = p_bf_[k];
          sharp_fb_[k] = sharp_bf_[k];
        }
        valid = build_tree(depth, propose_, sharp_bf_, sharp_bb_, rho_b_, p_bf_, p_bb_, H0, -eps,
                           n_leapfrog, lsw_subtree, sum_metro);
        copy(bck_, z_);
      }
      if (!valid) break;
      ++depth;
      // Biased progressive sampling: the new subtree's state replaces the
      // transition's with probability min(1, W_subtree / W_old).
      if (lsw_subtree > log_sum_weight) {
        copy(sample_, propose_);
      } else if (unif_rand() < std::exp(lsw_subtree - log_sum_weight)) {
        copy(sample_, propose_);
      }
      log_sum_weight = log_sum_exp(log_sum_weight, lsw_subtree);
      // The generalised criterion over the whole trajectory and across the
      // junction of the old and the new subtree.
      for (int k = 0; k < d; ++k) rho_[k] = rho_b_[k] + rho_f_[k];
      if (!criterion(sharp_bb_, sharp_ff_, rho_)) break;
      for (int k = 0; k < d; ++k) rho_ext_[k] = rho_b_[k] + p_fb_[k];
      if (!criterion(sharp_bb_, sharp_fb_, rho_ext_)) break;
      for (int k = 0; k < d; ++k) rho_ext_[k] = rho_f_[k] + p_bf_[k];
      if (!criterion(sharp_bf_, sharp_ff_, rho_ext_)) break;
    }
    copy(z_, sample_);
    NutsStats st;
    st.accept_stat = n_leapfrog > 0 ? sum_metro / n_leapfrog : 0.0;
    st.n_leapfrog = n_leapfrog;
    st.depth = depth;
    st.divergent = divergent_;
    st.energy = hamiltonian(z_);
    st.lp = z_.lp;
    return st;
  }

  // The warm-up's adaptation after a transition with acceptance statistic a.
  void adapt(double a) {
    // Dual averaging of log eps.
    s_.da_count += 1.0;
    double n = s_.da_count;
    if (a > 1.0) a = 1.0;
    double eta = 1.0 / (n + kT0);
    s_.s_bar = (1.0 - eta) * s_.s_bar + eta * (c_.delta - a);
    double x = s_.mu - s_.s_bar * std::sqrt(n) / kGamma;
    double x_eta = std::pow(n, -kKappa);
    s_.x_bar = (1.0 - x_eta) * s_.x_bar + x_eta * x;
    s_.step = std::exp(x);

    // The metric's windows.
    const long long W = c_.warmup;
    long long init_buffer, term_buffer, base_window;
    buffers(W, &init_buffer, &term_buffer, &base_window);
    const long long j = (long long) s_.done;
    if (j >= init_buffer && j < W - term_buffer && j != W) add_sample(z_.q);
    bool window_ends = j == (long long) s_.window_end && j != W;
    if (window_ends) next_window(W, term_buffer);
    s_.done += 1.0;
    if (window_ends) {
      update_metric();
      factor_metric();
      // A dense metric holds the gradient in the coordinates of its factor,
      // which has changed.
      if (c_.dense) evaluate(z_);
      init_stepsize();
      restart_stepsize();
    }
    // The kept draws use the dual average of the step size.
    if ((long long) s_.done == W) s_.step = std::exp(s_.x_bar);
  }

  // Stan's buffers: 75 iterations before the first window, 50 after the
  // last, windows from 25; scaled to 15 % and 10 % of a short warm-up.
  static void buffers(long long W, long long* init_buffer, long long* term_buffer,
                      long long* base_window) {
    long long ib = 75, tb = 50, bw = 25;
    if (ib + bw + tb > W) {
      ib = (long long) (0.15 * W);
      tb = (long long) (0.1 * W);
      bw = W - (ib + tb);
    }
    *init_buffer = ib;
    *term_buffer = tb;
    *base_window = bw;
  }

  void save_position() { std::memcpy(s_.x, z_.q, sizeof(double) * d_); }
  const double* position() const { return z_.q; }
  double log_density() const { return z_.lp; }

  // A move of another kernel between transitions: `move` may replace the
  // position (given with its log density) and returns true when it has, and
  // the density and gradient are then formed at the new position.
  template <class Move>
  void apply(Move& move, bool adapting) {
    if (move(z_.q, z_.lp, adapting)) evaluate(z_);
  }

 private:
  static constexpr int kMaxDepth = 30;
  static constexpr int kFixedVectors = 6 * 3 + 14;  // six points, fourteen vectors
  static constexpr int kLevelVectors = 3 + 7;       // one point, seven vectors
  static constexpr double kGamma = 0.05, kT0 = 10.0, kKappa = 0.75;

  // What one depth of build_tree() keeps while its second half is built:
  // that half's proposal, and the momenta, sharp momenta and sums at the
  // junction of the two halves.
  struct Level {
    nuts_detail::Point propose_final;
    double* p_init_end;
    double* sharp_init_end;
    double* rho_init;
    double* p_final_beg;
    double* sharp_final_beg;
    double* rho_final;
    double* rho_sub;
  };

  double* take(int n) {
    double* p = w_;
    w_ += n;
    return p;
  }
  void point(nuts_detail::Point& pt) {
    pt.q = take(d_);
    pt.p = take(d_);
    pt.g = take(d_);
    pt.lp = R_NegInf;
  }
  void copy(nuts_detail::Point& to, const nuts_detail::Point& from) {
    nuts_detail::copy_point(to, from, d_);
  }

  void restart_stepsize() {
    s_.mu = std::log(10.0 * s_.step);
    s_.s_bar = s_.x_bar = s_.da_count = 0.0;
  }

  // Stan's heuristic for a step size: double or halve eps until the
  // acceptance probability of one leapfrog step from the current point
  // crosses 0.8 (at most 100 changes, within 1e-300 and 1e7).
  void init_stepsize() {
    copy(init_, z_);
    double eps = s_.step;
    draw_momentum(z_.p);
    double H0 = hamiltonian(z_);
    leapfrog(z_, eps);
    double dH = H0 - energy(z_);
    int direction = dH > std::log(0.8) ? 1 : -1;
    for (int k = 0; k < 100; ++k) {
      copy(z_, init_);
      draw_momentum(z_.p);
      H0 = hamiltonian(z_);
      leapfrog(z_, eps);
      dH = H0 - energy(z_);
      if (direction == 1 && !(dH > std::log(0.8))) break;
      if (direction == -1 && !(dH < std::log(0.8))) break;
      double next = direction == 1 ? 2.0 * eps : 0.5 * eps;
      if (!(next < 1e7) || !(next > 1e-300)) break;
      eps = next;
    }
    copy(z_, init_);
    s_.step = eps;
  }

  // The next window doubles; one that would leave less than twice its size
  // before the final buffer runs to the final buffer.
  void next_window(long long W, long long term_buffer) {
    long long end = (long long) s_.window_end, size = (long long) s_.window_size;
    if (end == W - term_buffer - 1) return;
    size *= 2;
    end = (long long) s_.done + size;
    if (end != W - term_buffer - 1) {
      long long boundary = end + 2 * size;
      if (boundary >= W - term_buffer) end = W - term_buffer - 1;
    }
    s_.window_size = (double) size;
    s_.window_end = (double) end;
  }

  int m2_size() const { return c_.dense ? d_ * d_ : d_; }

  void restart_estimator() {
    s_.est_n = 0.0;
    for (int i = 0; i < d_; ++i) s_.est_mean[i] = 0.0;
    for (int i = 0; i < m2_size(); ++i) s_.est_m2[i] = 0.0;
  }

  // Welford's running mean and sums of squares (or of products, dense).
  void add_sample(const double* q) {
    s_.est_n += 1.0;
    double n = s_.est_n;
    for (int i = 0; i < d_; ++i) {
      tmp_[i] = q[i] - s_.est_mean[i];
      s_.est_mean[i] += tmp_[i] / n;
    }
    if (c_.dense) {
      for (int k = 0; k < d_; ++k) {
        const double dk = q[k] - s_.est_mean[k];
        double* col = s_.est_m2 + (size_t) k * d_;
        for (int i = 0; i < d_; ++i) col[i] += tmp_[i] * dk;
      }
    } else {
      for (int i = 0; i < d_; ++i) s_.est_m2[i] += tmp_[i] * (q[i] - s_.est_mean[i]);
    }
  }

  // The window's estimate, shrunk as Stan does, becomes M^-1, and the
  // estimator restarts. A window of fewer than 3 samples leaves M^-1 as it was.
  // A dense window of fewer than 2 d samples is pooled with the metric in use
  // instead, in proportion n / (2 d): its covariance has rank below d (or
  // little above), and shrunk towards 1e-3 I it makes a metric with
  // directions a thousand times too narrow, in which the trajectories of the
  // next window run to ten times their length (on a 44-year state-space
  // series, the early windows of 25 and 50 iterations cost half the warm-up).
  void update_metric() {
    double n = s_.est_n;
    if (c_.dense && n >= 3.0 && n < 2.0 * d_) {
      const double w = n / (2.0 * d_);
      for (int k = 0; k < d_ * d_; ++k)
        s_.metric[k] = w * s_.est_m2[k] / (n - 1.0) + (1.0 - w) * s_.metric[k];
    } else if (n >= 3.0) {
      double a = n / (n + 5.0), b = 1e-3 * 5.0 / (n + 5.0);
      if (c_.dense) {
        for (int i = 0; i < d_; ++i)
          for (int k = 0; k < d_; ++k)
            s_.metric[i + k * d_] = a * s_.est_m2[i + k * d_] / (n - 1.0) + (i == k ? b : 0.0);
      } else {
        for (int i = 0; i < d_; ++i) s_.metric[i] = a * s_.est_m2[i] / (n - 1.0) + b;
      }
    }
    restart_estimator();
  }

  // The lower Cholesky factor L of a dense M^-1 (L L' = M^-1). A metric
  // that is not positive definite is replaced by its diagonal (1 where that
  // is not positive).
  void factor_metric() {
    if (!c_.dense) return;
    cholesky();
    double* row = rows_;
    for (int i = 0; i < d_; ++i)
      for (int k = 0; k <= i; ++k) *row++ = chol_[i + (size_t) k * d_];
  }

  void cholesky() {
    const int d = d_;
    for (int k = 0; k < d * d; ++k) chol_[k] = 0.0;
    bool ok = true;
    for (int j = 0; j < d && ok; ++j) {
      double v = s_.metric[j + j * d];
      for (int k = 0; k < j; ++k) v -= chol_[j + k * d] * chol_[j + k * d];
      if (!(v > 0.0) || !std::isfinite(v)) {
        ok = false;
        break;
      }
      double ljj = std::sqrt(v);
      chol_[j + j * d] = ljj;
      for (int i = j + 1; i < d; ++i) {
        double s = s_.metric[i + j * d];
        for (int k = 0; k < j; ++k) s -= chol_[i + k * d] * chol_[j + k * d];
        chol_[i + j * d] = s / ljj;
      }
    }
    if (ok) return;
    for (int k = 0; k < d * d; ++k) chol_[k] = 0.0;
    for (int i = 0; i < d; ++i)
      for (int k = 0; k < d; ++k)
        if (i != k) s_.metric[i + k * d] = 0.0;
    for (int i = 0; i < d; ++i) {
      double v = s_.metric[i + i * d];
      if (!(v > 0.0) || !std::isfinite(v)) s_.metric[i + i * d] = v = 1.0;
      chol_[i + i * d] = std::sqrt(v);
    }
  }

  // p ~ N(0, M): z / sqrt(M^-1) for a diagonal metric. A dense metric
  // works in the coordinates w of x = L w (L L' = M^-1), where the metric is
  // the identity: the momentum and the gradient are held there, p = z.
  void draw_momentum(double* p) {
    const int d = d_;
    for (int k = 0; k < d; ++k) tmp_[k] = norm_rand();
    if (!c_.dense) {
      for (int k = 0; k < d; ++k) p[k] = tmp_[k] / std::sqrt(s_.metric[k]);
      return;
    }
    for (int k = 0; k < d; ++k) p[k] = tmp_[k];
  }

  // M^-1 p, the velocity of the position in the coordinates the momentum is
  // held in: p itself for a dense metric (see draw_momentum()).
  void inv_metric_times(const double* p, double* out) const {
    const int d = d_;
    if (!c_.dense) {
      for (int k = 0; k < d; ++k) out[k] = s_.metric[k] * p[k];
      return;
    }
    for (int k = 0; k < d; ++k) out[k] = p[k];
  }

  // out = L v: one dot product per row of L, read from the row-major copy
  // (rows_), so that each runs along contiguous memory. Formed column by
  // column instead (out += L[, k] v[k]), the loop loads and stores out at
  // every element and is not vectorised at -O2: it cost more than the
  // gradient of a 44-year series.
  void factor_times(const double* v, double* out) const {
    const double* row = rows_;
    for (int i = 0; i < d_; ++i) {
      out[i] = nuts_detail::dot(row, v, i + 1);
      row += i + 1;
    }
  }

  // out = L' v: one dot product per column of L (column-major).
  void factor_t_times(const double* v, double* out) const {
    const int d = d_;
    for (int k = 0; k < d; ++k) out[k] = nuts_detail::dot(chol_ + (size_t) k * d + k, v + k, d - k);
  }

  // The log density at z.q, and its gradient in the momentum's coordinates
  // (L' times the gradient for a dense metric).
  void evaluate(nuts_detail::Point& z) {
    if (!c_.dense) {
      z.lp = t_.log_density(z.q, z.g);
      return;
    }
    z.lp = t_.log_density(z.q, grad_x_);
    factor_t_times(grad_x_, z.g);
  }

  double hamiltonian(const nuts_detail::Point& z) {
    inv_metric_times(z.p, tmp_);
    return hamiltonian(z, tmp_);
  }

  // The Hamiltonian given sharp = M^-1 p already formed.
  double hamiltonian(const nuts_detail::Point& z, const double* sharp) const {
    return -z.lp + 0.5 * nuts_detail::dot(z.p, sharp, d_);
  }

  // The Hamiltonian, +Inf outside the support or where it is not a number.
  double energy(const nuts_detail::Point& z) {
    if (!(z.lp > R_NegInf)) return R_PosInf;
    double h = hamiltonian(z);
    return std::isnan(h) ? R_PosInf : h;
  }

  void leapfrog(nuts_detail::Point& z, double eps) {
    const int d = d_;
    for (int k = 0; k < d; ++k) z.p[k] += 0.5 * eps * z.g[k];
    if (c_.dense) {
      factor_times(z.p, tmp_);
    } else {
      inv_metric_times(z.p, tmp_);
    }
    for (int k = 0; k < d; ++k) z.q[k] += eps * tmp_[k];
    evaluate(z);
    if (!(z.lp > R_NegInf) || std::isnan(z.lp)) {
      // Outside the support: the point is divergent and its gradient unused.
      z.lp = R_NegInf;
      return;
    }
    for (int k = 0; k < d; ++k) z.p[k] += 0.5 * eps * z.g[k];
  }

  // The no-U-turn criterion: rho points forwards at both ends. The second
  // product is formed only when the first leaves the trajectory going (the
  // sums of a trajectory of d coordinates otherwise dominate its bookkeeping).
  bool criterion(const double* sharp_minus, const double* sharp_plus, const double* rho) const {
    return nuts_detail::dot(sharp_plus, rho, d_) > 0.0 &&
           nuts_detail::dot(sharp_minus, rho, d_) > 0.0;
  }

  // A subtree of 2^depth leapfrog steps of size eps (negative backwards)
  // from z_, which it leaves at the subtree's far end. Returns false for an
  // invalid subtree: a divergence or a U-turn inside it.
  bool build_tree(int depth, nuts_detail::Point& z_propose, double* sharp_beg,
                  double* sharp_end, double* rho, double* p_beg, double* p_end, double H0,
                  double eps, int& n_leapfrog, double& log_sum_weight, double& sum_metro) {
    using nuts_detail::log_sum_exp;
    const int d = d_;
    if (depth == 0) {
      if (poll_) poll_->tick();
      leapfrog(z_, eps);
      ++n_leapfrog;
      // M^-1 p at the new point serves both the kinetic energy and the
      // criterion: formed once.
      inv_metric_times(z_.p, sharp_beg);
      double h = R_PosInf;
      if (z_.lp > R_NegInf) {
        h = hamiltonian(z_, sharp_beg);
        if (std::isnan(h)) h = R_PosInf;
      }
      if (h - H0 > nuts_detail::kMaxDeltaH) divergent_ = true;
      log_sum_weight = log_sum_exp(log_sum_weight, H0 - h);
      sum_metro += H0 - h > 0.0 ? 1.0 : std::exp(H0 - h);
      copy(z_propose, z_);
      for (int k = 0; k < d; ++k) {
        sharp_end[k] = sharp_beg[k];
        rho[k] += z_.p[k];
        p_beg[k] = z_.p[k];
        p_end[k] = z_.p[k];
      }
      return !divergent_;
    }
    Level& L = lv_[depth];
    // The first half.
    double lsw_init = R_NegInf;
    for (int k = 0; k < d; ++k) L.rho_init[k] = 0.0;
    if (!build_tree(depth - 1, z_propose, sharp_beg, L.sharp_init_end, L.rho_init, p_beg,
                    L.p_init_end, H0, eps, n_leapfrog, lsw_init, sum_metro))
      return false;
    // The second half.
    double lsw_final = R_NegInf;
    for (int k = 0; k < d; ++k) L.rho_final[k] = 0.0;
    if (!build_tree(depth - 1, L.propose_final, L.sharp_final_beg, sharp_end, L.rho_final,
                    L.p_final_beg, p_end, H0, eps, n_leapfrog, lsw_final, sum_metro))
      return false;
    // Within a subtree the halves' choices combine in proportion to their
    // weights (uniform progressive sampling).
    double lsw_subtree = log_sum_exp(lsw_init, lsw_final);
    log_sum_weight = log_sum_exp(log_sum_weight, lsw_subtree);
    if (lsw_final > lsw_subtree) {
      copy(z_propose, L.propose_final);
    } else if (unif_rand() < std::exp(lsw_final - lsw_subtree)) {
      copy(z_propose, L.propose_final);
    }
    for (int k = 0; k < d; ++k) {
      L.rho_sub[k] = L.rho_init[k] + L.rho_final[k];
      rho[k] += L.rho_sub[k];
    }
    // The criterion over the subtree and across the junction of its halves.
    if (!criterion(sharp_beg, sharp_end, L.rho_sub)) return false;
    for (int k = 0; k < d; ++k) L.rho_sub[k] = L.rho_init[k] + L.p_final_beg[k];
    if (!criterion(sharp_beg, L.sharp_final_beg, L.rho_sub)) return false;
    for (int k = 0; k < d; ++k) L.rho_sub[k] = L.rho_final[k] + L.p_init_end[k];
    return criterion(L.sharp_init_end, sharp_end, L.rho_sub);
  }

  const Target& t_;
  NutsState& s_;
  const NutsControls& c_;
  int d_;
  double* w_;
  nuts_detail::Point z_, fwd_, bck_, sample_, propose_, init_;
  double* tmp_;
  double* grad_x_;
  double *sharp_ff_, *sharp_fb_, *sharp_bf_, *sharp_bb_;
  double *p_ff_, *p_fb_, *p_bf_, *p_bb_;
  double *rho_, *rho_f_, *rho_b_, *rho_ext_;
  double* chol_;
  double* rows_;  // L by rows, packed: row i (i + 1 values) after rows 0 .. i - 1
  Level lv_[kMaxDepth + 1] = {};
  bool divergent_ = false;
  InterruptPoll* poll_ = nullptr;
};

// The totals of a run.
struct NutsTotals {
  double accepted;         // sum of the acceptance statistics of the kept iterations
  double warmup_accepted;  // the same over this call's warm-up iterations
  double late_accepted;    // the same over the warm-up's final buffer (step size alone)
  double late_count;       // iterations in that final buffer made by this call
  double divergent;        // divergent kept transitions
};

// The per-iteration columns of the kept draws' statistics.
constexpr int kNutsStatCols = 6;  // accept_stat, n_leapfrog, treedepth, divergent, energy, lp

// No move between the transitions: the chain is NUTS alone.
struct NoMove {
  bool active() const { return false; }
  bool operator()(double*, double, bool) { return false; }
};

// Keeps the position itself: the default store.
struct StorePosition {
  int dim;
  void operator()(const double* x, double* out, int row, int nrow) const {
    for (int k = 0; k < dim; ++k) out[row + (R_xlen_t) k * nrow] = x[k];
  }
};

// Runs one chain of `target` from `state` (updated in place) under `ctl`:
// the rest of the warm-up (ctl.warmup - state.done iterations), then
// niter * thin iterations of which every thin-th is kept. store(x, out,
// row, nrow) writes the kept row of position x into the niter-row matrix
// `draws` (it may draw from R's generator: generated quantities); `stats`
// receives kNutsStatCols columns per kept row. The generator bracket opens
// and closes here. `scratch` holds Nuts<Target>::scratch_size() doubles.
// The caller has checked that the density is finite at state.x. An active
// `move` (see Nuts::apply()) runs before every transition, in the warm-up
// told that it may adapt, so that it leaves the posterior invariant with
// the transitions and the kept draws come from one fixed kernel.
template <class Target, class Store, class Move>
NutsTotals run_nuts(const Target& target, NutsState& state, const NutsControls& ctl,
                    double* scratch, Store& store, double* draws, double* stats, Move& move) {
  Nuts<Target> nuts(target, state, ctl, scratch);
  nuts.begin();
  NutsTotals tot = {0.0, 0.0, 0.0, 0.0, 0.0};
  const long long W = ctl.warmup;
  long long init_buffer, term, base_window;
  Nuts<Target>::buffers(W, &init_buffer, &term, &base_window);
  GetRNGstate();
  InterruptPoll poll(ctl.work);
  nuts.set_poll(&poll);
  if (state.done == 0.0 && W > 0) nuts.start_warmup();
  const long long stop = ctl.warmup_stop >= 0 && ctl.warmup_stop < W ? ctl.warmup_stop : W;
  while ((long long) state.done < stop) {
    long long j = (long long) state.done;
    if (move.active()) nuts.apply(move, true);
    NutsStats st = nuts.transition();
    tot.warmup_accepted += st.accept_stat;
    if (j >= W - term) {
      tot.late_accepted += st.accept_stat;
      tot.late_count += 1.0;
    }
    nuts.adapt(st.accept_stat);
  }
  const long long total = stop < W ? 0 : (long long) ctl.niter * ctl.thin;
  const int nrow = ctl.niter;
  for (long long j = 0; j < total; ++j) {
    if (move.active()) nuts.apply(move, false);
    NutsStats st = nuts.transition();
    tot.accepted += st.accept_stat;
    state.accept_total += st.accept_stat;
    if (j % ctl.thin == 0) {
      int row = (int) (j / ctl.thin);
      store(nuts.position(), draws, row, nrow);
      double v[kNutsStatCols] = {st.accept_stat, (double) st.n_leapfrog, (double) st.depth,
                                 st.divergent ? 1.0 : 0.0, st.energy, st.lp};
      for (int k = 0; k < kNutsStatCols; ++k) stats[row + (R_xlen_t) k * nrow] = v[k];
    }
    if (st.divergent) tot.divergent += 1.0;
  }
  PutRNGstate();
  nuts.save_position();
  return tot;
}

// ---------------------------------------------------------------------------
// The R side of an entry.
//
// state = list(x, step, metric, adapt, est_mean, est_m2): x the position on
// the unconstrained scale (dim); step the step size; metric M^-1 (dim, or a
// dim x dim matrix for a dense metric); adapt = c(mu, s_bar, x_bar,
// da_count, done, window_size, window_end, est_n), the dual averaging and
// the windows' counters; est_mean (dim) and est_m2 (dim or dim * dim) the
// current window's sums. A fresh chain is list(x) plus step = 1, metric 1,
// adapt all 0, est_mean and est_m2 all 0 (nuts_fresh_state() in R). An
// optional element accept_total (default 0) carries the sum of the kept
// iterations' acceptance statistics over the calls; the state returned has it.
// control = c(niter, warmup, thin, max_depth, delta, dense), and optionally
// the warm-up iteration to stop at (niter 0 then).

// Reads and checks control; an error leaves the generator untouched.
NutsControls read_nuts_controls(const char* entry, SEXP control);

// Reads and checks state into the arrays of `out` (x, metric, est_mean,
// est_m2 R_alloc'd here) for a target of dimension dim.
void read_nuts_state(const char* entry, SEXP state, int dim, const NutsControls& ctl,
                     NutsState* out);

// list(x, step, metric, adapt, est_mean, est_m2, accept_total) of a state,
// freshly allocated.
SEXP nuts_state_sexp(const NutsState& s, int dim, bool dense);

// The full entry: reads state and control, checks the start, allocates the
// result list(draws, state, stats, accepted, warmup_accepted, late_accepted,
// late_count, divergent) before the bracket, runs the chain and fills it.
// `ncol` is the number of columns store writes.
template <class Target, class Store, class Move = NoMove>
SEXP nuts_call(const char* entry, const Target& target, SEXP state, SEXP control, int ncol,
               Store& store, Move* move = nullptr) {
  const int dim = target.dim();
  NutsControls ctl = read_nuts_controls(entry, control);
  NutsState s;
  read_nuts_state(entry, state, dim, ctl, &s);
  double* scratch = quelbrin::scratch<double>(Nuts<Target>::scratch_size(dim, ctl.max_depth));
  {
    // The density at the start, without the generator.
    double* g = quelbrin::scratch<double>(dim);
    double lp = target.log_density(s.x, g);
    if (!(lp > R_NegInf) || std::isnan(lp))
      arg_error(entry, "`state$x` lies outside the support: the log density there is %s",
                std::isnan(lp) ? "NaN" : "-Inf");
  }
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 8));
  SEXP draws = Rf_allocMatrix(REALSXP, ctl.niter, ncol);
  SET_VECTOR_ELT(out, 0, draws);
  SEXP stats = Rf_allocMatrix(REALSXP, ctl.niter, kNutsStatCols);
  SET_VECTOR_ELT(out, 2, stats);
  for (int k = 3; k < 8; ++k) SET_VECTOR_ELT(out, k, Rf_allocVector(REALSXP, 1));
  const char* names[] = {"draws",           "state",         "stats",      "accepted",
                         "warmup_accepted", "late_accepted", "late_count", "divergent"};
  SEXP nms = Rf_allocVector(STRSXP, 8);
  Rf_setAttrib(out, R_NamesSymbol, nms);
  for (int k = 0; k < 8; ++k) SET_STRING_ELT(nms, k, Rf_mkChar(names[k]));
  SEXP cn = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP scn = Rf_allocVector(STRSXP, kNutsStatCols);
  SET_VECTOR_ELT(cn, 1, scn);
  const char* stat_names[] = {"accept_stat", "n_leapfrog", "treedepth",
                              "divergent",   "energy",     "lp"};
  for (int k = 0; k < kNutsStatCols; ++k) SET_STRING_ELT(scn, k, Rf_mkChar(stat_names[k]));
  Rf_setAttrib(stats, R_DimNamesSymbol, cn);
  UNPROTECT(1);

  NoMove none;
  NutsTotals tot = move ? run_nuts(target, s, ctl, scratch, store, REAL(draws), REAL(stats), *move)
                        : run_nuts(target, s, ctl, scratch, store, REAL(draws), REAL(stats), none);

  SET_VECTOR_ELT(out, 1, nuts_state_sexp(s, dim, ctl.dense));
  REAL(VECTOR_ELT(out, 3))[0] = tot.accepted;
  REAL(VECTOR_ELT(out, 4))[0] = tot.warmup_accepted;
  REAL(VECTOR_ELT(out, 5))[0] = tot.late_accepted;
  REAL(VECTOR_ELT(out, 6))[0] = tot.late_count;
  REAL(VECTOR_ELT(out, 7))[0] = tot.divergent;
  UNPROTECT(1);
  return out;
}

template <class Target>
SEXP nuts_call(const char* entry, const Target& target, SEXP state, SEXP control) {
  StorePosition store{target.dim()};
  return nuts_call(entry, target, state, control, target.dim(), store);
}

// The log density and gradient of a target at each row of theta (an
// npoint x dim matrix): list(lp, grad), grad an npoint x dim matrix.
template <class Target>
SEXP nuts_lp_grad(const char* entry, const Target& target, SEXP theta) {
  const int dim = target.dim();
  SEXP tdim = Rf_getAttrib(theta, R_DimSymbol);
  if (TYPEOF(theta) != REALSXP || TYPEOF(tdim) != INTSXP || Rf_xlength(tdim) != 2 ||
      INTEGER(tdim)[1] != dim)
    arg_error(entry, "`theta` must be a numeric (double) matrix with %d column%s", dim,
              dim > 1 ? "s" : "");
  const int np = INTEGER(tdim)[0];
  double* x = quelbrin::scratch<double>(dim);
  double* g = quelbrin::scratch<double>(dim);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SEXP lp = Rf_allocVector(REALSXP, np);
  SET_VECTOR_ELT(out, 0, lp);
  SEXP grad = Rf_allocMatrix(REALSXP, np, dim);
  SET_VECTOR_ELT(out, 1, grad);
  SEXP nms = Rf_allocVector(STRSXP, 2);
  Rf_setAttrib(out, R_NamesSymbol, nms);
  SET_STRING_ELT(nms, 0, Rf_mkChar("lp"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("grad"));
  const double* T = REAL(theta);
  for (int i = 0; i < np; ++i) {
    for (int k = 0; k < dim; ++k) x[k] = T[i + (R_xlen_t) k * np];
    double v = target.log_density(x, g);
    REAL(lp)[i] = std::isnan(v) ? R_NegInf : v;
    for (int k = 0; k < dim; ++k) REAL(grad)[i + (R_xlen_t) k * np] = g[k];
  }
  UNPROTECT(1);
  return out;
}

}  // namespace quelbrin

#endif
