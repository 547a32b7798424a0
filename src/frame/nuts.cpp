// The readers and writer of the NUTS entries' state and controls.

#include "nuts.h"

#include <climits>
#include <cmath>

#include "routines.h"

namespace quelbrin {

// Each range is checked while the value is still a double, before the casts at the end, because
// converting a double that does not fit the integer type is undefined behaviour.
NutsControls read_nuts_controls(const char* entry, SEXP control) {
  // An optional seventh element stops the warm-up early (see NutsControls).
  const bool has_stop = TYPEOF(control) == REALSXP && Rf_xlength(control) == 7;
  const double* c = finite_vector(entry, control, "control", has_stop ? 7 : 6);
  const char* what[] = {"niter", "warmup", "thin", "max_depth"};
  const double lowest[] = {0.0, 0.0, 1.0, 1.0};
  for (int k = 0; k < 4; ++k)
    if (c[k] != std::floor(c[k]) || c[k] < lowest[k])
      arg_error(entry, "`control[%d]`, %s, must be a whole number >= %g, not %g", k + 1, what[k],
                lowest[k], c[k]);
  if (c[0] > INT_MAX || c[2] > INT_MAX)
    arg_error(entry, "`control[1]`, niter, and `control[3]`, thin, must be at most %d", INT_MAX);
  // The limit lies just below 2^62, so the driver's long long iteration counts cannot overflow.
  // The separate limits on niter and thin do not ensure this: both at INT_MAX give a product near
  // 4.61e18, which is refused here.
  if (c[1] + c[0] * c[2] > 4.6e18)
    arg_error(entry, "`control`: warmup + niter * thin must be at most 4.6e18 iterations");
  // Nuts holds kMaxDepth + 1 = 31 levels and build_tree() indexes them by depth, so a larger value
  // would run past that array.
  if (c[3] > 30)
    arg_error(entry, "`control[4]`, max_depth, must be at most 30 (2^30 leapfrog steps), not %g",
              c[3]);
  if (!(c[4] > 0.0 && c[4] < 1.0))
    arg_error(entry, "`control[5]`, delta, the target acceptance, must lie in (0, 1), not %g",
              c[4]);
  if (c[5] != 0.0 && c[5] != 1.0)
    arg_error(entry, "`control[6]`, dense, must be 0 (a diagonal metric) or 1 (dense), not %g",
              c[5]);
  NutsControls ctl;
  ctl.niter = (int) c[0];
  ctl.warmup = (long long) c[1];
  ctl.thin = (int) c[2];
  ctl.max_depth = (int) c[3];
  ctl.delta = c[4];
  ctl.dense = c[5] == 1.0;
  if (has_stop) {
    // A stop equal to warmup is accepted and changes nothing: with warmup 1000, a stop of 1000
    // still goes on to sampling, while 400 ends the call after iteration 400 of the chain.
    if (c[6] != std::floor(c[6]) || c[6] < 0.0 || c[6] > c[1])
      arg_error(entry, "`control[7]`, the warm-up iteration to stop at, must be a whole number "
                "in [0, warmup], not %g", c[6]);
    // run_nuts() makes no sampling iterations after an early stop, so with niter above 0 the rows
    // of draws and stats would be returned unfilled.
    if (c[6] < c[1] && c[0] != 0.0)
      arg_error(entry, "`control[1]`, niter, must be 0 when the warm-up stops early");
    ctl.warmup_stop = (long long) c[6];
  }
  return ctl;
}

namespace {

const double* state_part(const char* entry, SEXP state, const char* name, R_xlen_t len) {
  SEXP v = list_element(state, name);
  if (v == R_NilValue)
    arg_error(entry,
              "`state` has no element `%s`; it must be a list(x, step, metric, adapt, est_mean, "
              "est_m2)",
              name);
  char label[32];
  std::snprintf(label, sizeof label, "state$%s", name);
  return finite_vector(entry, v, label, len);
}

// The driver updates the state's arrays in place, so it works on copies and the caller's R vectors
// keep their values.
double* copy_of(const double* v, R_xlen_t len) {
  double* out = scratch<double>((size_t) len);
  for (R_xlen_t k = 0; k < len; ++k) out[k] = v[k];
  return out;
}

}  // namespace

// Needs ctl already read, since ctl.dense decides the length expected of metric and est_m2.
void read_nuts_state(const char* entry, SEXP state, int dim, const NutsControls& ctl,
                     NutsState* out) {
  if (TYPEOF(state) != VECSXP)
    arg_error(entry, "`state` must be a list(x, step, metric, adapt, est_mean, est_m2), not %s",
              Rf_type2char(TYPEOF(state)));
  // The cast comes before the product so that it is formed in R_xlen_t, not int. For dim 3, m2 is
  // 9 when dense and 3 otherwise.
  const R_xlen_t m2 = ctl.dense ? (R_xlen_t) dim * dim : dim;
  out->x = copy_of(state_part(entry, state, "x", dim), dim);
  const double* step = state_part(entry, state, "step", 1);
  if (!(step[0] > 0.0)) arg_error(entry, "`state$step` must be positive, not %g", step[0]);
  out->step = step[0];
  out->metric = copy_of(state_part(entry, state, "metric", m2), m2);
  for (int k = 0; k < dim; ++k) {
    // In column-major order the diagonal of a 3 x 3 metric sits at 0, 4 and 8. A diagonal metric
    // is divided by through its square root in draw_momentum(), hence the test for positive
    // values. Whether a dense one is positive definite is found out later, in cholesky().
    double v = out->metric[ctl.dense ? k + k * dim : k];
    if (!(v > 0.0))
      arg_error(entry, "`state$metric` must have a positive diagonal, not %g at %d", v, k + 1);
  }
  // The order of these eight values must match the array a in nuts_state_sexp(), or a continued
  // chain would resume with its counters swapped.
  const double* a = state_part(entry, state, "adapt", 8);
  out->mu = a[0];
  out->s_bar = a[1];
  out->x_bar = a[2];
  out->da_count = a[3];
  out->done = a[4];
  out->window_size = a[5];
  out->window_end = a[6];
  out->est_n = a[7];
  // These five are counts kept as doubles, some of which the driver casts to long long. The first
  // three, mu, s_bar and x_bar, may be negative or fractional and are left out.
  for (int k : {3, 4, 5, 6, 7})
    if (a[k] < 0.0 || a[k] != std::floor(a[k]) || a[k] > 4.6e18)
      arg_error(entry, "`state$adapt[%d]` must be a whole number >= 0, not %g", k + 1, a[k]);
  out->accept_total = 0.0;
  // Optional, so a fresh state may omit it and start from 0.
  if (list_element(state, "accept_total") != R_NilValue) {
    const double* t = state_part(entry, state, "accept_total", 1);
    if (!(t[0] >= 0.0)) arg_error(entry, "`state$accept_total` must be >= 0, not %g", t[0]);
    out->accept_total = t[0];
  }
  out->est_mean = copy_of(state_part(entry, state, "est_mean", dim), dim);
  out->est_m2 = copy_of(state_part(entry, state, "est_m2", m2), m2);
}

// Only the outer list is protected. Each vector is stored in it before the next allocation, which
// keeps it reachable if the garbage collector runs.
SEXP nuts_state_sexp(const NutsState& s, int dim, bool dense) {
  const R_xlen_t m2 = dense ? (R_xlen_t) dim * dim : dim;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 7));
  SEXP x = Rf_allocVector(REALSXP, dim);
  SET_VECTOR_ELT(out, 0, x);
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(s.step));
  SEXP metric = dense ? Rf_allocMatrix(REALSXP, dim, dim) : Rf_allocVector(REALSXP, dim);
  SET_VECTOR_ELT(out, 2, metric);
  SEXP adapt = Rf_allocVector(REALSXP, 8);
  SET_VECTOR_ELT(out, 3, adapt);
  SEXP mean = Rf_allocVector(REALSXP, dim);
  SET_VECTOR_ELT(out, 4, mean);
  SEXP est = dense ? Rf_allocMatrix(REALSXP, dim, dim) : Rf_allocVector(REALSXP, dim);
  SET_VECTOR_ELT(out, 5, est);
  SET_VECTOR_ELT(out, 6, Rf_ScalarReal(s.accept_total));
  for (int k = 0; k < dim; ++k) {
    REAL(x)[k] = s.x[k];
    REAL(mean)[k] = s.est_mean[k];
  }
  for (R_xlen_t k = 0; k < m2; ++k) {
    REAL(metric)[k] = s.metric[k];
    REAL(est)[k] = s.est_m2[k];
  }
  double a[8] = {s.mu, s.s_bar, s.x_bar, s.da_count, s.done, s.window_size, s.window_end,
                 s.est_n};
  for (int k = 0; k < 8; ++k) REAL(adapt)[k] = a[k];
  const char* names[] = {"x", "step", "metric", "adapt", "est_mean", "est_m2", "accept_total"};
  SEXP nms = Rf_allocVector(STRSXP, 7);
  // Attached before it is filled, because Rf_mkChar() can allocate and trigger a collection.
  Rf_setAttrib(out, R_NamesSymbol, nms);
  for (int k = 0; k < 7; ++k) SET_STRING_ELT(nms, k, Rf_mkChar(names[k]));
  UNPROTECT(1);
  return out;
}

