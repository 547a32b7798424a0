# Default adaptive fits of Beverton-Holt and Ricker on the tiger-prawn and
# Pacific-sardine series over many seeds, for one or more builds of the
# package and warm-up lengths side by side. From the repository root:
#
#   Rscript bench/default-sr.R LIBDIR[=LABEL] [LIBDIR[=LABEL] ...]
#
# QUELBRIN_SHARED_DATA names the folder of the published series
# (../shared/data by default); QUELBRIN_BENCH_SEEDS (default "1:20") the
# seeds, as an R expression; QUELBRIN_BENCH_BURNIN (default "default") a
# comma-separated list of warm-ups, "default" for the fit's own;
# QUELBRIN_BENCH_CASES a regular expression that keeps the cases whose label
# matches.
#
# Every configuration (a library and a warm-up) runs in its own R session
# (callr), and the fits are alternated between the sessions, the same seed
# in each, so that a change of the machine's load falls on every
# configuration alike. Each fit is timed five times (the same seed gives the
# same fit) and the fastest counts: the elapsed time of the whole call. ESS
# is the smallest posterior::ess_bulk() and ess_tail() over the parameters,
# computed after the call and not timed; ESS/s the smallest bulk ESS over
# the time. The table gives the median time, the median and smallest ESS,
# the median ESS/s and the fits that needed a second round, over the seeds.

args <- commandArgs(trailingOnly = TRUE)
if (!length(args)) stop("usage: Rscript bench/default-sr.R LIBDIR[=LABEL] ...")
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))
dir <- Sys.getenv("QUELBRIN_SHARED_DATA", file.path("..", "shared", "data"))
seeds <- eval(parse(text = Sys.getenv("QUELBRIN_BENCH_SEEDS", "1:20")))
burnins <- strsplit(Sys.getenv("QUELBRIN_BENCH_BURNIN", "default"), ",")[[1]]
reps <- 5L
libs <- sub("=.*$", "", args)
labels <- ifelse(grepl("=", args), sub("^[^=]*=", "", args), basename(libs))
configs <- do.call(c, lapply(seq_along(libs), function(i) lapply(burnins, function(b) {
  list(lib = normalizePath(libs[i]), label = if (length(burnins) > 1L) {
    paste0(labels[i], ", burnin ", b)
  } else labels[i], burnin = if (b == "default") NULL else as.integer(b))
})))

cases <- c("Beverton-Holt tigers", "Beverton-Holt sardine", "Ricker tigers", "Ricker sardine")
only <- Sys.getenv("QUELBRIN_BENCH_CASES", "")
if (nzchar(only)) cases <- cases[grepl(only, cases)]

# One session per configuration, with the package, the series and a timed fit.
sessions <- lapply(configs, function(cf) {
  s <- callr::r_session$new()
  s$run(function(lib, dir) {
    .libPaths(c(lib, .libPaths()))
    suppressMessages(library(Quelbrin))
    future::plan("sequential")
    tigers <- utils::read.csv(file.path(dir, "tigers.csv"))
    sardine <- utils::read.csv(file.path(dir, "sr_SardinesPacific.csv"))
    spr0 <- function(d, r, s) stats::median(d[[s]]) / stats::median(d[[r]])
    fits <- list(
      "Beverton-Holt tigers" = function(...) fit_sr(tigers$Recruit, tigers$Spawn,
        model = "bevholt", spr0 = spr0(tigers, "Recruit", "Spawn"), ...),
      "Beverton-Holt sardine" = function(...) fit_sr(sardine$rec, sardine$ssb,
        model = "bevholt", spr0 = spr0(sardine, "rec", "ssb"), ...),
      "Ricker tigers" = function(...) fit_sr(tigers$Recruit, tigers$Spawn, model = "ricker", ...),
      "Ricker sardine" = function(...) fit_sr(sardine$rec, sardine$ssb, model = "ricker", ...))
    # One fit of each model first, which loads what the fits load.
    invisible(fits[[1]]())
    invisible(fits[[3]]())
    timed_fit <<- function(case, seed, burnin) {
      extra <- if (is.null(burnin)) list() else list(burnin = burnin)
      set.seed(seed)
      t0 <- bench::hires_time()
      fit <- do.call(fits[[case]], extra)
      time <- as.numeric(bench::hires_time() - t0)
      draws <- simplify2array(fit$draws)
      c(time = time, bulk = min(apply(draws, 2, posterior::ess_bulk)),
        tail = min(apply(draws, 2, posterior::ess_tail)), rounds = fit$adaptive$rounds)
    }
    TRUE
  }, list(cf$lib, dir))
  s
})

rows <- list()
for (case in cases) {
  res <- lapply(configs, function(cf) matrix(NA_real_, length(seeds), 4L))
  for (i in seq_along(seeds)) {
    best <- vector("list", length(configs))
    for (r in seq_len(reps)) for (k in seq_along(configs)) {
      v <- sessions[[k]]$run(function(case, seed, burnin) timed_fit(case, seed, burnin),
                             list(case, seeds[i], configs[[k]]$burnin))
      if (is.null(best[[k]]) || v[["time"]] < best[[k]][["time"]]) best[[k]] <- v
    }
    for (k in seq_along(configs)) res[[k]][i, ] <- best[[k]]
  }
  for (k in seq_along(configs)) {
    m <- res[[k]]
    rows[[length(rows) + 1L]] <- data.frame(
      case = case, build = configs[[k]]$label, ms = round(1000 * stats::median(m[, 1]), 2),
      bulk = round(stats::median(m[, 2])), bulk_min = round(min(m[, 2])),
      tail = round(stats::median(m[, 3])), tail_min = round(min(m[, 3])),
      ess_per_s = signif(stats::median(m[, 2] / m[, 1]), 3),
      second_rounds = sum(m[, 4] > 1))
  }
}
for (s in sessions) s$close()
out <- do.call(rbind, rows)
options(width = 200)
cat(sprintf("Default fits, seeds %s: median of the fastest of %d timings per seed\n\n",
            paste(range(seeds), collapse = "-"), reps))
print(out, row.names = FALSE)
cat("\nAs markdown:\n\n")
cat(paste0("| ", paste(names(out), collapse = " | "), " |\n"))
cat(paste0("|", paste(rep("---", ncol(out)), collapse = "|"), "|\n"))
for (i in seq_len(nrow(out))) cat(paste0("| ", paste(out[i, ], collapse = " | "), " |\n"))
