# A representative call of every .Call entry, for valgrind memcheck. The
# series are longer than 16 values, so that R gives each its own malloc block
# and a read past the end of one is reported.
library(Quelbrin)
set.seed(1)
ssb <- seq(2, 40, length.out = 20)
rec <- round(30 * ssb / (5 + ssb) * exp(0.3 * sin(seq_along(ssb))), 1)
catches <- c(60913, 72294, 78353, 91522, 78288, 110417, 114590, 76841, 41965, 50058, 64094,
             89194, 129701, 160134, 200340, 192458, 224810, 183685, 192234, 138918)
index <- c(10.36, 11.48, 11.57, 11.12, 11.61, 11.51, 11.98, 13.74, 13.68, 13.62, 12.18,
           11.52, 10.81, 8.27, 8.85, 9.29, 8.53, 7.88, 7.25, 9.07)
sp_prior <- c(log(10), 4, log(0.5), 0.5, log(3e6), 0.5, 1, 1)
# Every entry of the declared models (classic, exact and their R-layer
# variants, adaptive, NUTS and the log targets), from the tests' table of
# valid calls, which the declarations and their example data give.
source(file.path("tests", "testthat", "helper-calls.R"))
vg_calls <- valid_calls(call_controls(200L, 50L, 2L, 2L, adapt = c(200, 50, 2)))
for (row in vg_calls) {
  invisible(utils::capture.output(do.call(.Call, c(list(row$entry), row$args,
                                                   PACKAGE = "Quelbrin"))))
}
# the production model's adaptive entry writing the biomass columns, and
# with dep0 estimated
for (key in c("spAdapt", "spAdapt_dep0")) {
  row <- vg_calls[[key]]
  row$args$control <- c(200, 50, 2)
  invisible(do.call(.Call, c(list(row$entry), row$args, PACKAGE = "Quelbrin")))
}
# a missing index year, the biomass columns left out
row <- vg_calls$spAdapt
row$args$index[5] <- NA
invisible(do.call(.Call, c(list(row$entry), row$args, PACKAGE = "Quelbrin")))
invisible(.Call("mest", c(5, 1, 1001, 50), 0.2, PACKAGE = "Quelbrin"))
invisible(.Call("rmest", c(0.2, 0.5), c(3, 1), c(2, 1), c(1.5, 1), 0.5, PACKAGE = "Quelbrin"))
invisible(.Call("status_mest", c(5, 1, 1001, 50), c(0.2, 0.5, 0.01, 0.02), PACKAGE = "Quelbrin"))
invisible(.Call("status_rmest", c(0.2, 0.5), c(3, 1), c(2, 1), c(1.5, 1), c(0.5, 0.1),
                PACKAGE = "Quelbrin"))
# the R paths to the numerical functions
call <- function(entry, ...) invisible(.Call(entry, ..., PACKAGE = "Quelbrin"))
call("r_uform", c(0.5, 2), 0, 1)
call("r_beta_trunc", c(0.5, 0.1, 1), 2, 2)
call("r_bhfunc", rec, ssb, c(30, 40), 0.7, 40, 5, 0.2, 1, c(log(30), 1, 2, 2))
call("r_bh_ab", c(30, 40), 0.7, 1)
call("r_bhsr", c(0, ssb), c(30, 40), 5)
call("r_risr", c(0, ssb), 3, c(0.01, 0.02))
call("r_qhf0", ssb, 8, 0.5)
call("r_qhsr", ssb, 8, 3, 0.5)
call("r_qhfunc", rec, ssb, c(1, 1, 2, 2, log(10), 1), c(8, 10), 3, 0.5, 0.2)
call("r_rifunc", rec, ssb, 1, c(0.01, 0.02), 0.2, c(1, 1, 0, 1))
call("r_sgf0", ssb, 8)
call("r_sgsr", ssb, 8, 3)
call("r_sgfunc", rec, ssb, c(1, 1, log(10), 1), c(8, 10), 3, 0.2)
call("r_pdyn", 0.5, 3e6, 2, 1, catches)
call("spBiomass", c(0.5, 0.4), c(3e6, 2e6), c(1, 0.8), catches, 2, 1e-3)
call("r_funcrk", 1e-5, 0.5, 3e6, 2, 1, 0.1, sp_prior, catches, 0.5, index)
call("r_lfunc", c(0.1, 0.2), 5)
call("r_dlfunc", c(0.1, 0.2), 5)
call("r_func", c(1.1, 1.2), 3, 0.8, 0.3)
call("r_dfunc", c(1.1, 1.2), 3, 0.8)
# the convergence diagnostics: chains of odd and even length, a lazy table,
# a long column (radix sort, the FFT of a slowly mixing chain) and ties
chains <- lapply(1:3, function(k) cbind(a = rnorm(101), b = cumsum(rnorm(101)),
                                        c = round(rnorm(101))))
