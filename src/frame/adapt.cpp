// The readers of the adaptive entries' state, controls and points.

#include "adapt.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace quelbrin {

// The element `name` of a list, or R_NilValue.
SEXP list_element(SEXP list, const char* name) {
  // A list without names, such as an empty one, has no names vector here, so each lookup in it
  // gives R_NilValue. An element that is present but NULL also comes back as R_NilValue, so
  // callers treat it as absent.
  SEXP nms = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(nms) != STRSXP) return R_NilValue;
  // Names must match in full, with no partial matching as R's `$` does; where a name occurs twice,
  // the first one wins.
  for (R_xlen_t k = 0; k < Rf_xlength(list); ++k)
    if (std::strcmp(CHAR(STRING_ELT(nms, k)), name) == 0) return VECTOR_ELT(list, k);
  return R_NilValue;
}

// A double vector of exactly len elements, every one finite.
const double* finite_vector(const char* entry, SEXP x, const char* name, R_xlen_t len) {
  // The type must be double: an integer vector such as 1L is refused, not converted. Type and
  // length are settled here because REAL() and the loop below rely on both.
  if (TYPEOF(x) != REALSXP || Rf_xlength(x) != len)
    arg_error(entry, "`%s` must be a numeric (double) vector of length %lld, not %s of length %lld",
              name, (long long) len, Rf_type2char(TYPEOF(x)), (long long) Rf_xlength(x));
  const double* v = REAL(x);
  for (R_xlen_t k = 0; k < len; ++k)
    if (!std::isfinite(v[k]))
      arg_error(entry, "`%s[%lld]` must be finite, not %s", name, (long long) k + 1,
                non_finite_name(v[k]));
  return v;
}

namespace {

// A dim x dim lower-triangular double matrix with a positive diagonal, into
// L; with blocks = k > 1, a dim x (dim k) matrix of k such blocks side by side.
void lower_factor(const char* entry, SEXP m, const char* name, int dim, double* out,
                  int blocks = 1) {
  // The dim attribute is required even for dim = 1, so a bare vector of the right length is
  // refused.
  SEXP mdim = Rf_getAttrib(m, R_DimSymbol);
  if (TYPEOF(m) != REALSXP || TYPEOF(mdim) != INTSXP || Rf_xlength(mdim) != 2 ||
      INTEGER(mdim)[0] != dim || INTEGER(mdim)[1] != dim * blocks)
    arg_error(entry, "`%s` must be a %d x %d numeric (double) matrix", name, dim, dim * blocks);
  const double* L = finite_vector(entry, m, name, (R_xlen_t) dim * dim * blocks);
  // Each element is checked and copied in the same pass, column by column, across all blocks.
  for (int j = 0; j < dim * blocks; ++j)
    for (int i = 0; i < dim; ++i) {
      double v = L[i + j * dim];
      // The column within its own block. With dim = 2 and two blocks, column j = 3 has jj = 1: its
      // element i = 0 must be zero and its element i = 1 positive.
      int jj = j % dim;
      if (i < jj && v != 0.0)
        arg_error(entry,
                  "`%s` must be lower triangular, but element [%d, %d] above the diagonal is %g",
                  name, i + 1, j + 1, v);
      // Written as !(v > 0) to demand strict positivity: Mixture::set_log_det() takes the log of
      // these diagonals and t_log_kernel() divides by them.
      if (i == jj && !(v > 0.0))
        arg_error(entry, "`%s[%d, %d]` on the diagonal must be positive, not %g", name, i + 1,
                  j + 1, v);
      out[i + j * dim] = v;
    }
}

// An optional switch of the state, 0 or 1 (`label` names it in the
// errors): false where the state does not have it.
bool state_flag(const char* entry, SEXP state, const char* name, const char* label) {
  SEXP v = list_element(state, name);
  if (v == R_NilValue) return false;
  const double* f = finite_vector(entry, v, label, 1);
  // The value comes as a double, so a logical TRUE in the state is refused by finite_vector()
  // before this test.
  if (!(f[0] == 0.0 || f[0] == 1.0)) arg_error(entry, "`%s` must be 0 or 1, not %g", label, f[0]);
  return f[0] == 1.0;
}

}  // namespace

