# fit_many() on 200 simulated stocks x 4 curves: sequential against two
# multisession workers, and the peak memory of the parent session with each
# value of `keep`. From the repository root, with Quelbrin installed:
#
#   Rscript bench/many.R [LIBDIR]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package.
# Every configuration runs in a fresh R process (callr), so that one run's
# memory does not show in the next. In that process the data are simulated,
# the plan is set and, for multisession, both workers are warmed up by a
# small fit_many() call (their start-up and the loading of Quelbrin there are
# timed apart, as "start-up"). Then the peak resident set size is reset
# (writing 5 to /proc/self/clear_refs) and fit_many() runs once under
# set.seed(1). Columns:
#   draws      draws kept per fit (niter x 3 chains), or "by diagnostics"
#              for niter = NULL (the median over the fits is shown beside
#              it when the fits are kept); burn-in 1000
#   wall       elapsed seconds of the fit_many() call
#   speed-up   sequential wall over multisession wall, same keep and draws
#   peak RSS   growth of the parent's peak resident set size (VmHWM) during
#              the call over its resident size before it, in MB
#   R heap     largest R heap in use during the call (gc()'s "max used"
#              after gc(reset = TRUE)), in MB
#   result     object.size() of the returned value, in MB
#   same       whether the summary is identical to the sequential one
# Under plan(sequential) the parent does the fitting itself, so its peak
# holds one fit at a time whatever `keep`; under multisession with
# keep = "summary" only the summary rows come back.
# The whole run takes several minutes.

source("bench/common.R")

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
lib <- if (nzchar(lib)) normalizePath(lib) else ""
# The pieces shared by the benchmark scripts (bench/common.R).
source(file.path(local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
}), "common.R"))

n_stocks <- 200L
models <- c("bevholt", "ricker", "segreg", "qhstk")
# Draws kept per chain; NA leaves the run length to the adaptive sampler's
# diagnostics (niter = NULL, the default). QUELBRIN_BENCH_NITER may list
# them ("1000,NA"), and QUELBRIN_BENCH_REPS repeat every configuration,
# the plans in turn: the table then shows the shortest wall time and the
# largest memory of the repetitions.
niters <- c(1000L, 5000L, NA)
if (nzchar(Sys.getenv("QUELBRIN_BENCH_NITER"))) {
  niters <- suppressWarnings(as.integer(strsplit(Sys.getenv("QUELBRIN_BENCH_NITER"), ",")[[1]]))
}
reps <- as.integer(Sys.getenv("QUELBRIN_BENCH_REPS", "1"))
workers <- 2L

run_config <- function(plan, keep, niter, n_stocks, models, workers, lib, sim_stocks) {
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  suppressMessages(library(Quelbrin))
  status_mb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }

  data <- sim_stocks(n_stocks)
  spr0 <- attr(data, "spr0")

  startup <- NA_real_
  if (plan == "multisession") {
    startup <- system.time({
      future::plan(future::multisession, workers = workers)
      warm <- data[data$stock %in% names(spr0)[seq_len(workers)], ]
      suppressWarnings(fit_many(warm, "ricker", niter = 100, burnin = 100, keep = "summary"))
    })[["elapsed"]]
  } else {
    future::plan(future::sequential)
  }

  invisible(gc())
  writeLines("5", "/proc/self/clear_refs")
  rss0 <- status_mb("VmRSS")
  invisible(gc(reset = TRUE))
  set.seed(1)
  wall <- system.time(
    res <- suppressWarnings(fit_many(data, models, spr0 = spr0,
                                     niter = if (!is.na(niter)) niter, burnin = 1000,
                                     nchains = 3, keep = keep))
  )[["elapsed"]]
  heap <- sum(gc()[, 6L])
  peak <- status_mb("VmHWM") - rss0
  future::plan(future::sequential)
  fits <- unique(res$summary[c("stock", "model", "status")])
  kept <- if (keep == "fits") {
    stats::median(unlist(lapply(res$fits, function(f) {
      vapply(f, function(x) if (is.null(x)) NA_real_ else
        x$controls[["niter"]] * x$controls[["nchains"]], 0)
    })), na.rm = TRUE)
  } else NA_real_
  list(wall = wall, kept = kept, startup = startup, peak = peak, heap = heap,
       result = as.numeric(utils::object.size(res)) / 2^20,
       converged = sum(fits$status == "converged"), failed = sum(fits$status == "failed"),
       summary = res$summary)
}

