# An error must leave R as it found it. Every sampler takes R's generator
# state when it starts and hands it back before it raises any error, so that
# after a failed call a valid call under the same seed gives exactly the draws
# of a fresh session: those stored in fixtures/golden.rds. The failures
# covered are the argument checks (before any draw), the run-control check
# and the two re-draw caps, which fail after a million attempts have used the
# stream.

consistency_cases <- local({
  source(test_path("fixtures", "golden-cases.R"), local = TRUE)
  cases <- golden_cases()
  golden <- readRDS(test_path("fixtures", "golden.rds"))
  entries <- unique(vapply(cases, `[[`, "", "entry"))
  lapply(stats::setNames(entries, entries), function(e) {
    k <- which(vapply(cases, `[[`, "", "entry") == e)[1]
    list(args = cases[[k]]$args, seed = cases[[k]]$seed, want = golden[[k]])
  })
})

# Uniforms drawn by one attempt at the starting values: a normal deviate takes
# two under R's default inversion method, and the Ricker start adds one
# uniform between its two normals.
start_uniforms <- c(bevholtBayes = 6, qhstkBayes = 8, rickerBayes = 5, segregBayes = 6,
                    spBayes = 8)
max_attempts <- 1e6

# Positions of init and propvar and the run controls in each argument list.
arg_pos <- function(entry) {
  if (startsWith(entry, "spBayes")) {
    list(init = 3, niter = 8, thin = 10, propvar = 12)
  } else {
    list(init = 4, niter = 5, thin = 7, propvar = 9)
  }
}

with_arg <- function(args, pos, value) {
  args[pos] <- list(value)
  args
}

run_entry <- function(entry, args) {
  lines <- utils::capture.output(value <- do.call(.Call, c(entry, args, PACKAGE = "Quelbrin")))
  list(value = value, lines = lines)
}

# The failing calls of an entry: list(label, args, what the failure does to
# the stream: "none" for a check before any draw, "start" for the cap on the
# starting values).
failing_calls <- function(entry, args) {
  p <- arg_pos(entry)
  init <- args[[p$init]]
  propvar <- args[[p$propvar]]
  calls <- list(
    list("niter of the wrong type", with_arg(args, p$niter, "20"), "none"),
    list("propvar not finite", with_arg(args, p$propvar, propvar * NA), "none"),
    list("burnin + niter * thin past 2^31", with_arg(args, p$thin, .Machine$integer.max),
         "none"),
    list("NULL data", with_arg(args, 1, NULL), "none"),
    list("starting values never in the support", with_arg(args, p$init, init * NaN), "start")
  )
  # h is bounded on both sides, so a huge step never lands inside its support.
  if (startsWith(entry, "bevholtBayes") || startsWith(entry, "qhstkBayes")) {
    calls <- c(calls, list(list("no proposal in the support",
                                with_arg(args, p$propvar, propvar * 1e30), "later")))
  }
  calls
}

test_that("after any failed call a seeded call gives the draws of a fresh session", {
  for (entry in names(consistency_cases)) {
    cc <- consistency_cases[[entry]]
    model <- sub("Exact$", "", entry)
    for (fc in failing_calls(entry, cc$args)) {
      label <- paste0(entry, ", ", fc[[1]])
      set.seed(cc$seed)
      before <- .Random.seed
      expect_error(run_entry(entry, fc[[2]]), entry, info = label)
      after <- .Random.seed
      if (fc[[3]] == "none") {
        expect_identical(after, before, info = paste(label, "drew from the stream"))
      } else {
        # The draws made before the failure were handed back to R ...
        expect_false(identical(after, before), info = label)
      }
      if (fc[[3]] == "start") {
        # ... and they are exactly those of the attempts made.
        set.seed(cc$seed)
        invisible(stats::runif(start_uniforms[[model]] * max_attempts))
        expect_identical(after, .Random.seed, info = label)
      }
      set.seed(cc$seed)
      got <- run_entry(entry, cc$args)
      expect_identical(got$value, cc$want$value, info = label)
      expect_identical(got$lines, cc$want$lines, info = label)
      expect_identical(.Random.seed, cc$want$seed_after, info = label)
    }
  }
})

