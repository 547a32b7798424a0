# The scale move of the state-space model's process deviations (spstate.cpp):
# the chains with it against the chains without it. From the repository
# root, with Quelbrin installed:
#
#   Rscript bench/spstate-move.R [LIBDIR] [SEEDS]
#
# Series as in bench/spstate.R. For each series, seed (1 to SEEDS, 12 by
# default) and setting of the move, two fits:
#   per draw   fit_sp(process = TRUE, niter = 2000): 3 chains x 2000 kept
#              draws after the default warm-up; the bulk ESS per kept draw of
#              r, K, sigma2_p and the final biomass, the leapfrog steps per
#              draw, the move's acceptance and its adapted scale s (the
#              standard deviation of log lambda);
#   default    the default fit (its run length set by the verdict): the
#              smallest bulk ESS over the same four over the elapsed time of
#              the whole call, and its divergent transitions.
# Both settings run the same seeds one after another on one core, so the
# ESS per second compares like with like: each side's ESS over its own time.
# The tables give the means over seeds (the ESS per second: the median),
# and the divergent transitions summed.

args <- commandArgs(trailingOnly = TRUE)
lib <- if (length(args)) args[1] else Sys.getenv("QUELBRIN_LIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
seeds <- if (length(args) > 1) as.integer(args[2]) else 12L
suppressMessages(library(Quelbrin))
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  if (length(a)) dirname(normalizePath(sub("^--file=", "", a[1]))) else "bench"
})
source(file.path(here, "common.R"))
series <- spstate_series()
ns <- asNamespace("Quelbrin")
with_move <- function(move, expr) {
  old <- get("spstate_scale_move", ns)
  unlockBinding("spstate_scale_move", ns)
  assign("spstate_scale_move", move, ns)
  on.exit(assign("spstate_scale_move", old, ns))
  expr
}

judged <- function(fit) {
  tab <- fit$convergence$table
  tab[c("r", "K", "sigma2_p", rownames(tab)[nrow(tab)]), "ess_bulk"]
}
rows <- list()
for (nm in names(series)) {
  s <- series[[nm]]
  for (move in c(FALSE, TRUE)) {
    for (seed in seq_len(seeds)) {
      set.seed(seed)
      fit <- with_move(move, suppressWarnings(
        fit_sp(s$catch, s$index, year = s$year, process = TRUE, niter = 2000)))
      kept <- 2000 * length(fit$draws)
      ess <- judged(fit) / kept
      st <- fit$adaptive$states
      set.seed(seed)
      t0 <- proc.time()[["elapsed"]]
      def <- with_move(move, suppressWarnings(
        fit_sp(s$catch, s$index, year = s$year, process = TRUE)))
      elapsed <- proc.time()[["elapsed"]] - t0
      rows[[length(rows) + 1L]] <- data.frame(
        series = nm, move = move, seed = seed, r = ess[1], K = ess[2], sigma2_p = ess[3],
        B_final = ess[4],
        leapfrog = mean(unlist(lapply(fit$adaptive$stats, function(x) x[, "n_leapfrog"]))),
        accept = if (move) mean(vapply(st, function(x) x$move[3] / x$move[4], 1)) else NA,
        s = if (move) mean(vapply(st, function(x) exp(x$move[1]), 1)) else NA,
        ess_s = min(judged(def)) / elapsed, divergent = sum(def$adaptive$divergent))
    }
  }
}
res <- do.call(rbind, rows)
options(width = 160)
cat("\nBulk ESS per kept draw (3 chains x 2000 draws), means over seeds 1 to", seeds,
    "; ess_s: the default fit's smallest bulk ESS over r, K, sigma2_p and the final",
    "biomass per second of its whole call (median over seeds); divergent: the default",
    "fits' divergent transitions, summed\n")
tab <- do.call(rbind, lapply(split(res, list(res$series, res$move), drop = TRUE), function(d) {
  data.frame(series = d$series[1], move = d$move[1],
             t(colMeans(d[, c("r", "K", "sigma2_p", "B_final", "leapfrog", "accept", "s")])),
             ess_s = stats::median(d$ess_s), divergent = sum(d$divergent))
}))
print(tab[order(tab$series, tab$move), ], row.names = FALSE, digits = 3)