call("diagnose", chains, 1L, numeric(0), TRUE)
call("diagnose", chains, 3L, c(1.01, 100), TRUE)
call("diagnose", array(cumsum(rnorm(3 * 22001)), c(22001, 3, 1)), 1L, numeric(0), FALSE)
# the median of a series (odd, even, empty, missing) and the factors of the
# normal approximation (positive definite, not, and a singular block)
call("series_median", rnorm(21))
call("series_median", rnorm(30))
call("series_median", numeric(0))
call("series_median", c(1, NA, rnorm(20)))
spd <- crossprod(matrix(rnorm(20), 5))
call("normal_factors", spd, 3L)
call("normal_factors", -spd, 2L)
call("normal_factors", diag(c(1, 1e-17, 1)) + outer(c(0, 1e-9, 0), c(1e-9, 0, 0)) +
       outer(c(1e-9, 0, 0), c(0, 1e-9, 0)), 2L)
# an adaptive entry with a time budget of 0 s, which stops at its first look
call("rickerAdapt", rec, ssb, c(1, 1, 0, 0.2, 2, 0.5),
     list(x = 0.05, sigma2 = 0.2, chol = diag(0.3, 1), adapted = 0), c(1e5, 10, 2, 0))
# error paths release what they hold: argument checks, the cap on the
# starting values and the cap on the proposals
bh_prior <- c(log(30), 1, 2, 2, 1, 1)
try(.Call("bevholtBayes", rec, ssb, bh_prior, c(30, 5, 0.2), 10L, 0L, 1L, 1L, c(30, 0.02), 1,
          PACKAGE = "Quelbrin"), silent = TRUE)
try(.Call("bevholtBayes", rec, ssb[1:3], bh_prior, c(30, 0.7, 0.2), 10L, 0L, 1L, 1L,
          c(30, 0.02), 1, PACKAGE = "Quelbrin"), silent = TRUE)
try(.Call("qhstkBayesExact", rec, ssb, c(1, 1, 2, 2, log(10), 1, 1, 1), c(2, 10, 0.5, 0.2), 10L,
          0L, 1L, 2L, c(4, 1e30), PACKAGE = "Quelbrin"), silent = TRUE)
try(.Call("spBayes", catches, index, c(10, 0.5, 3e6, 0.05), sp_prior, 0.5, 2, 1,
          .Machine$integer.max, 10L, 2L, 1L, c(0.005, 1e10), PACKAGE = "Quelbrin"), silent = TRUE)
try(.Call("rickerBayes_stats", rec, ssb, c(1, 1, 0, 1, 1, 1), c(2, 0.01, 0.2), 10L, 0L, 1L, 1L,
          0.001, NA, PACKAGE = "Quelbrin"), silent = TRUE)
try(.Call("qhstkBayesExact_stats", rec, ssb, c(1, 1, 2, 2, log(10), 1, 1, 1),
          c(2, 10, 0.5, 0.2), 10L, 0L, 1L, 2L, c(4, 1e30), FALSE, PACKAGE = "Quelbrin"),
    silent = TRUE)
try(.Call("status_mest", c(5, 10), 0.2, PACKAGE = "Quelbrin"), silent = TRUE)
try(.Call("mest", c(5, 10), numeric(0), PACKAGE = "Quelbrin"), silent = TRUE)
try(.Call("rmest", c(0.2, 0.3), c(3, 1), 2, c(1.5, 1), 0.5, PACKAGE = "Quelbrin"), silent = TRUE)
cat("valgrind calls done\n")
