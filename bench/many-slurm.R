# fit_many() on a Slurm cluster through future.batchtools, against
# multisession workers on as many CPUs, and a job cancelled mid-run. From the
# repository root, with Quelbrin installed and a Slurm cluster reachable
# (a one-node Slurm for this benchmark: ../shared/tools/slurm-local.sh, then
# export SLURM_CONF=...):
#
#   Rscript bench/many-slurm.R [LIBDIR]
#
# LIBDIR, or QUELBRIN_LIB, names a library that holds the installed package;
# the jobs put it first on their library path (bench/slurm/quelbrin.tmpl).
# QUELBRIN_BENCH_CPUS (default 4) is the number of multisession workers and
# the CPUs the Slurm node is expected to offer; QUELBRIN_BENCH_STOCKS
# (default 500) the stocks, each fitted with 4 curves at the default run
# length (niter = NULL), keep = "summary".
#
# Runs, each under set.seed(1), in this session:
#   multisession   plan(multisession, workers = CPUS), workers started and
#                  warmed up before the timing
#   slurm          plan(batchtools_slurm) with its default of 100 workers and
#                  fit_many()'s default chunking (chunks of about a minute,
#                  shortened to no less than 10 s to use idle workers); the
#                  wall time includes submitting the jobs and their start
#   slurm, workers the same with batchtools_slurm(workers = CPUS): future is
#                  told how many jobs the cluster runs at once, and the
#                  chunks are spread over them
#   slurm, cancel  the default slurm run with retries = 0, and the first running job
#                  cancelled (scancel) 20 s into the run: what was kept
#   slurm, retry   the same cancel with the default retries = 1
# Columns: fits, jobs (Slurm jobs submitted, from sacct; for multisession the
# chunks, four per worker), wall time
# (elapsed seconds of the fit_many() call), lost fits, and whether the
# summary is identical() to the multisession one (for the cancelled run:
# the rows of the fits kept).

source("bench/common.R")

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
lib <- if (nzchar(lib)) normalizePath(lib) else ""
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
if (!nzchar(Sys.getenv("SLURM_CONF"))) stop("set SLURM_CONF to the cluster's slurm.conf")
suppressMessages({
  library(Quelbrin)
  library(future.batchtools)
})

cpus <- as.integer(Sys.getenv("QUELBRIN_BENCH_CPUS", "4"))
n_stocks <- as.integer(Sys.getenv("QUELBRIN_BENCH_STOCKS", "500"))
models <- c("bevholt", "ricker", "segreg", "qhstk")
data <- sim_stocks(n_stocks)
spr0 <- attr(data, "spr0")
template <- normalizePath("bench/slurm/quelbrin.tmpl")
work <- tempfile("quelbrin-slurm-")
dir.create(work)
owd <- setwd(work)

# One timed call; `jobs` counts the Slurm jobs it submitted (from the
# accounting database, as sacct lists the jobs started since the call).
run <- function(...) {
  since <- format(Sys.time() - 1, "%Y-%m-%dT%H:%M:%S")
  set.seed(1)
  wall <- system.time(res <- suppressWarnings(
    fit_many(data, models, spr0 = spr0, keep = "summary", ...)))[["elapsed"]]
  res$call <- NULL
  Sys.sleep(2)
  jobs <- if (inherits(future::plan(), "batchtools")) {
    # sacct -S lists the jobs that ran at any time since; those submitted
    # since are this call's.
    lines <- system2("sacct", c("-X", "-n", "-P", "-o", "JobID,Submit", "-S", since),
                     stdout = TRUE)
    submitted <- as.POSIXct(sub("^[^|]*\\|", "", lines), format = "%Y-%m-%dT%H:%M:%S")
    sum(submitted >= as.POSIXct(since, format = "%Y-%m-%dT%H:%M:%S"), na.rm = TRUE)
  } else NA_integer_
  unlink(".future", recursive = TRUE)
  list(res = res, wall = wall, jobs = jobs)
}
lost_fits <- function(res) {
  fits <- unique(res$summary[c("stock", "model", "status")])
  sum(fits$status == "lost")
}

message("multisession with ", cpus, " workers ...")
future::plan(future::multisession, workers = cpus)
invisible(suppressWarnings(fit_many(data[data$stock %in% names(spr0)[1:cpus], ], "ricker",
                                    keep = "summary")))
ms <- run()
future::plan(future::sequential)

