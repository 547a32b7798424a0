// Memory an entry needs for the length of one call: R_alloc'd, so R frees it
// when the call returns, on an error as well, and no C++ object owns it
// across an R error.

#ifndef QUELBRIN_SCRATCH_H
#define QUELBRIN_SCRATCH_H

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace quelbrin {

// n zero-filled elements, at least one, so that an empty series needs no
// case of its own.
template <class T>
inline T* scratch(size_t n) {
  if (n == 0) n = 1;
  T* p = (T*) R_alloc(n, sizeof(T));
  std::fill(p, p + n, T(0));
  return p;
}

// log(x[i]) for i < n, formed once per call so that no iteration takes a
// log of the data.
inline const double* log_table(const double* x, int n) {
  double* t = scratch<double>(n);
  for (int i = 0; i < n; ++i) t[i] = std::log(x[i]);
  return t;
}

}  // namespace quelbrin

#endif
