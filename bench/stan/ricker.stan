// Ricker curve, on the posterior the package's Ricker samplers target:
//   log rec_i ~ N(la + log ssb_i - beta ssb_i, sigma2),  alpha = exp(la),
//   la ~ N(prior[1], variance prior[2]),  beta ~ Uniform(prior[3], prior[4]),
//   1 / sigma2 ~ Gamma(shape prior[5], scale prior[6]).
data {
  int<lower=0> n;
  vector[n] logrec;
  vector<lower=0>[n] ssb;
  vector[6] prior;
}
parameters {
  real la;
  real<lower=prior[3], upper=prior[4]> beta;
  real<lower=0> tau;
}
transformed parameters {
  real alpha = exp(la);
  real sigma2 = 1 / tau;
}
model {
  target += normal_lpdf(la | prior[1], sqrt(prior[2]));
  target += uniform_lpdf(beta | prior[3], prior[4]);
  target += gamma_lpdf(tau | prior[5], 1 / prior[6]);
  target += normal_lpdf(logrec | la + log(ssb) - beta * ssb, sqrt(sigma2));
}
