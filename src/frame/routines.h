// The .Call routines of a model, registered by the model's own source file.
//
// Each model's .cpp ends with one table of the entries it defines:
//
//   QUELBRIN_ROUTINES(ricker,
//                     QUELBRIN_CALL(rickerBayes),
//                     QUELBRIN_CALL(rickerAdapt))
//
// and R_init_Quelbrin (init.cpp) names each table once, in its list of
// models, and registers the union. A routine's arity is read from its own
// signature, so the registered count cannot drift from the definition.

#ifndef QUELBRIN_ROUTINES_H
#define QUELBRIN_ROUTINES_H

#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>

namespace quelbrin {

// A model's routines: `n` entries of `call`.
struct RoutineTable {
  const R_CallMethodDef* call;
  int n;
};

// The number of arguments of a .Call entry.
template <class... Args>
constexpr int call_arity(SEXP (*)(Args...)) {
  return static_cast<int>(sizeof...(Args));
}

}  // namespace quelbrin

// One registered entry: its R-visible name, address and arity.
#define QUELBRIN_CALL(name) {#name, (DL_FUNC) &::name, quelbrin::call_arity(&::name)}

// The table `quelbrin::<model>_routines` of a model's entries, defined in the
// model's source file after the entries themselves.
#define QUELBRIN_ROUTINES(model, ...)                                              \
  namespace quelbrin {                                                             \
  extern const RoutineTable model##_routines;                                      \
  static const R_CallMethodDef model##_call_defs[] = {__VA_ARGS__};                \
  const RoutineTable model##_routines = {                                          \
      model##_call_defs,                                                           \
      static_cast<int>(sizeof(model##_call_defs) / sizeof(model##_call_defs[0]))}; \
  }

// The declaration init.cpp makes of a model's table.
#define QUELBRIN_DECLARE_ROUTINES(model)      \
  namespace quelbrin {                        \
  extern const RoutineTable model##_routines; \
  }

#endif
