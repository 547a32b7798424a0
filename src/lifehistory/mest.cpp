// Placeholder until this model is built.
#include <R.h>
#include <Rinternals.h>

extern "C" SEXP mest(SEXP, SEXP) { Rf_error("mest: not built yet"); }
extern "C" SEXP r_lfunc(SEXP, SEXP) { Rf_error("r_lfunc: not built yet"); }
extern "C" SEXP r_dlfunc(SEXP, SEXP) { Rf_error("r_dlfunc: not built yet"); }
