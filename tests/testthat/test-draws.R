# Conversion of fits to posterior's draws objects.

test_that("as_draws_array and as_draws_df hold every chain's draws in place", {
  set.seed(1)
  fit <- fit_sp(catch, index, data = sim_production, year = year, niter = 120, burnin = 100,
                nchains = 3)
  arr <- posterior::as_draws_array(fit)
  expect_s3_class(arr, "draws_array")
  expect_identical(dim(arr), c(120L, 3L, 4L))
  expect_identical(posterior::variables(arr), c("q", "r", "K", "sigma2"))
  for (chain in 1:3) expect_identical(unclass(arr)[, chain, ], fit$draws[[chain]],
                                      ignore_attr = TRUE)
  df <- posterior::as_draws_df(fit)
  expect_s3_class(df, "draws_df")
  expect_identical(df$.chain, rep(1:3, each = 120L))
  expect_identical(df$K, unlist(lapply(fit$draws, function(d) d[, "K"]), use.names = FALSE))
  bio <- posterior::as_draws_array(fit, biomass = TRUE)
  expect_identical(posterior::variables(bio)[5], "B[1981]")
  expect_identical(unclass(bio)[, 2, "B[2020]"], fit_biomass(fit, by_chain = TRUE)[[2]][, "2020"], ignore_attr = TRUE)
  expect_s3_class(posterior::as_draws(fit), "draws_array")
  # posterior reads the chains as chains: its summary's R-hat of r is that of
  # the matrix whose columns are the chains of r.
  expect_equal(as.numeric(posterior::summarise_draws(arr)$rhat[2]),
               posterior::rhat(sapply(fit$draws, function(d) d[, "r"])))
})
