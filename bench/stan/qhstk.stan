// Quadratic hockey stick, on the posterior the package's hockey-stick
// samplers target: with L = beta (1 - h), U = beta (1 + h),
//   g(S) = S for S <= L,  S - (S - L)^2 / (4 h beta) for L < S < U,
//          beta for S >= U,
//   log rec_i ~ N(la + log g(ssb_i), sigma2),  alpha = exp(la),
//   la ~ N(prior[1], variance prior[2]),  h ~ Beta(prior[3], prior[4]),
//   beta ~ lognormal(prior[5], sqrt(prior[6])),
//   1 / sigma2 ~ Gamma(shape prior[7], scale prior[8]).
data {
  int<lower=0> n;
  vector[n] logrec;
  vector<lower=0>[n] ssb;
  vector[8] prior;
}
parameters {
  real la;
  real<lower=0, upper=1> h;
  real<lower=0> beta;
  real<lower=0> tau;
}
transformed parameters {
  real alpha = exp(la);
  real sigma2 = 1 / tau;
}
model {
  vector[n] mu;
  real L = (1 - h) * beta;
  real U = (1 + h) * beta;
  for (i in 1:n) {
    if (ssb[i] <= L) {
      mu[i] = la + log(ssb[i]);
    } else if (ssb[i] >= U) {
      mu[i] = la + log(beta);
    } else {
      mu[i] = la + log(ssb[i] - square(ssb[i] - L) / (4 * h * beta));
    }
  }
  target += normal_lpdf(la | prior[1], sqrt(prior[2]));
  target += beta_lpdf(h | prior[3], prior[4]);
  target += lognormal_lpdf(beta | prior[5], sqrt(prior[6]));
  target += gamma_lpdf(tau | prior[7], 1 / prior[8]);
  target += normal_lpdf(logrec | mu, sqrt(sigma2));
}