// The order of the steps matters: the number of components has to be settled, from `components` or
// `mixture_weights`, before centre and spread are sized and read, and the early return for a state
// without an independence proposal must come after every other field is set.
AdaptState read_state(const char* entry, SEXP state, int dim, const Scale* scale,
                      const char* const* names, bool sigma2_out) {
  AdaptState s;
  if (TYPEOF(state) != VECSXP)
    arg_error(entry, "`state` must be a list(x, sigma2, chol, adapted), not %s",
              Rf_type2char(TYPEOF(state)));
  const char* parts[] = {"x", "sigma2", "chol", "adapted"};
  for (const char* p : parts)
    if (list_element(state, p) == R_NilValue)
      arg_error(entry, "`state` has no element `%s`; it must be a list(x, sigma2, chol, adapted)",
                p);

  const double* x = finite_vector(entry, list_element(state, "x"), "state$x", dim);
  for (int k = 0; k < dim; ++k) {
    // The bounds themselves are excluded because to_free() takes a logarithm: x = lo would give
    // log(0), and x = hi a division by zero.
    if (!in_scale(x[k], scale[k])) {
      if (scale[k].bounded)
        arg_error(entry, "`state$x[%d]`, %s, must lie strictly between %g and %g, not %g", k + 1,
                  names[k], scale[k].lo, scale[k].hi, x[k]);
      arg_error(entry, "`state$x[%d]`, %s, must be positive, not %g", k + 1, names[k], x[k]);
    }
    s.x[k] = x[k];
  }

  const double* s2 = finite_vector(entry, list_element(state, "sigma2"), "state$sigma2", 1);
  if (!(s2[0] > 0.0)) arg_error(entry, "`state$sigma2` must be positive, not %g", s2[0]);
  s.sigma2 = s2[0];

  lower_factor(entry, list_element(state, "chol"), "state$chol", dim, s.chol);

  const double* ad = finite_vector(entry, list_element(state, "adapted"), "state$adapted", 1);
  // The count is kept in a double and grows by 1.0 with each random-walk adaptation.
  // 9007199254740992 is 2^53, beyond which adding 1 can leave a double unchanged. Zero is fine,
  // since run_adaptive() increments the count before ram_update() raises it to a negative power.
  if (ad[0] < 0.0 || ad[0] != std::floor(ad[0]) || ad[0] > 9007199254740992.0)
    arg_error(entry, "`state$adapted` must be a whole number >= 0, not %g", ad[0]);
  s.adapted = ad[0];

  // The guide, all three parts or none.
  SEXP guide_centre = list_element(state, "guide_centre"),
       guide_spread = list_element(state, "guide_spread"),
       guide_share = list_element(state, "guide_share");
  // Defaults for a state with no guide: share 0, one component at the origin with an identity
  // factor. run_adaptive() copies the guide and takes its log determinant even when the share is
  // 0, so these fields must hold usable values.
  s.guide_share = 0.0;
  s.guide_components = 1;
  for (int k = 0; k < dim; ++k) s.guide_centre[k] = 0.0;
  // Steps of dim + 1 walk down the diagonal of a column-major matrix: for dim = 3, k = 0, 4 and 8
  // get 1.
  for (int k = 0; k < dim * dim; ++k) s.guide_spread[k] = k % (dim + 1) == 0 ? 1.0 : 0.0;
  int guided = (guide_centre != R_NilValue) + (guide_spread != R_NilValue) +
               (guide_share != R_NilValue);
  if (guided != 0 && guided != 3)
    arg_error(entry, "`state` must have all of `guide_centre`, `guide_spread` and "
                     "`guide_share`, or none of them");
  if (guided == 3) {
    // The number of guide components is not given separately but follows from the length: with dim
    // = 3, 6 values mean 2 components and 7 are refused. The upper limit keeps the copies within
    // the fixed arrays.
    R_xlen_t len = Rf_xlength(guide_centre);
    if (len < dim || len % dim != 0 || len / dim > kMaxComponents)
      arg_error(entry, "`state$guide_centre` must hold %d values per component, for 1 to %d "
                       "components, not %lld values", dim, kMaxComponents, (long long) len);
    int ng = (int) (len / dim);
    const double* c = finite_vector(entry, guide_centre, "state$guide_centre", len);
    for (int k = 0; k < dim * ng; ++k) s.guide_centre[k] = c[k];
    // Passing ng makes the spread agree with the centre: its matrix must have dim * ng columns.
    lower_factor(entry, guide_spread, "state$guide_spread", dim, s.guide_spread, ng);
    s.guide_components = ng;
    const double* g = finite_vector(entry, guide_share, "state$guide_share", 1);
    // A share of 1 is excluded, so that some iterations remain for the other proposals.
    if (!(g[0] >= 0.0 && g[0] < 1.0))
      arg_error(entry, "`state$guide_share` must lie in [0, 1), not %g", g[0]);
    s.guide_share = g[0];
  }

  SEXP from = list_element(state, "weight_from");
  // The same default as the `from` argument of independence_weight().
  s.weight_from = 0.35;
  if (from != R_NilValue) {
    const double* f = finite_vector(entry, from, "state$weight_from", 1);
    if (!(f[0] >= 0.0 && f[0] < 1.0))
      arg_error(entry, "`state$weight_from` must lie in [0, 1), not %g", f[0]);
    s.weight_from = f[0];
  }

  s.multiscale = state_flag(entry, state, "multiscale", "state$multiscale");
  s.keep_mixture = state_flag(entry, state, "keep_mixture", "state$keep_mixture");
  s.integrate_sigma2 = state_flag(entry, state, "integrate_sigma2", "state$integrate_sigma2");
  s.lean = state_flag(entry, state, "lean", "state$lean");
  // Refused here because run_adaptive() would otherwise ignore the request silently and run with
  // sigma2 given.
  if (s.integrate_sigma2 && !sigma2_out)
    arg_error(entry, "`state$integrate_sigma2` = 1 asks for the target with sigma2 "
                     "integrated out, which this model does not have");

  // The components of the independence proposal: 1 unless given.
  SEXP components = list_element(state, "components");
  s.components = 1;
  if (components != R_NilValue) {
    const double* k = finite_vector(entry, components, "state$components", 1);
    if (k[0] != std::floor(k[0]) || k[0] < 1.0 || k[0] > kMaxComponents)
      arg_error(entry, "`state$components` must be a whole number from 1 to %d, not %g",
                kMaxComponents, k[0]);
    s.components = (int) k[0];
  }
  // Weighted components, which set their number.
  SEXP weights = list_element(state, "mixture_weights");
  // Weights override `components`, although a `components` value that is present must still have
  // passed its own check above.
  s.weighted = weights != R_NilValue;
  if (s.weighted) {
    R_xlen_t len = Rf_xlength(weights);
    // The length is free within limits, so it is bounded here before finite_vector() is given that
    // same length; the bound protects the fixed array filled below.
    if (TYPEOF(weights) != REALSXP || len < 1 || len > kMaxPooled)
      arg_error(entry, "`state$mixture_weights` must be a numeric (double) vector of 1 to %d "
                       "values, not %s of length %lld", kMaxPooled, Rf_type2char(TYPEOF(weights)),
                (long long) len);
    const double* w = finite_vector(entry, weights, "state$mixture_weights", len);
    for (R_xlen_t k = 0; k < len; ++k) {
      if (!(w[k] > 0.0))
        arg_error(entry, "`state$mixture_weights[%lld]` must be positive, not %g",
                  (long long) k + 1, w[k]);
      // Stored as given, not normalised: Mixture::set_weights() divides by the total, so 1 and 3
      // act as 0.25 and 0.75.
      s.mixture_weights[k] = w[k];
    }
    s.components = (int) len;
  }
  const int nc = s.components;

  // The independence proposal, all three parts or none.
  SEXP centre = list_element(state, "centre"), spread = list_element(state, "spread"),
       weight = list_element(state, "weight");
  s.weight = 0.0;
  for (int k = 0; k < dim * nc; ++k) s.centre[k] = 0.0;
  // One identity block per component: for dim = 2 and two components, k = 0, 3, 4 and 7 get 1.
  for (int k = 0; k < dim * dim * nc; ++k) s.spread[k] = (k % (dim * dim)) % (dim + 1) == 0 ? 1.0 : 0.0;
  int given = (centre != R_NilValue) + (spread != R_NilValue) + (weight != R_NilValue);
  // This has to precede the return for given == 0, or weights without a proposal would pass
  // unnoticed.
  if (s.weighted && given != 3)
    arg_error(entry, "`state$mixture_weights` needs `centre`, `spread` and `weight` beside it");
  // The placeholders set above stand, with weight 0, as for a fresh chain.
  if (given == 0) return s;
  if (given != 3)
    arg_error(entry, "`state` must have all of `centre`, `spread` and `weight`, or none of them");
  const double* c = finite_vector(entry, centre, "state$centre", (R_xlen_t) dim * nc);
  for (int k = 0; k < dim * nc; ++k) s.centre[k] = c[k];
  lower_factor(entry, spread, "state$spread", dim, s.spread, nc);
  const double* w = finite_vector(entry, weight, "state$weight", 1);
  if (!(w[0] >= 0.0 && w[0] < 1.0))
    arg_error(entry, "`state$weight` must lie in [0, 1), not %g", w[0]);
  s.weight = w[0];
  return s;
}

