// The characteristic equation of the rate-of-increase solver and its
// derivative. Both have C++ linkage: they are exported under the compiler's
// decorated names for these signatures (func(double, double, double, double),
// dfunc(double, double, double)).
#ifndef QUELBRIN_RMEST_H
#define QUELBRIN_RMEST_H

double func(double lambda, double A, double s, double f);
double dfunc(double lambda, double A, double s);

#endif