slurm_plan <- function(workers = NULL) {
  future::plan(batchtools_slurm, template = template, workers = workers,
               resources = list(walltime = 1800, memory = 1024, libs = lib))
}
message("batchtools_slurm, default chunking ...")
slurm_plan()
sl <- run()
message("batchtools_slurm(workers = ", cpus, "), default chunking ...")
slurm_plan(cpus)
sl_cpus <- run()
slurm_plan()

# Cancels the first running job of this user `after` seconds from now, in
# a background shell whose pid is returned (to end it once the run is over,
# so that it cannot hit the next run's jobs).
after <- as.numeric(Sys.getenv("QUELBRIN_BENCH_CANCEL_AFTER", "20"))
cancel_later <- function(after) {
  unlink("cancelled")
  as.integer(system(sprintf(paste("(sleep %g; id=$(squeue -h -u %s -t R -o %%i | sort -n |",
                                  "head -1); echo $id > cancelled; scancel $id)",
                                  ">/dev/null 2>&1 & echo $!"),
                            after, Sys.getenv("USER", "root")), intern = TRUE))
}
cancelled <- function(pid) {
  tools::pskill(pid)
  if (file.exists("cancelled")) readLines("cancelled") else "none (the run ended first)"
}
message("batchtools_slurm, one job cancelled, retries = 0 ...")
pid <- cancel_later(after)
cut <- run(retries = 0)
cut_id <- cancelled(pid)
message("batchtools_slurm, one job cancelled, retries = 1 ...")
pid <- cancel_later(after)
retry <- run(retries = 1)
retry_id <- cancelled(pid)
future::plan(future::sequential)

kept_same <- function(res) {
  ok <- res$summary$status != "lost"
  keys <- paste(res$summary$stock, res$summary$model)[ok]
  want <- ms$res$summary[paste(ms$res$summary$stock, ms$res$summary$model) %in% keys, ]
  got <- res$summary[ok, ]
  rownames(want) <- rownames(got) <- NULL
  identical(got, want)
}
n_fits <- n_stocks * length(models)
chunks_ms <- 4L * cpus
runs <- list(ms, sl, sl_cpus, cut, retry)
tab <- data.frame(
  plan = c(sprintf("multisession (%d workers)", cpus), "batchtools_slurm (100 workers)",
           sprintf("batchtools_slurm (workers = %d)", cpus),
           "batchtools_slurm (100), 1 job cancelled, retries = 0",
           "batchtools_slurm (100), 1 job cancelled, retries = 1"),
  fits = n_fits,
  jobs = c(chunks_ms, vapply(runs[-1], `[[`, 0L, "jobs")),
  wall = vapply(runs, `[[`, 0, "wall"),
  lost = vapply(runs, function(r) lost_fits(r$res), 0L),
  same = c("", identical(sl$res, ms$res), identical(sl_cpus$res, ms$res),
           paste(kept_same(cut$res), "(fits kept)"), identical(retry$res, ms$res))
)
setwd(owd)
cat(sprintf(paste0("\nfit_many(): %d stocks x %d curves, %d fits, default run length,",
                   " keep = \"summary\"; Slurm node of %d CPUs (1-CPU jobs); %d cores on",
                   " this machine. Wall: elapsed seconds of the call, warm multisession",
                   " workers; Slurm from submission. Same: identical() to multisession.\n\n"),
            n_stocks, length(models), n_fits, cpus, parallel::detectCores()))
cat("| plan | fits | jobs | wall (s) | wall / multisession | lost fits | same as multisession |\n")
cat("|---|---|---|---|---|---|---|\n")
for (i in seq_len(nrow(tab))) {
  r <- tab[i, ]
  cat(sprintf("| %s | %d | %d | %.1f | %.2f | %d | %s |\n", r$plan, r$fits, r$jobs, r$wall,
              r$wall / ms$wall, r$lost, r$same))
}
lost_rows <- unique(cut$res$summary[cut$res$summary$status == "lost", c("stock", "model",
                                                                         "verdict")])
cat(sprintf("\nCancelled job %s (retries = 0): %d fits lost, %d kept; the lost rows' message: %s\n",
            cut_id, nrow(lost_rows), n_fits - nrow(lost_rows),
            if (nrow(lost_rows)) lost_rows$verdict[1] else "(none)"))
cat(sprintf("Cancelled job %s (retries = 1): %d fits lost\n", retry_id, lost_fits(retry$res)))
