# The published series live in ../shared/data/ beside the project, which an
# installed package cannot see. QUELBRIN_SHARED_DATA may name the folder;
# tests that need a series skip cleanly when it is absent.
shared_data_dir <- function() {
  candidates <- c(
    Sys.getenv("QUELBRIN_SHARED_DATA"),
    file.path(testthat::test_path(), "..", "..", "..", "shared", "data")
  )
  for (dir in candidates) {
    if (nzchar(dir) && dir.exists(dir)) return(normalizePath(dir))
  }
  ""
}

read_shared <- function(file) {
  dir <- shared_data_dir()
  path <- file.path(dir, file)
  if (!nzchar(dir) || !file.exists(path)) {
    testthat::skip(paste("published series not available:", file))
  }
  utils::read.csv(path)
}

# Runs a .Call entry and returns its value together with its console lines.
call_quiet <- function(expr) {
  out <- NULL
  lines <- utils::capture.output(out <- force(expr))
  list(value = out, lines = lines)
}

# The first eight years of the tiger-prawn series: small enough that every
# draw of a sampler can be restated step by step in R.
tigers_small <- list(
  rec = c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4),
  ssb = c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10)
)

# Runs an entry and its restatement in R from the same seed: the draws, the
# console lines and the generator state left behind must all agree.
expect_same_run <- function(run_entry, run_reference, label = NULL) {
  set.seed(42)
  got <- run_entry()
  seed_after <- .Random.seed
  set.seed(42)
  want <- run_reference()
  testthat::expect_equal(got$value, want$value, tolerance = 1e-12, info = label)
  testthat::expect_identical(got$lines, want$lines, info = label)
  testthat::expect_identical(seed_after, .Random.seed, info = label)
}

# Starts that no attempt can draw: each must end the call after the cap of
# 10^6 attempts with an error naming the start value to check, and leave the
# generator where those attempts left it (`replay` makes the same draws).
# `then`, when given, is a valid call that must still reproduce under a seed.
expect_start_cap <- function(run, entry, starts, replay, then = NULL) {
  for (s in starts) {
    set.seed(12)
    testthat::expect_error(run(s[[1]]),
                           paste0("^", entry, ": chain 1: .*after 1000000 attempts: ", s[[2]]),
                           info = s[[2]])
    after <- .Random.seed
    set.seed(12)
    invisible(replay())
    testthat::expect_identical(after, .Random.seed, info = s[[2]])
    if (!is.null(then)) {
      set.seed(13)
      ok <- then()
      set.seed(13)
      testthat::expect_identical(ok, then(), info = s[[2]])
    }
  }
}

# The stock-recruitment models the package declares, named by themselves, so
# that a test over every curve takes a new one up without another edit.
sr_models <- local({
  m <- Quelbrin:::model_names("sr")
  stats::setNames(m, m)
})

# The constant a model needs for fit_sr(), as the bundled series are made:
# spr0 = 0.02 for the curves that take it.
sr_spr0 <- function(model, value = 0.02) {
  if ("spr0" %in% Quelbrin:::model_def(model)$constants) value
}