namespace {

// A multivariate normal target N(mean, P^-1), P the precision: the
// driver's reference, whose draws have a known distribution.
struct NormalTarget {
  int d;
  const double* mean;
  const double* prec;  // d x d, column-major
  double* z;           // scratch of d doubles
  int dim() const { return d; }
  // Computes -z'Pz / 2 with z = x - mean, leaving out the normalising constant, which does not
  // affect the sampler. The gradient -Pz relies on P being symmetric. With d = 1, mean 0,
  // precision 4 and x = 0.5, s is 2, the gradient -2 and the result -0.5.
  double log_density(const double* x, double* grad) const {
    for (int i = 0; i < d; ++i) z[i] = x[i] - mean[i];
    double q = 0.0;
    for (int i = 0; i < d; ++i) {
      double s = 0.0;
      for (int k = 0; k < d; ++k) s += prec[i + k * d] * z[k];
      grad[i] = -s;
      q += z[i] * s;
    }
    return -0.5 * q;
  }
};

NormalTarget normal_target(const char* entry, SEXP mean, SEXP precision) {
  if (TYPEOF(mean) != REALSXP || Rf_xlength(mean) < 1 || Rf_xlength(mean) > 1000)
    arg_error(entry, "`mean` must be a numeric (double) vector of 1 to 1000 values");
  int d = (int) Rf_xlength(mean);
  const double* m = finite_vector(entry, mean, "mean", d);
  // The type and length of the dim attribute are tested before its entries are read, so a plain
  // vector is refused without touching INTEGER(pd).
  SEXP pd = Rf_getAttrib(precision, R_DimSymbol);
  if (TYPEOF(precision) != REALSXP || TYPEOF(pd) != INTSXP || Rf_xlength(pd) != 2 ||
      INTEGER(pd)[0] != d || INTEGER(pd)[1] != d)
    arg_error(entry, "`precision` must be a %d x %d numeric (double) matrix", d, d);
  const double* P = finite_vector(entry, precision, "precision", (R_xlen_t) d * d);
  return NormalTarget{d, m, P, scratch<double>(d)};
}

}  // namespace

}  // namespace quelbrin

// The NUTS driver on a multivariate normal target, for checking the driver.
extern "C" SEXP nutsNormal(SEXP mean, SEXP precision, SEXP state, SEXP control) {
  // The driver keeps a reference to t, which therefore has to live until nuts_call() returns.
  quelbrin::NormalTarget t = quelbrin::normal_target("nutsNormal", mean, precision);
  return quelbrin::nuts_call("nutsNormal", t, state, control);
}

// The .Call entries of this file, registered by init.cpp.
QUELBRIN_ROUTINES(nuts,
                  QUELBRIN_CALL(nutsNormal))
