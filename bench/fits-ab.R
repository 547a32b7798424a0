# The time of a default stock-recruitment fit under two builds of the
# package, measured side by side: one R session per library, and the two
# run alternating batches of fits (in random order within each pair), so
# that the load of a shared machine falls on both alike. The four cases are
# the default Beverton-Holt (spr0 = median(ssb) / median(rec)) and Ricker
# fits of the tiger prawns and the Pacific sardine. From the repository root:
#
#   Rscript bench/fits-ab.R LIB_A LIB_B [BATCHES] [FITS] [DATADIR]
#
# LIB_A and LIB_B hold the two builds; BATCHES (default 20) pairs of batches
# of FITS fits each (default 50), every fit from set.seed(1) at the batch's
# start; DATADIR (default ../shared/data) the published series. The table
# gives, per case, the median and the smallest of the batches' milliseconds
# per fit (elapsed) under each build, and the median over the pairs of the
# ratio B / A, which cancels most of the drift of a machine's load.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2L) stop("usage: Rscript bench/fits-ab.R LIB_A LIB_B [BATCHES] [FITS] [DATADIR]")
# The pieces shared by the benchmark scripts (bench/common.R).
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
}), "common.R"))
libs <- c(A = normalizePath(args[1]), B = normalizePath(args[2]))
batches <- if (length(args) >= 3L) as.integer(args[3]) else 20L
fits <- if (length(args) >= 4L) as.integer(args[4]) else 50L
dir <- normalizePath(if (length(args) >= 5L) args[5] else file.path("..", "shared", "data"))

setup <- function(lib, dir) {
  .libPaths(c(lib, .libPaths()))
  suppressMessages(library(Quelbrin))
  tig <- utils::read.csv(file.path(dir, "tigers.csv"))
  sar <- utils::read.csv(file.path(dir, "sr_SardinesPacific.csv"))
  cases <<- list(
    "Beverton-Holt tigers" = function() {
      fit_sr(tig$Recruit, tig$Spawn, model = "bevholt",
             spr0 = stats::median(tig$Spawn) / stats::median(tig$Recruit))
    },
    "Beverton-Holt sardine" = function() {
      fit_sr(sar$rec, sar$ssb, model = "bevholt",
             spr0 = stats::median(sar$ssb) / stats::median(sar$rec))
    },
    "Ricker tigers" = function() fit_sr(tig$Recruit, tig$Spawn, model = "ricker"),
    "Ricker sardine" = function() fit_sr(sar$rec, sar$ssb, model = "ricker"))
  # One fit of each first, so that no batch pays for loading code.
  for (f in cases) {
    set.seed(1)
    f()
  }
  names(cases)
}
batch <- function(case, fits) {
  f <- cases[[case]]
  set.seed(1)
  t0 <- proc.time()[["elapsed"]]
  for (i in seq_len(fits)) f()
  (proc.time()[["elapsed"]] - t0) / fits * 1000
}

sessions <- lapply(libs, function(lib) {
  s <- callr::r_session$new()
  s$run(setup, list(lib, dir))
  s
})
case_names <- sessions[[1]]$run(function() names(cases))
ms <- array(NA_real_, c(batches, 2L, length(case_names)),
            dimnames = list(NULL, names(libs), case_names))
for (r in seq_len(batches)) {
  for (case in case_names) {
    for (k in sample(2L)) ms[r, k, case] <- sessions[[k]]$run(batch, list(case, fits))
  }
}
for (s in sessions) s$close()

cat(sprintf(paste0("Milliseconds per default fit, %d alternating pairs of batches of %d fits ",
                   "(elapsed): median and [smallest] batch; B / A is the median of the pairs' ratios\n",
                   "A = %s\nB = %s\n"), batches, fits, libs[["A"]], libs[["B"]]))
tab <- data.frame(
  case = case_names,
  A = sprintf("%.2f [%.2f]", apply(ms[, "A", , drop = FALSE], 3, median),
              apply(ms[, "A", , drop = FALSE], 3, min)),
  B = sprintf("%.2f [%.2f]", apply(ms[, "B", , drop = FALSE], 3, median),
              apply(ms[, "B", , drop = FALSE], 3, min)),
  "B / A" = sprintf("%.3f", vapply(case_names, function(case) {
    stats::median(ms[, "B", case] / ms[, "A", case])
  }, 0)),
  check.names = FALSE)
print(tab, row.names = FALSE, right = FALSE)
