// Registration of the .Call entries of Quelbrin.so.
//
// Each model's source file exports the table of its own entries
// (routines.h); this file names each table once, in the list below, and
// registers their union.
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

#include <cstring>

#include "routines.h"

// One line per model, and per file of the frame and the life-history
// solvers, that defines .Call entries.
#define QUELBRIN_MODELS(X) \
  X(bevholt)               \
  X(ricker)                \
  X(segreg)                \
  X(qhstk)                 \
  X(spbayes)               \
  X(spnuts)                \
  X(spstate)               \
  X(spbatch)               \
  X(mest)                  \
  X(rmest)                 \
  X(priors)                \
  X(diagnose)              \
  X(columns)               \
  X(nuts)

QUELBRIN_MODELS(QUELBRIN_DECLARE_ROUTINES)

namespace {

#define QUELBRIN_TABLE(model) &quelbrin::model##_routines,
const quelbrin::RoutineTable* const kTables[] = {QUELBRIN_MODELS(QUELBRIN_TABLE)};
#undef QUELBRIN_TABLE

}  // namespace

extern "C" void R_init_Quelbrin(DllInfo* dll) {
  int total = 0;
  for (const quelbrin::RoutineTable* t : kTables) total += t->n;
  // R copies the names and addresses it registers, so the joined table need
  // only outlive the call: R_alloc's memory, which R reclaims itself.
  R_CallMethodDef* call = (R_CallMethodDef*) R_alloc(total + 1, sizeof(R_CallMethodDef));
  int k = 0;
  for (const quelbrin::RoutineTable* t : kTables)
    for (int i = 0; i < t->n; ++i) {
      for (int j = 0; j < k; ++j)
        if (std::strcmp(call[j].name, t->call[i].name) == 0)
          Rf_error("Quelbrin: the routine `%s` is registered twice", t->call[i].name);
      call[k++] = t->call[i];
    }
  call[k] = {NULL, NULL, 0};
  R_registerRoutines(dll, NULL, call, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
