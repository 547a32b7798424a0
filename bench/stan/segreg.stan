// Segmented regression, on the posterior the package's segmented-regression
// samplers target:
//   log rec_i ~ N(la + log(min(ssb_i, beta)), sigma2),  alpha = exp(la),
//   la ~ N(prior[1], variance prior[2]),
//   beta ~ lognormal(prior[3], sqrt(prior[4])),
//   1 / sigma2 ~ Gamma(shape prior[5], scale prior[6]).
data {
  int<lower=0> n;
  vector[n] logrec;
  vector<lower=0>[n] ssb;
  vector[6] prior;
}
parameters {
  real la;
  real<lower=0> beta;
  real<lower=0> tau;
}
transformed parameters {
  real alpha = exp(la);
  real sigma2 = 1 / tau;
}
model {
  vector[n] mu;
  for (i in 1:n) mu[i] = la + log(fmin(ssb[i], beta));
  target += normal_lpdf(la | prior[1], sqrt(prior[2]));
  target += lognormal_lpdf(beta | prior[3], sqrt(prior[4]));
  target += gamma_lpdf(tau | prior[5], 1 / prior[6]);
  target += normal_lpdf(logrec | mu, sqrt(sigma2));
}
