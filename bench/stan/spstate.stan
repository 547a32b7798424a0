// The state-space generalised production model of fit_sp(process = TRUE),
// on the internal units of its entry (catch and K over the median positive
// catch, each index over its median), with dep0 and sigma_p estimated:
//   B[1] = dep0,  log B[t+1] ~ N(log g[t], sigma2_p),
//   g[t] = max(B[t] + r B[t] (1 - B[t]^(pexp-1)) - C[t] / K, 0.01),
//   A[t] = max(B[t] - cfrac C[t] / K, 0.01),
//   log I_i ~ N(lq[j] + log A[t], sigma2[j] + se2_i) for observation i of
//   index j in year t,
//   log r ~ N(prior[1], prior[2]), log K ~ N(prior[3], prior[4]) (variances),
//   dep0 ~ Beta(prior[5], prior[6]), sigma2_p ~ InvGamma(prior[7], prior[8]),
//   and for index j, with k = 8 + 4 (j - 1): lq[j] ~ N(prior[k+1], prior[k+2]),
//   1 / sigma2[j] ~ Gamma(shape prior[k+3], scale prior[k+4]).
// The package integrates lq out and draws it afterwards; here it is
// sampled with the rest, which leaves the joint posterior the same.
data {
  int<lower=2> n;
  int<lower=1> J;
  int<lower=0> N;
  vector[n] catches;
  int<lower=1, upper=n> year[N];
  int<lower=1, upper=J> idx[N];
  vector[N] logindex;
  vector<lower=0>[N] se2;
  vector[8 + 4 * J] prior;
  real<lower=0, upper=1> cfrac;
  real<lower=1> pexp;
}
parameters {
  real logr;
  real logK;
  real<lower=0, upper=1> dep0;
  real<lower=0> sigma2_p;
  vector<lower=0>[J] sigma2;
  vector[J] lq;
  vector[n - 1] logB;
}
transformed parameters {
  real r = exp(logr);
  real K = exp(logK);
}
model {
  vector[n] B;
  B[1] = dep0;
  B[2:n] = exp(logB);
  logr ~ normal(prior[1], sqrt(prior[2]));
  logK ~ normal(prior[3], sqrt(prior[4]));
  dep0 ~ beta(prior[5], prior[6]);
  sigma2_p ~ inv_gamma(prior[7], prior[8]);
  for (j in 1:J) {
    int k = 8 + 4 * (j - 1);
    lq[j] ~ normal(prior[k + 1], sqrt(prior[k + 2]));
    sigma2[j] ~ inv_gamma(prior[k + 3], 1 / prior[k + 4]);
  }
  for (t in 1:(n - 1)) {
    real g = fmax(B[t] + r * B[t] * (1 - pow(B[t], pexp - 1)) - catches[t] / K, 0.01);
    logB[t] ~ normal(log(g), sqrt(sigma2_p));
  }
  for (i in 1:N) {
    real A = fmax(B[year[i]] - cfrac * catches[year[i]] / K, 0.01);
    logindex[i] ~ normal(lq[idx[i]] + log(A), sqrt(sigma2[idx[i]] + se2[i]));
  }
}
generated quantities {
  real B_final = K * (n > 1 ? exp(logB[n - 1]) : dep0);
  real MSY = r * K * (pexp - 1) / pexp * pow(pexp, -1 / (pexp - 1));
}
