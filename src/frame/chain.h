// The chain driver shared by every sampler of the package.
//
// Design note
// -----------
// Each sampler is a random-walk Metropolis-within-Gibbs chain on a model of
// log-normal errors. One iteration j = 0 .. burnin + niter*thin - 1 makes, in
// this order (the order fixes the draws under set.seed()):
//
//   1. the model's own Gibbs draws (the log of a scale parameter, if any);
//   2. a joint random-walk proposal x' = x + N(0, sd) for the model's
//      Metropolis components, drawn again as a whole until every component
//      lies in its support;
//   3. the decision: diff = lp(x') - lp(x), both scored with the current
//      Gibbs-drawn values; d = diff if diff < 0, else 0 (a difference
//      that is not a number also counts as 0); u = runif(0, 1); accept when
//      log(u) < d;
//   4. the error variance from its exact full conditional,
//      1/sigma2 ~ Gamma(shape = m/2 + g_shape, scale = g_scale/(SS*g_scale + 1)),
//      SS being half the sum of squared log residuals;
//   5. the storing rule: iteration j is written as the next row when
//      j >= burnin and j %% thin == 0, so exactly niter rows are written.
//
// The exact variant (policy Exact) makes the same generator calls and only
// changes step 3: the re-draw of step 2 truncates the proposal to the
// support, with mass Z(x) that depends on the current state, so the Hastings
// ratio gains log Z(x) - log Z(x'). Without it the chain targets pi(x) Z(x).
//
// The adaptive variant (adapt.h) keeps each model's prior and likelihood
// and changes only how the chain moves. One call runs one chain from a state
// (x, sigma2, chol, adapted) and returns the state it ends in, so that a
// chain is continued by passing that state back. Its iteration makes, in
// this order:
//
//   1. a joint normal step theta' = theta + L u, u ~ N(0, I), on the
//      unconstrained scale theta = log x for a positive component and
//      theta = log((x - lo) / (hi - x)) for one bounded on (lo, hi); so no
//      proposal leaves the support and none is drawn again, and the target
//      gains the log Jacobian of x(theta);
//   2. the decision, as in step 3 above, on the target with the location
//      (log alpha, log q, where a model has one) integrated out in closed
//      form given sigma2: its normal prior and the normal residuals make the
//      marginal a normal density of the data;
//   3. during warm-up only, robust adaptive Metropolis (Vihola 2012) moves L
//      towards the acceptance rate that suits the block's dimension (0.44,
//      0.35, 0.30 for 1, 2, 3 components); after warm-up L is frozen, so
//      the kept draws come from one fixed kernel. The warm-up also fits a
//      multivariate t to its later states; a kept iteration proposes from
//      that t, as an independence proposal, with a probability set by its
//      acceptance in the warm-up's last quarter (run_adaptive() in adapt.h),
//      and takes the random walk otherwise;
//   4. the location from its normal full conditional given the new theta and
//      sigma2 (draw_location). Drawing it after the step that integrated it
//      out keeps this partially collapsed Gibbs sampler exact: steps 1 to 4
//      draw (theta, location) jointly given sigma2;
//   5. sigma2 from its full conditional, as in step 4 above;
//   6. the storing rule: after `warmup` iterations, iteration j (counted from
//      0 after warm-up) is written when j %% thin == 0.
//
// The chain's state is a function of the natural-scale x: a proposal's theta
// is taken as the coordinate of the x it maps to, and the passes over the data
// depend on x alone. A chain continued from its returned state therefore
// repeats the longer run exactly. Arguments are all read and checked before
// the generator is taken; at least every 0.1 s of work the chain hands the
// generator state back and lets R check for a user interrupt, with nothing
// owned by C++ alive.
//
// Guarantees: R's generator is the only source of randomness. The driver owns
// the generator bracket: an entry reads and checks all its arguments first
// (an argument error leaves the generator untouched), then sample_chains
// opens GetRNGstate, runs the chains and closes PutRNGstate on every path.
// Nothing is allocated inside the iteration loop; every re-draw loop ends
// after kMaxAttempts attempts with an R error that says which draw failed and
// what to check. That error is raised only after the generator state has been
// handed back and nothing owned by C++ is alive.
//
// Reporting. The public entries print one acceptance line per chain and
// return the list of draw matrices as it is. The R layer calls a variant of
// each entry that returns the same list with the acceptance rate of every
// chain as the attribute "acceptance", and prints the lines only when asked,
// so that no statistic has to be read back from the console.
//
// A model type M plugs in with:
//   static constexpr int dim, ncol;          Metropolis components, columns
//        (ncol may instead be an int data member when the number of columns
//        depends on the data, as for a biomass trajectory)
//   static const char* const names[dim];     component names for messages
//   static const Bound bounds[dim];          support of each component
//   static const char* const banner;         line before the acceptance line, or nullptr
//   static const char* const accept_format;  the acceptance line, "%8.6f" for the rate
//   static const char* const start_hint[];   one text per bit of start_attempt's mask
//   unsigned start_attempt(double* x, double* sigma2);  one attempt at the
//        starting values; returns 0 when they are in the support, else a bit
//        mask of the parts that failed
//   void   begin(const double* x);          the chain's current state is x (after
//        the starting values): fill whatever the model keeps about it
//   void   gibbs(const double* x, double sigma2);       the model's own draws
//   void   score(const double* x, const double* xp, double sigma2,
//                double* lp_cur, double* lp_prop);     log posterior of x, then of xp
//   void   accept();                        xp, the state last scored, is now current
//   double half_ss(const double* x);        half the sum of squares of the current x
//   int    n_resid; double g_shape, g_scale;            residual count, gamma prior
//   void   store(double* out, int row, int nrow, const double* x, double sigma2);
//
// Caching. Everything a model keeps about its current state is a value that
// the straightforward evaluation would form again from the same inputs, by the
// same expression, in the same order, so the doubles, and with them every
// decision and every draw, are the same. Typically: the residuals and half
// sum of squares of the current state (a rejected proposal leaves them as they
// were; an accepted one brings those computed while scoring it), the prior
// terms of the current state, and sums that depend on the current state alone.
// score() evaluates both states in one pass over the data and keeps the
// proposal's values; accept() swaps them in; half_ss() then needs no pass.

