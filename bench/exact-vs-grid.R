# Classic against exact samplers on the published series: for every sampler
# the sd and the 2.5 % and 97.5 % quantiles of its Metropolis parameters from
# a long classic run and a long exact run, beside the grid posterior of the
# same model, with the Monte Carlo standard errors of the runs. The proposal
# variances are scaled first until the classic entry accepts about 28 % of
# its proposals, as a tuned fit would.
# Run from the repository root: Rscript bench/exact-vs-grid.R [LIBDIR]
# (LIBDIR, or QUELBRIN_LIB, names a library that holds an installed Quelbrin;
# QUELBRIN_SHARED_DATA names the data folder, ../shared/data by default.)
args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
# The pieces shared by the benchmark scripts (bench/common.R).
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
}), "common.R"))
invisible(loadNamespace("Quelbrin"))
source(file.path("tests", "testthat", "helper-grid.R"))

data_dir <- Sys.getenv("QUELBRIN_SHARED_DATA", file.path("..", "shared", "data"))
read_series <- function(file) utils::read.csv(file.path(data_dir, file))

run_entry <- function(entry, call_args) {
  lines <- utils::capture.output(value <- do.call(.Call, c(entry, call_args,
                                                           PACKAGE = "Quelbrin")))
  rate <- as.numeric(sub(".*= *", "", grep("= *[0-9.]+$", lines, value = TRUE)))
  list(value = value, acceptance = mean(rate))
}

# propvar is the ninth argument of the stock-recruitment entries and the
# twelfth of spBayes.
propvar_at <- function(entry) if (entry == "spBayes") 12L else 9L

# Scales the case's proposal variances by one factor until the classic
# acceptance rate is 0.28 within 0.01 (the rate falls as the steps grow).
tune <- function(cs, d, prior) {
  call_args <- cs$args(d, prior, 5000L, 1L)
  at <- propvar_at(cs$entry)
  base <- call_args[[at]]
  log_f <- 0
  for (k in 1:30) {
    call_args[[at]] <- base * exp(log_f)
    set.seed(100 + k)
    acc <- run_entry(cs$entry, call_args)$acceptance
    if (abs(acc - 0.28) < 0.01) break
    log_f <- log_f + 2.5 * (acc - 0.28) / 0.28
  }
  list(propvar = base * exp(log_f), acceptance = acc)
}

rows <- list()
for (cs in real_cases(read_series)) {
  d <- cs$data()
  prior <- cs$prior(d)
  grid <- cs$grid(d, prior)
  tuned <- tune(cs, d, prior)
  metropolis <- setdiff(names(cs$columns), c("alpha", "q", "sigma2"))
  for (variant in c("classic", "exact")) {
    entry <- if (variant == "exact") paste0(cs$entry, "Exact") else cs$entry
    call_args <- cs$args(d, prior, 2L * cs$niter, 4L)
    call_args[[propvar_at(cs$entry)]] <- tuned$propvar
    set.seed(1)
    run <- run_entry(entry, call_args)
    for (par in metropolis) {
      mc <- mc_summary(lapply(run$value, function(ch) ch[, cs$columns[[par]]]))
      for (stat in c("sd", "q0.025", "q0.975")) {
        rows[[length(rows) + 1]] <- data.frame(
          model = cs$entry, parameter = par, stat = stat, variant = variant,
          value = mc$est[[stat]], mcse = mc$mcse[[stat]], grid = grid[[par]][[stat]],
          acceptance = run$acceptance)
      }
    }
  }
}
tab <- do.call(rbind, rows)
wide <- reshape(tab[, c("model", "parameter", "stat", "variant", "value", "mcse", "grid")],
                idvar = c("model", "parameter", "stat", "grid"), timevar = "variant",
                direction = "wide")
wide$z.classic <- (wide$value.classic - wide$grid) / wide$mcse.classic
wide$z.exact <- (wide$value.exact - wide$grid) / wide$mcse.exact
cols <- c("model", "parameter", "stat", "grid", "value.classic", "value.exact",
          "mcse.classic", "mcse.exact", "z.classic", "z.exact")
print(format(wide[, cols], digits = 4), row.names = FALSE)
acc <- unique(tab[, c("model", "variant", "acceptance")])
print(format(acc, digits = 3), row.names = FALSE)
