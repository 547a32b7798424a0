// Placeholder until this model is built.
#include <R.h>
#include <Rinternals.h>

extern "C" SEXP qhstkBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("qhstkBayes: not built yet"); }
extern "C" SEXP qhstkBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("qhstkBayesExact: not built yet"); }
extern "C" SEXP r_qhf0(SEXP, SEXP, SEXP) { Rf_error("r_qhf0: not built yet"); }
extern "C" SEXP r_qhsr(SEXP, SEXP, SEXP, SEXP) { Rf_error("r_qhsr: not built yet"); }
extern "C" SEXP r_qhfunc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP) { Rf_error("r_qhfunc: not built yet"); }
