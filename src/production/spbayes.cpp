// Placeholder until this model is built.
#include <R.h>
#include <Rinternals.h>

extern "C" SEXP spBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("spBayes: not built yet"); }
extern "C" SEXP spBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("spBayesExact: not built yet"); }
extern "C" SEXP r_pdyn(SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("r_pdyn: not built yet"); }
extern "C" SEXP r_funcrk(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("r_funcrk: not built yet"); }
