// Numerical constants shared by the models' log densities.

#ifndef QUELBRIN_CONSTANTS_H
#define QUELBRIN_CONSTANTS_H

// 2 pi, in the normalising constant -n log(2 pi sigma2) / 2 of the normal
// likelihoods. A namespace-scope constexpr has internal linkage, so every
// file that includes this header has its own copy and no symbol is exported.
constexpr double kTwoPi = 6.283185307179586;

#endif
