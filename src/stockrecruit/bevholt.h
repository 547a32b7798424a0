// Beverton-Holt stock-recruitment curve: its log and its log posterior,
// exported under their plain names.
#ifndef QUELBRIN_BEVHOLT_H
#define QUELBRIN_BEVHOLT_H

#include "priors.h"

// The log of the curve a S / (b + S) at stock S.
extern "C" double bhsr(double S, double a, double b);

extern "C" double bhfunc(const double* rec, const double* ssb, double S0, double h, double a,
                         double b, double sigma2, double spr0, const double* prior, int n);

// The prior vectors of the two forms: steepness (log S0 normal, (h - 0.2) /
// 0.8 ~ Beta, 1/sigma2 ~ Gamma) and (a, b) (log a and log b normal, 1/sigma2
// ~ Gamma).
extern const quelbrin::PriorRule kBevHoltPrior[6];
extern const quelbrin::PriorRule kBevHoltAbPrior[6];

namespace quelbrin {

// (a, b) from (S0, h); h has passed 0.2 < h < 1, so 5h - 1 > 0.
inline void bh_ab(double S0, double h, double spr0, double* a, double* b) {
  double q = S0 / spr0;
  *a = (q * (4.0 * h)) / (5.0 * h - 1.0);
  *b = ((1.0 - h) * S0) / (5.0 * h - 1.0);
}

}  // namespace quelbrin

#endif
