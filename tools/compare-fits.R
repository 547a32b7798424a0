# Fits of every model and sampler family on several seeds, saved, and
# compared element by element with fits saved from another build, so that a
# change meant to leave the fits alone can be shown to do so:
#
#   Rscript tools/compare-fits.R LIBDIR OUT.rds [REFERENCE.rds]
#
# LIBDIR holds the installed package; OUT.rds receives the fits; with
# REFERENCE.rds (the OUT.rds of another build) every fit is compared with
# identical() and each element that differs is named. The call of a fit is
# left out, and a formula and its terms are compared as text, since they
# hold the environment they were made in. The published series come from
# QUELBRIN_SHARED_DATA (../shared/data by default).
args <- commandArgs(TRUE)
if (length(args) < 2L) stop("usage: Rscript tools/compare-fits.R LIBDIR OUT.rds [REFERENCE.rds]")
.libPaths(c(args[1], .libPaths()))
suppressMessages(library(Quelbrin))
d <- Sys.getenv("QUELBRIN_SHARED_DATA", file.path("..", "shared", "data"))
tigers <- utils::read.csv(file.path(d, "tigers.csv"))
sardine <- utils::read.csv(file.path(d, "sr_SardinesPacific.csv"))
with_covariates <- function(data) {
  data$temp <- sin(seq_len(nrow(data)))
  data$nao <- cos(seq_len(nrow(data)))
  data
}
cases <- list(
  bh = function() fit_sr(tigers$Recruit, tigers$Spawn, model = "bevholt",
                         spr0 = stats::median(tigers$Spawn) / stats::median(tigers$Recruit)),
  bh_ab = function() fit_sr(sardine$rec, sardine$ssb, model = "bevholt"),
  rk = function() fit_sr(tigers$Recruit, tigers$Spawn, model = "ricker"),
  rk_year = function() fit_sr(sardine$rec, sardine$ssb, model = "ricker",
                              year = seq_along(sardine$rec)),
  rk_given = function() fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
                               prior = c(alpha_varlog = 2), init = c(beta = 1e-6)),
  rk_ar1 = function() fit_sr(rec, ssb, model = "ricker", data = sim_ricker, year = year,
                             ar1 = TRUE),
  rk_cov = function() fit_sr(rec, ssb, model = "ricker", data = with_covariates(sim_ricker),
                             year = year, covariates = ~ temp + nao, ar1 = TRUE),
  bh_cov = function() fit_sr(rec, ssb, model = "bevholt", data = with_covariates(sim_bevholt),
                             spr0 = 0.02, covariates = ~ temp),
  bh_ab_ar1 = function() fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, ar1 = TRUE),
  sg = function() fit_sr(rec, ssb, model = "segreg", data = sim_segreg),
  qh = function() fit_sr(sardine$rec, sardine$ssb, model = "qhstk"),
  rk_niter = function() fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 500),
  bh_exact = function() fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02,
                               sampler = "exact", niter = 300, burnin = 200),
  sp = function() fit_sp(catch, index, data = sim_production, year = year),
  sp_dep0 = function() fit_sp(catch, index, data = sim_production, dep0 = NULL, niter = 1000))
long <- c("sp", "sp_dep0", "bh_exact", "rk_niter")
out <- list()
for (nm in names(cases)) for (seed in if (nm %in% long) 1:2 else 1:3) {
  set.seed(seed)
  fit <- suppressWarnings(cases[[nm]]())
  fit$call <- NULL
  if (!is.null(fit$covariates)) {
    fit$covariates$terms <- deparse(fit$covariates$terms)
    fit$covariates$formula <- deparse(fit$covariates$formula)
  }
  # The user's stream after the fit, which the fit must move by one draw.
  out[[paste(nm, seed)]] <- list(fit = fit, after = stats::runif(1))
}
saveRDS(out, args[2])
if (length(args) > 2L) {
  ref <- readRDS(args[3])
  differ <- 0L
  for (k in union(names(ref), names(out))) {
    a <- ref[[k]]
    b <- out[[k]]
    if (identical(a, b)) next
    differ <- differ + 1L
    el <- union(names(a$fit), names(b$fit))
    bad <- el[!vapply(el, function(e) identical(a$fit[[e]], b$fit[[e]]), TRUE)]
    cat("differs:", k, ":", bad,
        if (!identical(attributes(a$fit), attributes(b$fit))) "(attributes)",
        if (!identical(a$after, b$after)) "(the user's stream)", "\n")
  }
  cat(length(ref), "fits compared,", differ, "differ\n")
}
