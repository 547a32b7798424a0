// The pieces of the stock-recruitment models with a linear part (srlinear.h)
// that do not depend on the curve.

#include "srlinear.h"

#include <cmath>

namespace quelbrin {
namespace linear {

// The lower Cholesky factor of the q x q matrix A (column-major) in place;
// false unless A is positive definite.
bool cholesky(double* A, int q) {
  for (int j = 0; j < q; ++j) {
    double d = A[j + j * q];
    for (int k = 0; k < j; ++k) d -= A[j + k * q] * A[j + k * q];
    if (!(d > 0.0) || !std::isfinite(d)) return false;
    double djj = std::sqrt(d);
    A[j + j * q] = djj;
    for (int i = j + 1; i < q; ++i) {
      double s = A[i + j * q];
      for (int k = 0; k < j; ++k) s -= A[i + k * q] * A[j + k * q];
      A[i + j * q] = s / djj;
    }
  }
  return true;
}

bool ar1_flag(const char* entry, SEXP extra) {
  if (TYPEOF(extra) != VECSXP) quelbrin::arg_error(entry, "`extra` must be a list");
  return quelbrin::flag_arg(entry, quelbrin::list_element(extra, "ar1"), "extra$ar1");
}

}  // namespace linear
}  // namespace quelbrin
