// Placeholder until this model is built.
#include <R.h>
#include <Rinternals.h>

extern "C" SEXP segregBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("segregBayes: not built yet"); }
extern "C" SEXP segregBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("segregBayesExact: not built yet"); }
extern "C" SEXP r_sgf0(SEXP, SEXP) { Rf_error("r_sgf0: not built yet"); }
extern "C" SEXP r_sgsr(SEXP, SEXP, SEXP) { Rf_error("r_sgsr: not built yet"); }
extern "C" SEXP r_sgfunc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("r_sgfunc: not built yet"); }
