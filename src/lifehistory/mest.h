// The longevity equation of the natural-mortality solver and its derivative.
// Both have C++ linkage: they are exported under the compiler's decorated
// names for these signatures (lfunc(double, double), dlfunc(double, double)).
#ifndef QUELBRIN_MEST_H
#define QUELBRIN_MEST_H

double lfunc(double x, double t);
double dlfunc(double x, double t);

#endif
