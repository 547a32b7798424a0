// Surplus-production sampler: a Metropolis-within-Gibbs chain for the
// generalised surplus-production model of surplus.cpp, fitted to a catch
// series C[0 .. n-1] and an abundance index I[0 .. m-1] of the last m years.
//
// Each iteration, in this order (the order fixes the draws under set.seed()):
//   a. project B and A for the current (r, K);
//   b. log q ~ N(M, V), its exact full conditional under log q ~ N(prior[0],
//      prior[1]): V = 1 / (1/prior[1] + m/sigma2), M = V (prior[0]/prior[1]
//      + S1/sigma2), S1 = sum of log I[i] - log A[offset + i];
//   c-g. a random-walk Metropolis step for (r, K), both > 0, scored by funcrk
//      at the current and the proposed state with the new q;
//   h. project B and A again for the (r, K) after the decision;
//   i. 1/sigma2 ~ Gamma(shape m/2 + prior[6], scale prior[7]/(S2 prior[7] + 1)),
//      S2 half the sum of squared log I[i] - log(q A[offset + i]);
//   j. keep q, r, K, sigma2 and the absolute biomass K B[t] of every year.
//
// Starting values: init + N(0, 0.01^2) for q, r, K and sigma2, the four drawn
// again as one attempt until sigma2 > 0. The noise is absolute, so a small
// starting sigma2 (0.003 is ordinary for a good index) would otherwise often
// be negative, make the first q not a number, and with it every stored row.
// r and K need no test: from outside their support the current log posterior
// is -Inf, so the first proposal, which lies inside, is always accepted.
//
// Priors: log q ~ N(prior[0], prior[1]), log r ~ N(prior[2], prior[3]),
// log K ~ N(prior[4], prior[5]) (variances), 1/sigma2 ~ Gamma(shape prior[6],
// scale prior[7]).

#include <R.h>
#include <Rinternals.h>
#include <Rmath.h>

#include <climits>
#include <cmath>

#include "args.h"
#include "chain.h"
#include "surplus.h"

namespace {

struct SurplusProduction {
  static constexpr int dim = 2;  // (r, K)
  static const char* const names[dim];
  static const quelbrin::Bound bounds[dim];
  static const char* const banner;
  static const char* const accept_format;
  static const char* const start_hint[1];

  int ncol;  // q, r, K, sigma2 and n years of biomass
  const double* catches;
  const double* log_index;  // log of the index, formed once per call
  int n, m, offset;
  const double* prior;
  const double* init;
  double cfrac, p, dep0;
  double* B;  // work arrays of the call: relative and available biomass
  double* A;
  double q;  // the Gibbs-drawn catchability of the current iteration
  int n_resid;
  double g_shape, g_scale;

  void project(double r, double K) {
    pdyn(r, K, p, dep0, B, catches, n);
    quelbrin::sp_available(B, catches, cfrac, K, A, n);
  }

  unsigned start_attempt(double* x, double* sigma2) {
    double q0 = init[0] + Rf_rnorm(0.0, 0.01);
    double r0 = init[1] + Rf_rnorm(0.0, 0.01);
    double K0 = init[2] + Rf_rnorm(0.0, 0.01);
    double s2 = init[3] + Rf_rnorm(0.0, 0.01);
    q = q0;  // overwritten by the first Gibbs draw before it is used
    x[0] = r0;
    x[1] = K0;
    *sigma2 = s2;
    return s2 > 0.0 ? 0u : 1u;
  }

  void gibbs(const double* x, double sigma2) {
    project(x[0], x[1]);
    const double* a = A + offset;
    double s1 = 0.0;
    for (int i = 0; i < m; ++i) s1 += log_index[i] - std::log(a[i]);
    double V = 1.0 / (1.0 / prior[1] + m / sigma2);
    double M = V * (prior[0] / prior[1] + s1 / sigma2);
    q = std::exp(Rf_rnorm(M, std::sqrt(V)));
  }

  // funcrk at x = (r, K) with the current q; overwrites B and A.
  double log_post(const double* x, double sigma2) const {
    return quelbrin::sp_log_post(q, x[0], x[1], p, dep0, sigma2, prior, B, A, catches, cfrac, n,
                                 m, offset, log_index);
  }

  // Projects the state after the decision, which store() then reads.
  double half_ss(const double* x) {
    project(x[0], x[1]);
    const double* a = A + offset;
    double ss = 0.0;
    for (int i = 0; i < m; ++i) {
      double res = log_index[i] - std::log(q * a[i]);
      ss += 0.5 * (res * res);
    }
    return ss;
  }

