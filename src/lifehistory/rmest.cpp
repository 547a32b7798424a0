// Placeholder until this model is built.
#include <R.h>
#include <Rinternals.h>

extern "C" SEXP rmest(SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("rmest: not built yet"); }
extern "C" SEXP r_func(SEXP, SEXP, SEXP, SEXP) { Rf_error("r_func: not built yet"); }
extern "C" SEXP r_dfunc(SEXP, SEXP, SEXP) { Rf_error("r_dfunc: not built yet"); }
