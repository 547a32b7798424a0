// Checks of the arguments that R passes to the .Call entries.
//
// In the classic and exact entries every check runs inside the generator
// bracket that the entry opened with GetRNGstate(), before anything is
// allocated, and a failed check hands the state back with PutRNGstate()
// before it raises the R error, so that R's stream stays consistent. The
// adaptive entries check everything before they take the state. Messages
// name the entry and the argument, and say what was expected.

#ifndef QUELBRIN_ARGS_H
#define QUELBRIN_ARGS_H

#include <R.h>
#include <Rinternals.h>

#include "chain.h"

namespace quelbrin {

// Raises "<entry>: <message>" after handing back the generator state (unless
// the entry reads its arguments before taking it; see reading_before_bracket
// in adapt.h).
[[noreturn]] void arg_error(const char* entry, const char* fmt, ...);

// The adaptive entries read and check every argument before they open the
// generator bracket; while they read (on = true), an argument error must not
// hand back a generator state that was never taken.
void reading_before_bracket(bool on);

// A numeric (double) vector with at least min_len elements; returns its data.
const double* real_arg(const char* entry, SEXP x, const char* name, R_xlen_t min_len);

// The length of a numeric data vector, which must fit a signed 32-bit int.
int data_length(const char* entry, SEXP x, const char* name);

// An integer scalar: an integer vector, or a double vector whose first
// element is a whole number, that is not NA and is at least min_value.
int count_arg(const char* entry, SEXP x, const char* name, int min_value);

// niter, burnin, thin and nchains, with burnin + niter*thin checked to fit
// a signed 32-bit int.
RunControls read_controls(const char* entry, SEXP niter, SEXP burnin, SEXP thin, SEXP nchains);

// The first k elements of propvar, each finite and >= 0.
const double* propvar_arg(const char* entry, SEXP propvar, int k);

}  // namespace quelbrin

#endif