test_that("errors of the solvers and the R paths leave the samplers' draws unchanged", {
  cc <- consistency_cases[["bevholtBayes"]]
  failing <- list(
    quote(.Call("mest", 5L, 0.2, PACKAGE = "Quelbrin")),
    quote(.Call("mest", c(5, 10), numeric(0), PACKAGE = "Quelbrin")),
    quote(.Call("rmest", c(0.2, 0.3), c(3, 1), 2, c(1.5, 1), 0.5, PACKAGE = "Quelbrin")),
    quote(.Call("r_bh_ab", 30, "h", 1, PACKAGE = "Quelbrin")),
    quote(.Call("r_funcrk", 1e-5, 0.5, 3e6, 2, 1, 0.1, c(1, 2), 1:3, 0, 1, PACKAGE = "Quelbrin"))
  )
  for (f in failing) {
    expect_error(eval(f))
    set.seed(cc$seed)
    got <- run_entry("bevholtBayes", cc$args)
    expect_identical(got$value, cc$want$value, info = deparse(f))
    expect_identical(.Random.seed, cc$want$seed_after, info = deparse(f))
  }
})

# The R layer reads each chain's acceptance rate as a value: the entries'
# *_stats variants run the very same chains and hand the rates back as the
# attribute "acceptance", printing the public entry's lines only when asked.
test_that("`*_stats` sampler variants give the golden draws and lines, and the rates as values", {
  source(test_path("fixtures", "golden-cases.R"), local = TRUE)
  golden <- readRDS(test_path("fixtures", "golden.rds"))
  cases <- golden_cases()
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    want <- golden[[k]]
    label <- sprintf("case %d: %s", k, case$entry)
    variant <- paste0(case$entry, "_stats")
    for (echo in c(FALSE, TRUE)) {
      set.seed(case$seed)
      lines <- utils::capture.output(value <- do.call(.Call, c(variant, case$args, echo,
                                                               PACKAGE = "Quelbrin")))
      expect_identical(.Random.seed, want$seed_after, info = label)
      expect_identical(lines, if (echo) want$lines else character(0), info = label)
      rate <- attr(value, "acceptance")
      attr(value, "acceptance") <- NULL
      expect_identical(value, want$value, info = label)
      # The rate a chain prints is the value, to the printed digits.
      shown <- grep("= ", want$lines, value = TRUE)
      expect_identical(sprintf("%8.6f", rate), sub(".*= *", "", shown), info = label)
    }
  }
})

test_that("`rickerBayes` argument errors leave the generator untouched, even a missing seed", {
  cc <- consistency_cases[["rickerBayes"]]
  bad <- cc$args
  bad[[5]] <- "20"  # niter of the wrong type
  had <- exists(".Random.seed", envir = globalenv())
  if (had) saved <- get(".Random.seed", envir = globalenv())
  on.exit(if (had) assign(".Random.seed", saved, envir = globalenv()), add = TRUE)
  for (entry in c("rickerBayes", "rickerBayesExact_stats")) {
    if (exists(".Random.seed", envir = globalenv())) rm(".Random.seed", envir = globalenv())
    args <- if (endsWith(entry, "_stats")) c(bad, FALSE) else bad
    expect_error(do.call(.Call, c(entry, args, PACKAGE = "Quelbrin")), "`niter`", info = entry)
    # The bracket opens only after the arguments are read, so the generator
    # was never asked for its state and no seed was made.
    expect_false(exists(".Random.seed", envir = globalenv()), info = entry)
  }
  expect_error(.Call("rickerBayes_stats", cc$args[[1]], cc$args[[2]], cc$args[[3]],
                     cc$args[[4]], cc$args[[5]], cc$args[[6]], cc$args[[7]], cc$args[[8]],
                     cc$args[[9]], NA, PACKAGE = "Quelbrin"),
               "rickerBayes: `echo` must be TRUE or FALSE")
})
