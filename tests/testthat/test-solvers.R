# The user-facing life-history solvers: vectorised with recycling, NA with a
# warning where no estimate is accepted, and a default start that converges.

# Roots found independently, by bracketing.
mest_root <- function(t) {
  uniroot(function(M) sum(exp(-(1:1000) * M)) - t, c(1e-8, 50), tol = 1e-12)$root
}
rmest_root <- function(M, A, P, Q) {
  s <- exp(-M)
  f <- (1 - s) * Q * P
  log(uniroot(function(l) l^A - s * l^(A - 1) - f, c(s, s + f + 1), tol = 1e-12)$root)
}

test_that("mest() converges from its default start for short and long lives", {
  t <- c(1.5, 2, 5, 10, 25, 30, 50, 100, 300, 999)
  expect_silent(M <- mest(t))
  # Newton's method stops once a step is at most 1e-4, and from below each
  # step undershoots: within 1e-4 of the root, never above it.
  root <- vapply(t, mest_root, 0)
  expect_true(all(abs(M - root) <= 1e-4 & M <= root + 1e-12))
})

test_that("mest() uses a given start as given, and names the elements that fail", {
  t <- c(5, 10, 30, 100)
  expect_warning(M <- mest(t, start = 0.2),
                 "mest: no estimate accepted for elements 3, 4: the solver reported")
  expect_true(all(is.na(M[3:4])))
  expect_equal(M[1:2], vapply(t[1:2], mest_root, 0), tolerance = 1e-5)
  # different starts per element are each honoured
  both <- suppressWarnings(mest(c(30, 30), start = c(0.05, 0.2)))
  expect_equal(both[1], mest_root(30), tolerance = 1e-5)
  expect_true(is.na(both[2]))
})

test_that("mest() recycles, keeps NA for missing and invalid longevities", {
  expect_identical(mest(numeric()), numeric())
  expect_equal(mest(10, start = c(0.01, 0.02)), rep(mest_root(10), 2), tolerance = 1e-5)
  expect_warning(M <- mest(c(10, NA, -1, 1001)), "element 3: .*; element 4: the solver reported")
  expect_true(is.na(M[2]) && is.na(M[3]) && is.na(M[4]))
  expect_equal(M[1], mest_root(10), tolerance = 1e-5)
  expect_error(mest("10"), "mest: `longevity` must be a numeric vector, not a character vector")
  expect_error(mest(10, start = list(1)), "mest: `start` must be a numeric vector")
})

test_that("rmest() solves the characteristic equation element by element", {
  cases <- expand.grid(M = c(0.1, 0.5, 1.5), A = c(1, 3, 8), P = c(0.5, 4), Q = c(1, 3))
  r <- with(cases, rmest(M, A, P, Q))
  want <- with(cases, mapply(rmest_root, M, A, P, Q))
  expect_equal(r, want, tolerance = 1e-4)
  expect_equal(rmest(0.2, c(1, 3), 2, 1.5), mapply(rmest_root, 0.2, c(1, 3), 2, 1.5),
               tolerance = 1e-4)
  expect_warning(bad <- rmest(c(0.2, -1), 3, 2, 1.5), "rmest: no estimate accepted for element 2")
  expect_true(is.na(bad[2]))
  expect_error(rmest(0.2, "3", 2, 1), "rmest: `A` must be a numeric vector")
})

test_that("`mest()` and `rmest()` take integer input; lengths that do not divide are an error", {
  expect_equal(mest(5:8), vapply(5:8, mest_root, 0), tolerance = 1e-4)
  expect_identical(mest(5:8), mest(c(5, 6, 7, 8)))
  expect_identical(rmest(0.2, 3L, 2L, 1L), rmest(0.2, 3, 2, 1))
  bad <- list(
    list(quote(rmest(M = 0.2, A = 1:3, P = 1:2, Q = 1)),
         "rmest: `P` has a length that does not divide .*`M` 1, `A` 3, `P` 2, `Q` 1"),
    list(quote(rmest(M = c(0.2, 0.3), A = 1:3, P = 2, Q = 1)), "rmest: `M` has a length"),
    list(quote(rmest(0.2, c(3, 4), 2, 1, start = c(0.1, 0.2, 0.3))), "rmest: `A` has a length"),
    list(quote(mest(1:3, start = c(0.1, 0.2))), "mest: `start` has a length that does not")
  )
  for (case in bad) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
  # lengths that divide are recycled as R does
  expect_equal(rmest(0.2, 1:4, c(2, 3), 1), rmest(rep(0.2, 4), 1:4, c(2, 3, 2, 3), rep(1, 4)))
})

test_that("`status_mest` and `status_rmest` return as values what the public entries print", {
  # The R layer's entries solve each element from its own start and return
  # estimate, status (bit 1: limit of updates; bit 2: a root <= 0) and
  # updates; the public entries print a line for each of those events.
  cases <- expand.grid(t = c(2, 10, 30, 100, 999, 1500), start = c(0.001, 0.05, 0.2, 3))
  for (k in seq_len(nrow(cases))) {
    t <- cases$t[k]
    start <- cases$start[k]
    lines <- capture.output(public <- .Call("mest", t, start, PACKAGE = "Quelbrin"))
    st <- .Call("status_mest", t, start, PACKAGE = "Quelbrin")
    label <- sprintf("t = %g, start = %g", t, start)
    expect_identical(st$estimate, public, info = label)
    want <- (if ("Maximum iterations reached" %in% lines) 1L else 0L) +
      (if (any(grepl("negative", lines))) 2L else 0L)
    expect_identical(st$status, want, info = label)
    expect_true(st$updates >= 1L && st$updates <= 1000L, info = label)
    if (bitwAnd(want, 1L)) expect_identical(st$updates, 1000L, info = label)
  }
  rm_cases <- expand.grid(M = c(0.1, 1), A = c(1, 4), PQ = c(0.5, 3), start = c(-2, 0.5, 5))
  for (k in seq_len(nrow(rm_cases))) {
    cs <- rm_cases[k, ]
    lines <- capture.output(public <- .Call("rmest", cs$M, cs$A, cs$PQ, 1, cs$start,
                                            PACKAGE = "Quelbrin"))
    st <- .Call("status_rmest", cs$M, cs$A, cs$PQ, 1, cs$start, PACKAGE = "Quelbrin")
    want <- (if ("Maximum iterations reached" %in% lines) 1L else 0L) +
      (if (any(grepl("negative", lines))) 2L else 0L)
    expect_identical(st$estimate, public, info = paste(unlist(cs), collapse = " "))
    expect_identical(st$status, want, info = paste(unlist(cs), collapse = " "))
  }
  # one call solves many elements, each from its own start
  st <- .Call("status_mest", c(30, 30), c(0.01, 0.2), PACKAGE = "Quelbrin")
  expect_identical(st$status[1], 0L)
  expect_true(st$status[2] != 0L)
})