AdaptControls read_adapt_controls(const char* entry, SEXP control) {
  // Anything but a double vector of length 4 counts as untimed and goes on to the check for
  // exactly three values, which reports wrong types and lengths.
  bool timed = TYPEOF(control) == REALSXP && Rf_xlength(control) == 4;
  double seconds = R_PosInf;
  if (timed) {
    seconds = REAL(control)[3];
    // The negated comparison also catches NaN, while Inf passes; this is why seconds cannot go
    // through finite_vector().
    if (!(seconds >= 0.0))
      arg_error(entry, "`control[4]`, seconds, must be a number >= 0 (Inf for no time budget)");
  }
  // The three counts, read from a copy when a time budget follows them.
  SEXP counts = PROTECT(timed ? Rf_lengthgets(control, 3) : control);
  // c points into `counts`, which may be a fresh copy, so the protection must last until the final
  // read of c. The PROTECT covers both cases, which keeps the single UNPROTECT balanced.
  const double* c = finite_vector(entry, counts, "control", 3);
  const char* what[] = {"niter", "warmup", "thin"};
  // thin must be at least 1 because the chain takes iteration numbers modulo it; niter and warmup
  // may be 0.
  for (int k = 0; k < 3; ++k)
    if (c[k] != std::floor(c[k]) || c[k] < (k == 2 ? 1.0 : 0.0))
      arg_error(entry, "`control[%d]`, %s, must be a whole number >= %d, not %g", k + 1, what[k],
                k == 2 ? 1 : 0, c[k]);
  // niter and thin are stored as int, so they are capped before the casts below. warmup is a long
  // long and is limited by the sum alone.
  if (c[0] > INT_MAX || c[2] > INT_MAX)
    arg_error(entry, "`control[1]`, niter, and `control[3]`, thin, must be at most %d", INT_MAX);
  // Iterations are counted in a 64-bit integer; 2^62 of them leave room.
  if (c[1] + c[0] * c[2] > 4.6e18)
    arg_error(entry, "`control`: warmup + niter * thin must be at most 4.6e18 iterations");
  AdaptControls ctl;
  ctl.niter = (int) c[0];
  ctl.warmup = (long long) c[1];
  ctl.thin = (int) c[2];
  ctl.seconds = seconds;
  ctl.timed = timed;
  UNPROTECT(1);
  return ctl;
}

