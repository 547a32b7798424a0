// Registration of the .Call entries of Quelbrin.so.
//
// The samplers come in two variants with the same arguments and the same
// generator calls: the classic entries (bevholtBayes, ...) and the exact ones
// (bevholtBayesExact, ...), whose Metropolis decision allows for the re-draw
// of proposals outside the support. The R layer calls their *_stats
// variants, which return each chain's acceptance rate as a value and print the
// console lines only on request; status_mest and status_rmest are the
// solvers' counterparts. A third family (bevholtAdapt, ...) runs one adapted
// chain on the unconstrained scale per call and continues it from the state it
// returns; its *AdaptLp entries give the log density it targets. A fourth,
// the No-U-Turn sampler (spNuts; nutsNormal runs it on a normal target),
// does the same with the gradient of its log density (spNutsLp). The r_*
// entries are the R paths to the exported numerical functions, vectorised
// with recycling.

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

extern "C" {
// samplers
SEXP bevholtBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP bevholtBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP qhstkBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP qhstkBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rickerBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rickerBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP segregBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP segregBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spBayes(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spBayesExact(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
// the adaptive family: one chain per call, and its log target
SEXP bevholtAdapt(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP bevholtAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rickerAdapt(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rickerAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP segregAdapt(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP segregAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP qhstkAdapt(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP qhstkAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP);
// the curves with a linear part: the (a, b) Beverton-Holt, AR(1) residuals,
// covariates
SEXP bevholtAbAdapt(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP bevholtAbAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP bevholtArxAdapt(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP bevholtArxAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rickerArxAdapt(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rickerArxAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP segregArxAdapt(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP segregArxAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP qhstkArxAdapt(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP qhstkArxAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spAdapt(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spAdaptLp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spBiomass(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spShapeOfBmsyk(SEXP);
SEXP spStateLp(SEXP, SEXP);
SEXP spStateDerive(SEXP, SEXP);
SEXP spStateNuts(SEXP, SEXP, SEXP);
// the No-U-Turn family: one chain per call, and its log density with gradient
SEXP spNuts(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spNutsLp(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP nutsNormal(SEXP, SEXP, SEXP, SEXP);
// the samplers' variants for the R layer: rates as a value, lines on request
SEXP bevholtBayes_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP bevholtBayesExact_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP bevholtAbBayes_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP bevholtAbBayesExact_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP qhstkBayes_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP qhstkBayesExact_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rickerBayes_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP rickerBayesExact_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP segregBayes_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP segregBayesExact_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spBayes_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spBayesExact_stats(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP,
                        SEXP);
// solvers
SEXP mest(SEXP, SEXP);
SEXP rmest(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP status_mest(SEXP, SEXP);
SEXP status_rmest(SEXP, SEXP, SEXP, SEXP, SEXP);
// convergence diagnostics of a set of chains
SEXP diagnose(SEXP, SEXP, SEXP, SEXP);
// R paths to the numerical functions
SEXP r_uform(SEXP, SEXP, SEXP);
SEXP r_beta_trunc(SEXP, SEXP, SEXP);
SEXP r_bhsr(SEXP, SEXP, SEXP);
SEXP r_risr(SEXP, SEXP, SEXP);
SEXP r_bhfunc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_bh_ab(SEXP, SEXP, SEXP);
SEXP r_qhf0(SEXP, SEXP, SEXP);
SEXP r_qhsr(SEXP, SEXP, SEXP, SEXP);
SEXP r_qhfunc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_rifunc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_sgf0(SEXP, SEXP);
SEXP r_sgsr(SEXP, SEXP, SEXP);
SEXP r_sgfunc(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_pdyn(SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_funcrk(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spGridStart(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP spAvailable(SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP, SEXP);
SEXP r_lfunc(SEXP, SEXP);
SEXP r_dlfunc(SEXP, SEXP);
SEXP r_func(SEXP, SEXP, SEXP, SEXP);
SEXP r_dfunc(SEXP, SEXP, SEXP);
}

#define ENTRY(name, n) {#name, (DL_FUNC) &name, n}

static const R_CallMethodDef call_entries[] = {
    ENTRY(bevholtBayes, 10),
    ENTRY(bevholtBayesExact, 10),
    ENTRY(qhstkBayes, 9),
    ENTRY(qhstkBayesExact, 9),
    ENTRY(rickerBayes, 9),
    ENTRY(rickerBayesExact, 9),
    ENTRY(segregBayes, 9),
    ENTRY(segregBayesExact, 9),
    ENTRY(spBayes, 12),
    ENTRY(spBayesExact, 12),
    ENTRY(bevholtAdapt, 6),
    ENTRY(bevholtAdaptLp, 6),
    ENTRY(rickerAdapt, 5),
    ENTRY(rickerAdaptLp, 5),
    ENTRY(segregAdapt, 5),
    ENTRY(segregAdaptLp, 5),
    ENTRY(qhstkAdapt, 5),
    ENTRY(qhstkAdaptLp, 5),
    ENTRY(bevholtAbAdapt, 6),
    ENTRY(bevholtAbAdaptLp, 6),
    ENTRY(bevholtArxAdapt, 6),
    ENTRY(bevholtArxAdaptLp, 6),
    ENTRY(rickerArxAdapt, 6),
    ENTRY(rickerArxAdaptLp, 6),
    ENTRY(segregArxAdapt, 6),
    ENTRY(segregArxAdaptLp, 6),
    ENTRY(qhstkArxAdapt, 6),
    ENTRY(qhstkArxAdaptLp, 6),
    ENTRY(spAdapt, 8),
    ENTRY(spAdaptLp, 8),
    ENTRY(spBiomass, 6),
    ENTRY(spShapeOfBmsyk, 1),
    ENTRY(spGridStart, 8),
    ENTRY(spAvailable, 10),
    ENTRY(spStateLp, 2),
    ENTRY(spStateDerive, 2),
    ENTRY(spStateNuts, 3),
    ENTRY(spNuts, 8),
    ENTRY(spNutsLp, 7),
    ENTRY(nutsNormal, 4),
    ENTRY(bevholtBayes_stats, 11),
    ENTRY(bevholtBayesExact_stats, 11),
    ENTRY(bevholtAbBayes_stats, 10),
    ENTRY(bevholtAbBayesExact_stats, 10),
    ENTRY(qhstkBayes_stats, 10),
    ENTRY(qhstkBayesExact_stats, 10),
    ENTRY(rickerBayes_stats, 10),
    ENTRY(rickerBayesExact_stats, 10),
    ENTRY(segregBayes_stats, 10),
    ENTRY(segregBayesExact_stats, 10),
    ENTRY(spBayes_stats, 13),
    ENTRY(spBayesExact_stats, 13),
    ENTRY(mest, 2),
    ENTRY(rmest, 5),
    ENTRY(status_mest, 2),
    ENTRY(status_rmest, 5),
    ENTRY(diagnose, 4),
    ENTRY(r_uform, 3),
    ENTRY(r_beta_trunc, 3),
    ENTRY(r_bhsr, 3),
    ENTRY(r_risr, 3),
    ENTRY(r_bhfunc, 9),
    ENTRY(r_bh_ab, 3),
    ENTRY(r_qhf0, 3),
    ENTRY(r_qhsr, 4),
    ENTRY(r_qhfunc, 7),
    ENTRY(r_rifunc, 6),
    ENTRY(r_sgf0, 2),
    ENTRY(r_sgsr, 3),
    ENTRY(r_sgfunc, 6),
    ENTRY(r_pdyn, 5),
    ENTRY(r_funcrk, 10),
    ENTRY(r_lfunc, 2),
    ENTRY(r_dlfunc, 2),
    ENTRY(r_func, 4),
    ENTRY(r_dfunc, 3),
    {NULL, NULL, 0}};

extern "C" void R_init_Quelbrin(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_entries, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