#ifndef QUELBRIN_CHAIN_H
#define QUELBRIN_CHAIN_H

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <cmath>
#include <cstdio>

namespace quelbrin {

// The current and the proposed state side by side: lane 0 and lane 1 of a
// pair of doubles (GCC and Clang vector extensions, SSE2 or NEON). Every
// operation acts on each lane as the scalar operation would, rounding
// included (and -ffp-contract=off keeps multiplies and adds apart), so a
// lane holds exactly the double that the scalar expression gives; one
// instruction just does the work of both states.
typedef double Pair __attribute__((vector_size(16)));
typedef long long PairMask __attribute__((vector_size(16)));  // a lane-wise test: all ones or 0

inline Pair pair(double a, double b) {
  Pair p = {a, b};
  return p;
}

// Lane by lane, yes where the test holds and no elsewhere.
template <class Mask>
inline Pair select(Mask test, Pair yes, Pair no) {
  PairMask t = (PairMask) test;
  return (Pair) ((t & (PairMask) yes) | (~t & (PairMask) no));
}

// Cap on the attempts of any re-draw loop. A loop that succeeds with
// probability p per attempt needs more than a million attempts with
// probability (1 - p)^1e6, which is below 1e-43 for p = 1e-4, so the cap
// changes no run that would otherwise have finished.
constexpr long kMaxAttempts = 1000000;

// The run controls after their checks, with the derived counts.
struct RunControls {
  int niter;    // stored draws per chain
  int burnin;   // iterations neither stored nor counted
  int thin;     // one iteration in thin is stored
  int nchains;  // independent chains, run one after another
  int total;    // niter * thin: sampling iterations, the acceptance denominator
  int iters;    // burnin + total: iterations per chain
};

// Support of one Metropolis component. An infinite bound is closed so that
// it excludes nothing; a value that is not a number fails every comparison.
struct Bound {
  double lower, upper;
  bool lower_closed, upper_closed;
};

inline bool in_bound(double x, const Bound& b) {
  bool above = b.lower_closed ? (x >= b.lower) : (x > b.lower);
  bool below = b.upper_closed ? (x <= b.upper) : (x < b.upper);
  return above && below;
}

// log(1 - exp(a)) for a <= 0, accurate at both ends (Maechler 2012).
inline double log1mexp(double a) {
  return a > -M_LN2 ? std::log(-std::expm1(a)) : std::log1p(-std::exp(a));
}

// log Z: the log probability that a N(x, sd^2) step lands inside bound b.
// Computed from the tail that is small, so that it stays accurate far from
// the bounds. A component with sd 0 never leaves x and contributes 0.
inline double log_mass(double x, double sd, const Bound& b) {
  if (sd == 0.0) return 0.0;
  bool has_lower = std::isfinite(b.lower), has_upper = std::isfinite(b.upper);
  if (has_lower && !has_upper) return Rf_pnorm5(b.lower, x, sd, 0, 1);
  if (!has_lower && has_upper) return Rf_pnorm5(b.upper, x, sd, 1, 1);
  if (!has_lower && !has_upper) return 0.0;
  if (x > 0.5 * (b.lower + b.upper)) {
    double ql = Rf_pnorm5(b.lower, x, sd, 0, 1), qu = Rf_pnorm5(b.upper, x, sd, 0, 1);
    return ql + log1mexp(qu - ql);
  }
  double pu = Rf_pnorm5(b.upper, x, sd, 1, 1), pl = Rf_pnorm5(b.lower, x, sd, 1, 1);
  return pu + log1mexp(pl - pu);
}

// The Metropolis-Hastings correction of a policy: 0 for the classic chain,
// log Z(x) summed over the components for the exact one.
struct Classic {
  static constexpr bool exact = false;
  template <int dim>
  static double log_z(const double*, const double*, const Bound*) { return 0.0; }
};

struct Exact {
  static constexpr bool exact = true;
  template <int dim>
  static double log_z(const double* x, const double* sd, const Bound* b) {
    double acc = 0.0;
    for (int k = 0; k < dim; ++k) acc += log_mass(x[k], sd[k], b[k]);
    return acc;
  }
};

// The error variance from its full conditional given n_resid log residuals
// with half sum of squares half_ss, under a Gamma(g_shape, g_scale) prior on
// 1/sigma2.
inline double draw_sigma2(int n_resid, double half_ss, double g_shape, double g_scale) {
  return 1.0 / Rf_rgamma(n_resid * 0.5 + g_shape, g_scale / (half_ss * g_scale + 1.0));
}

// How a call reports the acceptance rates: on the console (the public
// entries), as the "acceptance" attribute of the result, or both.
struct Report {
  bool echo;    // print the banner and acceptance line of each chain
  bool attach;  // return the rates as the attribute "acceptance"
};
constexpr Report kConsoleReport = {true, false};

enum ChainStatus { CHAIN_OK = 0, CHAIN_START_FAILED, CHAIN_PROPOSAL_FAILED };

// What a failed chain reports back to its entry, which raises the error.
struct ChainFailure {
  int status;
  int chain;         // counted from 1, as R users count
  long iteration;    // counted from 1
  unsigned mask;     // start: parts that failed in every attempt
  double x[8];       // proposal failure: the state it started from
};

// One chain. Returns CHAIN_OK, or a failure status with *fail filled in.
template <class Model, class Policy>
int run_chain(Model& m, const RunControls& rc, const double* sd, double* draws,
              double* accepted_out, ChainFailure* fail) {
  constexpr int dim = Model::dim;
  double x[dim], xp[dim];
  double sigma2 = 0.0;

  // Starting values, drawn again as a whole until they are in the support.
  unsigned always = ~0u, ever = 0u;
  for (long attempt = 1;; ++attempt) {
    unsigned failed = m.start_attempt(x, &sigma2);
    if (failed == 0u) break;
    always &= failed;
    ever |= failed;
    if (attempt >= kMaxAttempts) {
      fail->status = CHAIN_START_FAILED;
      fail->mask = always ? always : ever;
      return CHAIN_START_FAILED;
    }
  }

  double accepted = 0.0;
  int row = 0;
  double lz_cur = Policy::template log_z<dim>(x, sd, Model::bounds);
  m.begin(x);

  for (int j = 0; j < rc.iters; ++j) {
    m.gibbs(x, sigma2);

    for (long attempt = 1;; ++attempt) {
      bool inside = true;
      for (int k = 0; k < dim; ++k) xp[k] = x[k] + Rf_rnorm(0.0, sd[k]);
      for (int k = 0; k < dim; ++k) inside = inside && in_bound(xp[k], Model::bounds[k]);
      if (inside) break;
      if (attempt >= kMaxAttempts) {
        fail->status = CHAIN_PROPOSAL_FAILED;
        fail->iteration = (long) j + 1;
        for (int k = 0; k < dim; ++k) fail->x[k] = x[k];
        return CHAIN_PROPOSAL_FAILED;
      }
    }

    double lp_cur, lp_prop;
    m.score(x, xp, sigma2, &lp_cur, &lp_prop);
    double diff = lp_prop - lp_cur;
    double lz_prop = 0.0;
    if (Policy::exact) {
      lz_prop = Policy::template log_z<dim>(xp, sd, Model::bounds);
      diff = diff + lz_cur - lz_prop;
    }
    // A difference that is not a number (both states at -Inf, say) counts as
    // 0 and so accepts; +Inf also accepts; -Inf from a finite state rejects.
    double d = diff < 0.0 ? diff : 0.0;
    double u = Rf_runif(0.0, 1.0);
    if (std::log(u) < d) {
      if (j >= rc.burnin) accepted += 1.0;
      for (int k = 0; k < dim; ++k) x[k] = xp[k];
      lz_cur = lz_prop;
      m.accept();
    }

    double ss = m.half_ss(x);
    sigma2 = draw_sigma2(m.n_resid, ss, m.g_shape, m.g_scale);

    if (j >= rc.burnin && j % rc.thin == 0) {
      m.store(draws, row, rc.niter, x, sigma2);
      ++row;
    }
  }
  *accepted_out = accepted;
  return CHAIN_OK;
}

// Writes "(a, b)" and "a > 0, 0.2 < b < 1" for a model's components.
template <class Model>
void describe_support(char* names, size_t nnames, char* support, size_t nsupport) {
  size_t un = 0, us = 0;
  un += std::snprintf(names + un, nnames - un, "%s", Model::dim > 1 ? "(" : "");
  for (int k = 0; k < Model::dim; ++k) {
    const Bound& b = Model::bounds[k];
    const char* nm = Model::names[k];
    const char* sep = k ? ", " : "";
    if (un < nnames) un += std::snprintf(names + un, nnames - un, "%s%s", sep, nm);
    if (us >= nsupport) continue;
    if (std::isfinite(b.lower) && std::isfinite(b.upper))
      us += std::snprintf(support + us, nsupport - us, "%s%g %s %s %s %g", sep, b.lower,
                          b.lower_closed ? "<=" : "<", nm, b.upper_closed ? "<=" : "<", b.upper);
    else if (std::isfinite(b.lower))
      us += std::snprintf(support + us, nsupport - us, "%s%s %s %g", sep, nm,
                          b.lower_closed ? ">=" : ">", b.lower);
    else
      us += std::snprintf(support + us, nsupport - us, "%s%s %s %g", sep, nm,
                          b.upper_closed ? "<=" : "<", b.upper);
  }
  if (Model::dim > 1 && un < nnames) std::snprintf(names + un, nnames - un, ")");
}

// Runs every chain into a fresh result list and returns it; on a failed
// chain, raises the error once the generator state is back. The entry has
// read and checked every argument before this call: the generator bracket
// opens here, after the last allocation that could fail an argument check,
// and closes on every path before anything is returned or raised.
template <class Model, class Policy>
SEXP sample_chains(const char* entry, Model& m, const RunControls& rc, const double* propvar,
                   Report report = kConsoleReport) {
  double sd[Model::dim];
  for (int k = 0; k < Model::dim; ++k) sd[k] = std::sqrt(propvar[k]);

  SEXP out = PROTECT(Rf_allocVector(VECSXP, rc.nchains));
  SEXP rates = PROTECT(report.attach ? Rf_allocVector(REALSXP, rc.nchains) : R_NilValue);
  // Every draw matrix is allocated before the bracket opens, so that an
  // allocation that fails cannot leave the generator state unreturned.
  for (int c = 0; c < rc.nchains; ++c)
    SET_VECTOR_ELT(out, c, Rf_allocMatrix(REALSXP, rc.niter, m.ncol));
  ChainFailure fail;
  fail.status = CHAIN_OK;
  GetRNGstate();
  for (int c = 0; c < rc.nchains; ++c) {
    double accepted = 0.0;
    int status = run_chain<Model, Policy>(m, rc, sd, REAL(VECTOR_ELT(out, c)), &accepted, &fail);
    if (status != CHAIN_OK) {
      fail.chain = c + 1;
      break;
    }
    double rate = accepted / (double) rc.total;
    if (report.echo) {
      if (Model::banner) Rprintf("%s", Model::banner);
      Rprintf(Model::accept_format, rate);
    }
    if (report.attach) REAL(rates)[c] = rate;
  }
  PutRNGstate();
  if (report.attach && fail.status == CHAIN_OK) Rf_setAttrib(out, Rf_install("acceptance"), rates);
  UNPROTECT(2);

  if (fail.status == CHAIN_START_FAILED) {
    char what[1024];
    size_t used = 0;
    for (int bit = 0; bit < 8 && used < sizeof what; ++bit)
      if (fail.mask & (1u << bit))
        used += std::snprintf(what + used, sizeof what - used, "%s%s", used ? "; " : "",
                              Model::start_hint[bit]);
    Rf_error("%s: chain %d: the starting values were still outside their support after %ld "
             "attempts: %s",
             entry, fail.chain, kMaxAttempts, what);
  }
  if (fail.status == CHAIN_PROPOSAL_FAILED) {
    char names[128], support[256], state[256];
    describe_support<Model>(names, sizeof names, support, sizeof support);
    size_t used = 0;
    for (int k = 0; k < Model::dim && used < sizeof state; ++k)
      used += std::snprintf(state + used, sizeof state - used, "%s%s = %g", k ? ", " : "",
                            Model::names[k], fail.x[k]);
    Rf_error("%s: chain %d, iteration %ld: no proposal for %s reached the support %s in %ld "
             "attempts from %s; check that `propvar` suits the scale of the parameters and "
             "that `init` lies inside the support",
             entry, fail.chain, fail.iteration, names, support, kMaxAttempts, state);
  }
  return out;
}

}  // namespace quelbrin

#endif