int read_points(const char* entry, SEXP theta, SEXP sigma2, int dim) {
  SEXP tdim = Rf_getAttrib(theta, R_DimSymbol);
  if (TYPEOF(theta) != REALSXP || TYPEOF(tdim) != INTSXP || Rf_xlength(tdim) != 2 ||
      INTEGER(tdim)[1] != dim)
    arg_error(entry, "`theta` must be a numeric (double) matrix with %d column%s", dim,
              dim > 1 ? "s" : "");
  // Zero rows are accepted: the loops below then do nothing and 0 is returned.
  int npoint = INTEGER(tdim)[0];
  if (TYPEOF(sigma2) != REALSXP || Rf_xlength(sigma2) != npoint)
    arg_error(entry,
              "`sigma2` must be a numeric (double) vector with one value per row of `theta` "
              "(%d), not %s of length %lld",
              npoint, Rf_type2char(TYPEOF(sigma2)), (long long) Rf_xlength(sigma2));
  // A coordinate or variance of +-Inf is a point outside the support, whose
  // log density is -Inf; NA or NaN is no point at all.
  const double* t = REAL(theta);
  // theta is column-major, so k splits into row k % npoint and column k / npoint: with 5 points, k
  // = 7 is reported as [3, 2]. The product is formed in R_xlen_t because it can exceed an int.
  for (R_xlen_t k = 0; k < (R_xlen_t) npoint * dim; ++k)
    if (std::isnan(t[k]))
      arg_error(entry, "`theta[%d, %d]` must be a number, not %s", (int) (k % npoint) + 1,
                (int) (k / npoint) + 1, non_finite_name(t[k]));
  const double* s2 = REAL(sigma2);
  for (int p = 0; p < npoint; ++p)
    if (std::isnan(s2[p]))
      arg_error(entry, "`sigma2[%d]` must be a number, not %s", p + 1, non_finite_name(s2[p]));
  return npoint;
}

// Stops at the first bad value and reports its 1-based position; n = 0 passes. Finiteness is
// tested first, so that NaN, which would slip through the sign comparisons, is caught.
void check_data(const char* entry, const double* x, int n, const char* name, bool zero_ok) {
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(x[i]))
      arg_error(entry, "`%s[%d]` must be finite, not %s", name, i + 1, non_finite_name(x[i]));
    else if (x[i] < 0.0 || (!zero_ok && x[i] == 0.0))
      arg_error(entry, "`%s[%d]` must be %s, not %g", name, i + 1, zero_ok ? ">= 0" : "positive",
                x[i]);
}

}  // namespace quelbrin