grid <- expand.grid(plan = c("sequential", "multisession"), keep = c("fits", "summary"),
                    niter = niters, stringsAsFactors = FALSE)
runs <- vector("list", nrow(grid))
for (r in seq_len(reps)) {
  for (i in seq_len(nrow(grid))) {
    g <- grid[i, ]
    message(sprintf("%s, keep = \"%s\", niter = %d (run %d of %d) ...", g$plan, g$keep,
                    g$niter, r, reps))
    run <- callr::r(run_config, list(g$plan, g$keep, g$niter, n_stocks, models, workers, lib,
                                     sim_stocks))
    if (!is.null(runs[[i]])) {
      if (!identical(run$summary, runs[[i]]$summary)) {
        warning("the summaries of two runs of one configuration differ (a time budget?)")
      }
      for (k in c("peak", "heap", "startup")) run[[k]] <- max(run[[k]], runs[[i]][[k]])
      run$wall <- min(run$wall, runs[[i]]$wall)
    }
    runs[[i]] <- run
  }
}

# The result may not depend on the plan (unless a fit's time budget ended
# it, which the run length by diagnostics allows).
same <- vapply(seq_len(nrow(grid)), function(i) {
  j <- which(grid$keep == grid$keep[i] & grid$niter %in% grid$niter[i])
  identical(runs[[j[1]]]$summary, runs[[j[2]]]$summary)
}, NA)

tab <- data.frame(
  plan = ifelse(grid$plan == "sequential", "sequential", sprintf("multisession (%d)", workers)),
  keep = grid$keep,
  draws = ifelse(is.na(grid$niter), "by diagnostics", format(grid$niter * 3L)),
  wall = vapply(runs, `[[`, 0, "wall"),
  startup = vapply(runs, `[[`, 0, "startup"),
  peak = vapply(runs, `[[`, 0, "peak"),
  heap = vapply(runs, `[[`, 0, "heap"),
  result = vapply(runs, `[[`, 0, "result"),
  converged = vapply(runs, `[[`, 0L, "converged"),
  failed = vapply(runs, `[[`, 0L, "failed"),
  kept = vapply(runs, `[[`, 0, "kept"),
  niter = grid$niter,
  same = same
)
seq_wall <- tab$wall[grid$plan == "sequential"][match(paste(tab$keep, tab$draws),
                                                      paste(tab$keep, tab$draws)[grid$plan == "sequential"])]
tab$speedup <- seq_wall / tab$wall
tab <- tab[order(tab$keep, tab$niter, tab$plan != "sequential"), ]

cat(sprintf(paste0("\nfit_many(): %d stocks x %d curves (%s), %d fits; %d cores on this machine;",
                   " best of %d run%s\n\n"),
            n_stocks, length(models), paste(models, collapse = ", "), n_stocks * length(models),
            parallel::detectCores(), reps, if (reps > 1L) "s" else ""))
cat("| plan | keep | draws per fit | wall (s) | speed-up | start-up (s) | parent peak RSS (MB) | parent R heap (MB) | result (MB) | converged | failed | same as sequential |\n")
cat("|---|---|---|---|---|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  if (!is.na(r$kept) && r$draws == "by diagnostics") {
    r$draws <- sprintf("by diagnostics (median %.0f)", r$kept)
  }
  cat(sprintf("| %s | %s | %s | %.1f | %s | %s | %.0f | %.0f | %.1f | %d | %d | %s |\n", r$plan,
              r$keep, r$draws, r$wall,
              if (r$plan == "sequential") "1" else sprintf("%.2f", r$speedup),
              if (is.na(r$startup)) "" else sprintf("%.1f", r$startup), r$peak, r$heap,
              r$result, r$converged, r$failed,
              if (r$plan == "sequential") "" else if (r$same) "yes" else "NO"))
}
