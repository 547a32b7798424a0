// The production model at many points in one call: the start grid over
// (r, K), and the available biomass of a set of draws.
//
// The start is the best point of a grid over (r, K), each scored by the log
// posterior funcrk at the catchability and the residual variance that
// maximise the likelihood given (r, K); see sp_grid_start() in R/model-sp.R
// for why the start is searched for on a grid. Its arithmetic is that of
// R's vector code, so that the start (and with it every draw a seed gives)
// is the one an interpreted search gives: the means are R's mean() (a sum in
// long double, then one correction pass), the logs and squares are formed in
// double as R forms them.

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>

#include "args.h"
#include "routines.h"
#include "scratch.h"
#include "surplus.h"

namespace {

// R's mean() of a double vector: a long double sum, then a correction pass.
double r_vector_mean(const double* x, int n) {
  long double s = 0.0L;
  for (int i = 0; i < n; ++i) s += x[i];
  s /= n;
  if (std::isfinite((double) s)) {
    long double t = 0.0L;
    for (int i = 0; i < n; ++i) t += (x[i] - s);
    s += t / n;
  }
  return (double) s;
}

}  // namespace

extern "C" {

// catches (n years), index (its last m years, NA where missing, at least one
// present), prior (elements 1 to 8 of the internal prior), p, dep0 and
// cfrac as the entries take them, and the grid's values of r and K. Returns
// c(r, K, sigma2, lp) of the best point, the first of the grid with lp -Inf
// when no point has a finite log posterior.
SEXP spGridStart(SEXP catches, SEXP index, SEXP prior, SEXP p, SEXP dep0, SEXP cfrac,
                 SEXP r_grid, SEXP K_grid) {
  const char* entry = "spGridStart";
  int n = quelbrin::data_length(entry, catches, "catches");
  int m = quelbrin::data_length(entry, index, "index");
  if (n < 1 || m < 1 || m > n)
    quelbrin::arg_error(entry, "`index` must hold 1 to length(catches) (%d) values, not %d", n, m);
  const double* C = quelbrin::real_arg(entry, catches, "catches", n);
  const double* I = quelbrin::real_arg(entry, index, "index", m);
  const double* pr = quelbrin::real_arg(entry, prior, "prior", 8);
  double p_ = quelbrin::real_arg(entry, p, "p", 1)[0];
  double dep0_ = quelbrin::real_arg(entry, dep0, "dep0", 1)[0];
  double cfrac_ = quelbrin::real_arg(entry, cfrac, "cfrac", 1)[0];
  int nr = quelbrin::data_length(entry, r_grid, "r_grid");
  int nk = quelbrin::data_length(entry, K_grid, "K_grid");
  if (nr < 1 || nk < 1) quelbrin::arg_error(entry, "`r_grid` and `K_grid` must not be empty");
  const double* rg = quelbrin::real_arg(entry, r_grid, "r_grid", nr);
  const double* kg = quelbrin::real_arg(entry, K_grid, "K_grid", nk);

  int offset = n - m;
  int* observed = quelbrin::scratch<int>(m);
  double* log_index = quelbrin::scratch<double>(m);
  int present = 0;
  for (int j = 0; j < m; ++j) {
    if (ISNAN(I[j])) continue;
    observed[present] = offset + j;
    log_index[present] = std::log(I[j]);
    ++present;
  }
  if (present < 1) quelbrin::arg_error(entry, "`index` must hold at least one value present");
  double* B = quelbrin::scratch<double>(n);
  double* A = quelbrin::scratch<double>(n);
  double* resid = quelbrin::scratch<double>(present);
  double* dev2 = quelbrin::scratch<double>(present);

  double best_r = rg[0], best_K = kg[0], best_s2 = 0.05, best_lp = R_NegInf;
  for (int a = 0; a < nr; ++a) {
    double r = rg[a];
    for (int b = 0; b < nk; ++b) {
      double K = kg[b];
      // The available biomass does not depend on q or sigma2.
      funcrk(1.0, r, K, p_, dep0_, 1.0, pr, B, A, C, cfrac_, n, m, offset, I);
      for (int k = 0; k < present; ++k) resid[k] = log_index[k] - std::log(A[observed[k]]);
      double log_q = r_vector_mean(resid, present);
      for (int k = 0; k < present; ++k) {
        double d = resid[k] - log_q;
        dev2[k] = d * d;
      }
      double sigma2 = r_vector_mean(dev2, present);
      // R's max(), which keeps a NaN.
      if (!ISNAN(sigma2) && sigma2 < 1e-6) sigma2 = 1e-6;
      double lp = funcrk(std::exp(log_q), r, K, p_, dep0_, sigma2, pr, B, A, C, cfrac_, n, m,
                         offset, I);
      if (std::isfinite(lp) && lp > best_lp) {
        best_r = r;
        best_K = K;
        best_s2 = sigma2;
        best_lp = lp;
      }
    }
  }
  SEXP out = PROTECT(Rf_allocVector(REALSXP, 4));
  REAL(out)[0] = best_r;
  REAL(out)[1] = best_K;
  REAL(out)[2] = best_s2;
  REAL(out)[3] = best_lp;
  UNPROTECT(1);
  return out;
}


// The available biomass A[t] of every year (funcrk's, B[t] - cfrac C[t] / K
// floored) for nd draws: q, r, K, dep0 and sigma2 each one value per draw,
// on the units of the catches; p, prior, catches, cfrac and index (its last
// m years) as funcrk takes them. Each row is what funcrk writes for the
// draw, zeros where it stops before writing. Returns a draws x years matrix.
SEXP spAvailable(SEXP q, SEXP r, SEXP K, SEXP dep0, SEXP sigma2, SEXP p, SEXP prior,
                 SEXP catches, SEXP cfrac, SEXP index) {
  const char* entry = "spAvailable";
  int nd = quelbrin::data_length(entry, r, "r");
  SEXP per_draw[] = {q, K, dep0, sigma2};
  const char* names[] = {"q", "K", "dep0", "sigma2"};
  for (int k = 0; k < 4; ++k) {
    if (quelbrin::data_length(entry, per_draw[k], names[k]) != nd)
      quelbrin::arg_error(entry, "`%s` must hold one value per draw (%d), as `r` does", names[k],
                          nd);
  }
  int n = quelbrin::data_length(entry, catches, "catches");
  int m = quelbrin::data_length(entry, index, "index");
  if (n < 1 || m > n)
    quelbrin::arg_error(entry, "`index` must hold at most length(catches) (%d) values, not %d",
                        n, m);
  const double* Q = quelbrin::real_arg(entry, q, "q", nd);
  const double* R = quelbrin::real_arg(entry, r, "r", nd);
  const double* Kv = quelbrin::real_arg(entry, K, "K", nd);
  const double* D = quelbrin::real_arg(entry, dep0, "dep0", nd);
  const double* S = quelbrin::real_arg(entry, sigma2, "sigma2", nd);
  const double* pr = quelbrin::real_arg(entry, prior, "prior", 6);
  const double* C = quelbrin::real_arg(entry, catches, "catches", n);
  const double* I = quelbrin::real_arg(entry, index, "index", m);
  // p: one shape for every draw, or each draw's own where it is sampled.
  int np = quelbrin::data_length(entry, p, "p");
  if (np != 1 && np != nd)
    quelbrin::arg_error(entry, "`p` must hold one value, or one per draw (%d), not %d", nd, np);
  const double* P = quelbrin::real_arg(entry, p, "p", np);
  double cfrac_ = quelbrin::real_arg(entry, cfrac, "cfrac", 1)[0];
  double* B = quelbrin::scratch<double>(n);
  double* A = quelbrin::scratch<double>(n);
  SEXP out = PROTECT(Rf_allocMatrix(REALSXP, nd, n));
  double* o = REAL(out);
  for (int i = 0; i < nd; ++i) {
    std::fill(B, B + n, 0.0);
    std::fill(A, A + n, 0.0);
    funcrk(Q[i], R[i], Kv[i], P[np == 1 ? 0 : i], D[i], S[i], pr, B, A, C, cfrac_, n, m,
           n - m, I);
    for (int t = 0; t < n; ++t) o[i + (R_xlen_t) t * nd] = A[t];
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"

QUELBRIN_ROUTINES(spbatch,
                  QUELBRIN_CALL(spGridStart),
                  QUELBRIN_CALL(spAvailable))
