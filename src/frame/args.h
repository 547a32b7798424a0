// Checks of the arguments that R passes to the .Call entries.
//
// Every check runs before the chain driver opens the generator bracket and
// before anything is allocated, so a failed check raises its R error with the
// generator untouched. Messages name the entry and the argument, and say what
// was expected.

#ifndef QUELBRIN_ARGS_H
#define QUELBRIN_ARGS_H

#include <R.h>
#include <Rinternals.h>

#include "chain.h"

namespace quelbrin {

// Raises "<entry>: <message>".
[[noreturn]] void arg_error(const char* entry, const char* fmt, ...);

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

// How R prints a value that is not finite: "NA", "NaN", "Inf" or "-Inf".
const char* non_finite_name(double v);

// Checks that each of the n values of x is finite; `name` is the argument.
void check_finite(const char* entry, const double* x, R_xlen_t n, const char* name);

// Checks that each of the n values of x is finite and above `lower` (at or
// above it with lower_closed).
void check_lower(const char* entry, const double* x, R_xlen_t n, const char* name, double lower,
                 bool lower_closed);

// A single TRUE or FALSE.
bool flag_arg(const char* entry, SEXP x, const char* name);

// The Report of the R layer's variant of an entry: the rates attached, the
// console lines printed when `echo` is TRUE.
Report stats_report(const char* entry, SEXP echo);

}  // namespace quelbrin

#endif
