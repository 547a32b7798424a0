// The two prior densities of the package, on the natural scale.

#ifndef QUELBRIN_PRIORS_H
#define QUELBRIN_PRIORS_H

// Returned instead of a zero density, so that its logarithm stays finite.
#define QUELBRIN_TINY_DENSITY 1e-300

extern "C" {
double uform(double x, double lo, double hi);
double beta_trunc(double x, double p, double q);
}

#endif
