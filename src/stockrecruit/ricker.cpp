// Placeholder until this model is built.
#include <R.h>
#include <Rinternals.h>

extern "C" SEXP rickerBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("rickerBayes: not built yet"); }
extern "C" SEXP rickerBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("rickerBayesExact: not built yet"); }
extern "C" SEXP r_rifunc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("r_rifunc: not built yet"); }
