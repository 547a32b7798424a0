// Beverton-Holt in its steepness form, on the posterior the package's
// Beverton-Holt samplers target:
//   log rec_i ~ N(log(a ssb_i / (b + ssb_i)), sigma2),
//   a = (S0 / spr0) 4h / (5h - 1),  b = S0 (1 - h) / (5h - 1),
//   S0 ~ lognormal(prior[1], sqrt(prior[2])),
//   h = 0.2 + 0.8 Y,  Y ~ Beta(prior[3], prior[4]),
//   1 / sigma2 ~ Gamma(shape prior[5], scale prior[6]).
data {
  int<lower=0> n;
  vector[n] logrec;
  vector<lower=0>[n] ssb;
  vector[6] prior;
  real<lower=0> spr0;
}
parameters {
  real<lower=0> S0;
  real<lower=0.2, upper=1> h;
  real<lower=0> tau;
}
transformed parameters {
  real a = (S0 / spr0) * 4 * h / (5 * h - 1);
  real b = S0 * (1 - h) / (5 * h - 1);
  real sigma2 = 1 / tau;
}
model {
  target += lognormal_lpdf(S0 | prior[1], sqrt(prior[2]));
  target += beta_lpdf((h - 0.2) / 0.8 | prior[3], prior[4]);
  target += gamma_lpdf(tau | prior[5], 1 / prior[6]);
  target += normal_lpdf(logrec | log(a) + log(ssb) - log(b + ssb), sqrt(sigma2));
}
