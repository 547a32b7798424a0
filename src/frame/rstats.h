// Summaries computed to the doubles that R's own functions give.

#ifndef QUELBRIN_RSTATS_H
#define QUELBRIN_RSTATS_H

#include <cmath>

namespace quelbrin {

// R's mean() of two values, in long double as R forms it: a sum, then one
// correction pass. The median of an even number of values is this mean of
// the two middle ones.
inline double r_mean2(double a, double b) {
  long double s = ((long double) a + b) / 2;
  if (std::isfinite((double) s)) s += (((a - s) + (b - s)) / 2);
  return (double) s;
}

}  // namespace quelbrin

#endif
