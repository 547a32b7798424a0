# The whole-call cost of an adaptive fit, beside the effective draws it
# gives: Beverton-Holt on the tiger prawns, the quadratic hockey stick on the
# Pacific sardine and the production model on the bundled sim_production, each
# with the default run length (niter = NULL) and with niter = 2000 and 20000.
# From the repository root, with Quelbrin installed:
#
#   Rscript bench/fixed-cost.R [LIBDIR] [DATADIR]
#
# LIBDIR, or QUELBRIN_LIB, names a library holding the package; DATADIR
# (default ../shared/data) the published series. QUELBRIN_BENCH_FIRST, a
# comma-separated list such as "1000,2500,5000,10000", adds a table of the
# default fit for each size of the first round (adapt_control(first = )).
# Times are elapsed seconds of the whole call, the median of 5 fits (seeds 1
# to 5, sequential plan, after one fit that loads the namespaces); ESS is the
# smallest posterior::ess_bulk() over the parameters, computed on all the
# draws after the call and not timed, median over the same fits.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args) >= 1L) args[1] else Sys.getenv("QUELBRIN_LIB")
dir <- if (length(args) >= 2L) args[2] else file.path("..", "shared", "data")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
# The pieces shared by the benchmark scripts (bench/common.R).
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
}), "common.R"))
suppressMessages(library(Quelbrin))
future::plan("sequential")
options(width = 200)

tigers <- utils::read.csv(file.path(dir, "tigers.csv"))
sardine <- utils::read.csv(file.path(dir, "sr_SardinesPacific.csv"))
cases <- list(
  "Beverton-Holt tigers" = function(...) {
    fit_sr(tigers$Recruit, tigers$Spawn, model = "bevholt",
           spr0 = stats::median(tigers$Spawn) / stats::median(tigers$Recruit), ...)
  },
  "qhstk sardine" = function(...) fit_sr(sardine$rec, sardine$ssb, model = "qhstk", ...),
  "production sim_production" = function(...) {
    fit_sp(sim_production$catch, sim_production$index, ...)
  })

min_bulk <- function(fit) {
  min(vapply(colnames(fit$draws[[1]]), function(j) {
    posterior::ess_bulk(vapply(fit$draws, function(d) d[, j], numeric(nrow(fit$draws[[1]]))))
  }, 1))
}

measure <- function(f, ...) {
  runs <- lapply(1:5, function(seed) {
    set.seed(seed)
    t <- system.time(fit <- suppressWarnings(f(...)))[["elapsed"]]
    c(t = t, ess = min_bulk(fit), draws = fit$controls[["niter"]],
      converged = fit$convergence$converged)
  })
  m <- do.call(rbind, runs)
  c(seconds = stats::median(m[, "t"]), ess = stats::median(m[, "ess"]),
    draws = stats::median(m[, "draws"]), converged = sum(m[, "converged"]))
}

invisible(cases[[1]](niter = 100))
rows <- list()
for (label in names(cases)) {
  for (niter in list(NULL, 2000L, 20000L)) {
    r <- measure(cases[[label]], niter = niter)
    rows[[length(rows) + 1L]] <- data.frame(
      case = label, niter = if (is.null(niter)) "default" else format(niter),
      seconds = round(r[["seconds"]], 3), min_ess_bulk = round(r[["ess"]]),
      ess_per_s = round(r[["ess"]] / r[["seconds"]]), draws = r[["draws"]],
      converged = sprintf("%d/5", r[["converged"]]))
  }
}
cat("Whole call, median of 5 fits:\n")
print(do.call(rbind, rows), row.names = FALSE)

first <- Sys.getenv("QUELBRIN_BENCH_FIRST")
if (nzchar(first)) {
  rows <- list()
  for (label in names(cases)) {
    for (n in as.integer(strsplit(first, ",")[[1]])) {
      r <- measure(cases[[label]], control = adapt_control(first = n))
      rows[[length(rows) + 1L]] <- data.frame(
        case = label, first = n, seconds = round(r[["seconds"]], 3),
        min_ess_bulk = round(r[["ess"]]), ess_per_s = round(r[["ess"]] / r[["seconds"]]),
        draws = r[["draws"]], converged = sprintf("%d/5", r[["converged"]]))
    }
  }
  cat("\nDefault fit by the size of the first round, median of 5 fits:\n")
  print(do.call(rbind, rows), row.names = FALSE)
}
