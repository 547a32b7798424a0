// Generalised surplus production on relative biomass, on the posterior the
// package's production samplers target:
//   B[1] = dep0,
//   B[t] = B[t-1] + r B[t-1] (1 - B[t-1]^(pexp-1)) - C[t-1] / K, 0.01 if <= 0,
//   A[t] = B[t] - cfrac C[t] / K, 0.01 if < 0,
//   log index_i ~ N(lq + log A[n - m + i], sigma2),  q = exp(lq),
//   lq ~ N(prior[1], variance prior[2]),  r ~ lognormal(prior[3], sqrt(prior[4])),
//   K ~ lognormal(prior[5], sqrt(prior[6])),
//   1 / sigma2 ~ Gamma(shape prior[7], scale prior[8]),
// and, when it is estimated, dep0 ~ Beta(prior[9], prior[10]); with a fixed
// dep0 the last two prior elements are not read.
data {
  int<lower=1> n;
  int<lower=0, upper=n> m;
  vector[n] catches;
  vector[m] logindex;
  vector[10] prior;
  real<lower=0, upper=1> cfrac;
  real<lower=1> pexp;
  int<lower=0, upper=1> est_dep0;
  real dep0_fixed;
}
parameters {
  real lq;
  real<lower=0> r;
  real<lower=0> K;
  real<lower=0> tau;
  real<lower=0, upper=1> dep0_est[est_dep0];
}
transformed parameters {
  real q = exp(lq);
  real sigma2 = 1 / tau;
  real dep0;
  if (est_dep0) {
    dep0 = dep0_est[1];
  } else {
    dep0 = dep0_fixed;
  }
}
model {
  vector[n] B;
  vector[m] mu;
  B[1] = dep0;
  for (t in 2:n) {
    real x = B[t - 1] + r * B[t - 1] * (1 - pow(B[t - 1], pexp - 1)) - catches[t - 1] / K;
    if (x <= 0) {
      B[t] = 0.01;
    } else {
      B[t] = x;
    }
  }
  for (i in 1:m) {
    int t = n - m + i;
    real a = B[t] - cfrac * catches[t] / K;
    if (a < 0) {
      mu[i] = lq + log(0.01);
    } else {
      mu[i] = lq + log(a);
    }
  }
  target += normal_lpdf(lq | prior[1], sqrt(prior[2]));
  target += lognormal_lpdf(r | prior[3], sqrt(prior[4]));
  target += lognormal_lpdf(K | prior[5], sqrt(prior[6]));
  target += gamma_lpdf(tau | prior[7], 1 / prior[8]);
  if (est_dep0) target += beta_lpdf(dep0_est[1] | prior[9], prior[10]);
  target += normal_lpdf(logindex | mu, sqrt(sigma2));
}