  void store(double* out, int row, int nrow, const double* x, double sigma2) const {
    out[row] = q;
    out[row + nrow] = x[0];
    out[row + 2 * (R_xlen_t) nrow] = x[1];
    out[row + 3 * (R_xlen_t) nrow] = sigma2;
    double* bio = out + row + 4 * (R_xlen_t) nrow;
    for (int t = 0; t < n; ++t) bio[t * (R_xlen_t) nrow] = x[1] * B[t];
  }
};

const char* const SurplusProduction::names[] = {"r", "K"};
const quelbrin::Bound SurplusProduction::bounds[] = {{0.0, R_PosInf, false, true},
                                                     {0.0, R_PosInf, false, true}};
const char* const SurplusProduction::banner = nullptr;
const char* const SurplusProduction::accept_format = "(r,K) acceptance rate = %8.6f\n";
const char* const SurplusProduction::start_hint[] = {
    "init[4], the centre of the starting sigma2, must be positive, or at most a few times 0.01 "
    "below 0"};

template <class Policy>
SEXP sp_entry(const char* entry, SEXP catches, SEXP index, SEXP init, SEXP prior, SEXP cfrac,
              SEXP pexp, SEXP dep0, SEXP niter, SEXP burnin, SEXP thin, SEXP nchains,
              SEXP propvar) {
  GetRNGstate();
  int n = quelbrin::data_length(entry, catches, "catches");
  if (n == 0)
    quelbrin::arg_error(entry, "`catches` is empty: with no years there is nothing to fit");
  if (n > INT_MAX - 4)
    quelbrin::arg_error(entry, "`catches` must hold at most %d years", INT_MAX - 4);
  int m = quelbrin::data_length(entry, index, "index");
  if (m > n)
    quelbrin::arg_error(entry,
                        "`index` holds %d values but `catches` only %d years; the index must "
                        "cover the last years of the catch series, so it can be no longer",
                        m, n);
  const double* init_ = quelbrin::real_arg(entry, init, "init", 4);
  const double* prior_ = quelbrin::real_arg(entry, prior, "prior", 8);
  const double* cfrac_ = quelbrin::real_arg(entry, cfrac, "cfrac", 1);
  const double* pexp_ = quelbrin::real_arg(entry, pexp, "pexp", 1);
  const double* dep0_ = quelbrin::real_arg(entry, dep0, "dep0", 1);
  quelbrin::RunControls rc = quelbrin::read_controls(entry, niter, burnin, thin, nchains);
  const double* propvar_ = quelbrin::propvar_arg(entry, propvar, 2);

  // The work arrays of the call, shared by the chains; every projection
  // overwrites them.
  double* B = (double*) R_alloc(n, sizeof(double));
  double* A = (double*) R_alloc(n, sizeof(double));
  double* log_index = (double*) R_alloc(m > 0 ? m : 1, sizeof(double));
  const double* index_ = REAL(index);
  for (int t = 0; t < n; ++t) B[t] = A[t] = 0.0;
  for (int i = 0; i < m; ++i) log_index[i] = std::log(index_[i]);

  SurplusProduction model;
  model.ncol = n + 4;
  model.catches = REAL(catches);
  model.log_index = log_index;
  model.n = n;
  model.m = m;
  model.offset = n - m;
  model.prior = prior_;
  model.init = init_;
  model.cfrac = cfrac_[0];
  model.p = pexp_[0];
  model.dep0 = dep0_[0];
  model.B = B;
  model.A = A;
  model.q = 0.0;
  model.n_resid = m;
  model.g_shape = prior_[6];
  model.g_scale = prior_[7];
  return quelbrin::sample_chains<SurplusProduction, Policy>(entry, model, rc, propvar_);
}

// A scalar argument of an R path: a numeric vector of length 1.
double shim_scalar(const char* fn, SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != 1)
    Rf_error("%s: `%s` must be a single number (a numeric vector of length 1)", fn, name);
  return REAL(x)[0];
}

// The length of a numeric series argument of an R path.
int shim_length(const char* fn, SEXP x, const char* name) {
  if (TYPEOF(x) != REALSXP)
    Rf_error("%s: `%s` must be a numeric (double) vector, not %s", fn, name,
             Rf_type2char(TYPEOF(x)));
  if (Rf_xlength(x) > INT_MAX) Rf_error("%s: `%s` must hold at most %d values", fn, name, INT_MAX);
  return (int) Rf_xlength(x);
}

}  // namespace

