// The collapsed log likelihood of NormalLocation::log_marginal for models in
// which every state has the same residual count n: then
//   -(n/2) log(2 pi sigma2) - (1/2) log(1 + n v0/sigma2)
// depends on sigma2 alone and the two states an iteration compares share it,
// as they share the two divisors of the quadratic form. They are formed once
// for each sigma2 the chain visits instead of once for each state. The kept
// values are a function of sigma2 alone, so the same state gives the same
// doubles whatever was asked before.

#ifndef QUELBRIN_MARGINAL_H
#define QUELBRIN_MARGINAL_H

#include <R.h>

#include "adapt.h"

namespace quelbrin {

class SharedMarginal {
 public:
  SharedMarginal() : location_{nullptr}, n_(0.0), sigma2_(R_NaN), c_(0.0), h1_(0.0), h2_(0.0) {}
  SharedMarginal(const NormalLocation& location, int n)
      : location_(location), n_(n), sigma2_(R_NaN), c_(0.0), h1_(0.0), h2_(0.0) {}

  const NormalLocation& location() const { return location_; }

  // log_marginal(s, sigma2) for s.n equal to the n given at construction:
  // the part free of s, then css/(2 sigma2) and n delta^2/(2 (sigma2 + n v0)).
  double operator()(const LocationStats& s, double sigma2) const {
    if (n_ == 0.0) return 0.0;
    if (!(sigma2 == sigma2_)) {
      sigma2_ = sigma2;
      c_ = location_.log_marginal(LocationStats{n_, location_.prior[0], 0.0}, sigma2);
      h1_ = 0.5 / sigma2;
      h2_ = 0.5 / (sigma2 + n_ * location_.prior[1]);
    }
    double delta = s.mean - location_.prior[0];
    return c_ - s.css * h1_ - ((s.n * delta) * delta) * h2_;
  }

 private:
  NormalLocation location_;
  double n_;
  mutable double sigma2_, c_, h1_, h2_;  // the last sigma2 and what it gave
};

}  // namespace quelbrin

#endif