extern "C" SEXP spBayes(SEXP catches, SEXP index, SEXP init, SEXP prior, SEXP cfrac, SEXP pexp,
                        SEXP dep0, SEXP niter, SEXP burnin, SEXP thin, SEXP nchains,
                        SEXP propvar) {
  return sp_entry<quelbrin::Classic>("spBayes", catches, index, init, prior, cfrac, pexp, dep0,
                                     niter, burnin, thin, nchains, propvar);
}

extern "C" SEXP spBayesExact(SEXP catches, SEXP index, SEXP init, SEXP prior, SEXP cfrac,
                             SEXP pexp, SEXP dep0, SEXP niter, SEXP burnin, SEXP thin,
                             SEXP nchains, SEXP propvar) {
  return sp_entry<quelbrin::Exact>("spBayesExact", catches, index, init, prior, cfrac, pexp, dep0,
                                   niter, burnin, thin, nchains, propvar);
}

// R path to pdyn: the relative biomass entering each year of `catches`.
extern "C" SEXP r_pdyn(SEXP r, SEXP K, SEXP p, SEXP dep0, SEXP catches) {
  const char* fn = "pdyn";
  double r_ = shim_scalar(fn, r, "r"), K_ = shim_scalar(fn, K, "K");
  double p_ = shim_scalar(fn, p, "p"), dep0_ = shim_scalar(fn, dep0, "dep0");
  int n = shim_length(fn, catches, "catches");
  // pdyn writes B[0] even for an empty series, so it gets one element at least.
  double* B = (double*) R_alloc(n > 0 ? n : 1, sizeof(double));
  pdyn(r_, K_, p_, dep0_, B, REAL(catches), n);
  SEXP out = PROTECT(Rf_allocVector(REALSXP, n));
  for (int t = 0; t < n; ++t) REAL(out)[t] = B[t];
  UNPROTECT(1);
  return out;
}

// R path to funcrk for an index of the last length(index) years:
// list(logpost, biomass, available), the last two as funcrk wrote them.
extern "C" SEXP r_funcrk(SEXP q, SEXP r, SEXP K, SEXP p, SEXP dep0, SEXP sigma2, SEXP prior,
                         SEXP catches, SEXP cfrac, SEXP index) {
  const char* fn = "funcrk";
  double q_ = shim_scalar(fn, q, "q"), r_ = shim_scalar(fn, r, "r");
  double K_ = shim_scalar(fn, K, "K"), p_ = shim_scalar(fn, p, "p");
  double dep0_ = shim_scalar(fn, dep0, "dep0"), sigma2_ = shim_scalar(fn, sigma2, "sigma2");
  if (TYPEOF(prior) != REALSXP || Rf_xlength(prior) < 6)
    Rf_error("%s: `prior` must be a numeric vector of length >= 6 (elements 3 to 6 are read)",
             fn);
  int n = shim_length(fn, catches, "catches");
  double cfrac_ = shim_scalar(fn, cfrac, "cfrac");
  int m = shim_length(fn, index, "index");
  if (m > n)
    Rf_error("%s: `index` holds %d values but `catches` only %d years; it can be no longer", fn,
             m, n);
  double* B = (double*) R_alloc(n > 0 ? n : 1, sizeof(double));
  double* A = (double*) R_alloc(n > 0 ? n : 1, sizeof(double));
  double lp = funcrk(q_, r_, K_, p_, dep0_, sigma2_, REAL(prior), B, A, REAL(catches), cfrac_, n,
                     m, n - m, REAL(index));

  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP nms = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(nms, 0, Rf_mkChar("logpost"));
  SET_STRING_ELT(nms, 1, Rf_mkChar("biomass"));
  SET_STRING_ELT(nms, 2, Rf_mkChar("available"));
  Rf_setAttrib(out, R_NamesSymbol, nms);
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(lp));
  SEXP bio = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 1, bio);
  SEXP avail = Rf_allocVector(REALSXP, n);
  SET_VECTOR_ELT(out, 2, avail);
  for (int t = 0; t < n; ++t) {
    REAL(bio)[t] = B[t];
    REAL(avail)[t] = A[t];
  }
  UNPROTECT(2);
  return out;
}
