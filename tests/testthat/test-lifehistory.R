# The life-history solvers: natural mortality from longevity (mest) and the
# maximum rate of population increase (rmest), their equations, and the
# checks the entries make.

mest_call <- function(t, start) {
  call_quiet(.Call("mest", t, start, PACKAGE = "Quelbrin"))
}
rmest_call <- function(M, A, P, Q, start) {
  call_quiet(.Call("rmest", M, A, P, Q, start, PACKAGE = "Quelbrin"))
}

# The equation functions themselves, through their R paths.
lfunc <- function(x, t) .Call("r_lfunc", as.double(x), as.double(t), PACKAGE = "Quelbrin")
dlfunc <- function(x, t) .Call("r_dlfunc", as.double(x), as.double(t), PACKAGE = "Quelbrin")
func <- function(lambda, A, s, f) {
  .Call("r_func", as.double(lambda), as.double(A), as.double(s), as.double(f),
        PACKAGE = "Quelbrin")
}
dfunc <- function(lambda, A, s) {
  .Call("r_dfunc", as.double(lambda), as.double(A), as.double(s), PACKAGE = "Quelbrin")
}

max_lines <- "Maximum iterations reached"
neg_x <- "Error: estimated value of x is negative!"
neg_lambda <- "Error: estimated value of exp(rm) is negative!"

# Newton-Raphson on a scalar as both solvers run it: stop once the change is
# at most 1e-4 (a change that is not a number fails that test), otherwise
# give up after 1000 updates.
newton <- function(x, g, dg) {
  for (u in 1:1000) {
    x_new <- x - g(x) / dg(x)
    change <- abs(x_new - x)
    x <- x_new
    if (isTRUE(change <= 1e-4)) return(list(x = x, updates = u, capped = FALSE))
  }
  list(x = x, updates = 1000L, capped = TRUE)
}

# One element of each solver replayed in R on the compiled equations: the
# value it stores (NA when the root is <= 0), its console lines in order, and
# the number of updates.
mest_replay <- function(t, x0) {
  r <- newton(x0, function(x) lfunc(x, t), function(x) dlfunc(x, t))
  neg <- isTRUE(r$x <= 0)
  list(value = if (neg) NA_real_ else r$x, updates = r$updates,
       lines = c(character(0), if (r$capped) max_lines, if (neg) neg_x))
}
rmest_replay <- function(M, A, P, Q, rm0) {
  s <- exp(-M)
  f <- (1 - s) * Q * P
  r <- newton(exp(rm0), function(l) func(l, A, s, f), function(l) dfunc(l, A, s))
  neg <- isTRUE(r$x <= 0)
  list(value = if (neg) NA_real_ else log(r$x), updates = r$updates,
       lines = c(character(0), if (r$capped) max_lines, if (neg) neg_lambda))
}

# Each case may pin the value (identical, so NA and NaN are told apart), the
# root it must be within 1e-4 of, the console lines and the update count; the
# entry must in every case agree exactly with the replay.
check_case <- function(res, rep, case) {
  info <- case$label
  expect_identical(res$value, rep$value, info = info)
  expect_identical(res$lines, rep$lines, info = info)
  if (!is.null(case$value)) expect_identical(res$value, case$value, info = info)
  if (!is.null(case$lines)) expect_identical(res$lines, case$lines, info = info)
  if (!is.null(case$updates)) expect_identical(rep$updates, as.integer(case$updates), info = info)
  if (!is.null(case$near)) expect_lte(abs(res$value - case$near), 1e-4)
}

test_that("`lfunc`, `dlfunc`, `func` and `dfunc` are the equations and their derivatives", {
  k <- 1:1000
  for (x in c(0, 0.01, 0.18, 1, 5)) {
    for (t in c(1, 5, 1001)) {
      expect_equal(lfunc(x, t), sum(exp(-k * x)) - t, tolerance = 1e-13, info = paste(x, t))
      expect_equal(dlfunc(x, t), sum(-k * exp(-k * x)), tolerance = 1e-13, info = paste(x, t))
    }
    # dlfunc's second argument is not used.
    expect_identical(dlfunc(x, 5), dlfunc(x, -3), info = x)
  }
  expect_identical(lfunc(0, 1000), 0)

  grid <- expand.grid(lambda = c(0.5, 1, 1.3, 4), A = c(1, 2.5, 3, 7), s = c(0, 0.3, 1))
  f <- 0.7
  with(grid, {
    expect_equal(func(lambda, A, s, f), lambda^A - s * lambda^(A - 1) - f, tolerance = 1e-14)
    h <- 1e-6
    numeric_d <- (func(lambda + h, A, s, f) - func(lambda - h, A, s, f)) / (2 * h)
    expect_equal(dfunc(lambda, A, s), numeric_d, tolerance = 1e-6)
  })
  # With A = 1 the derivative is exactly 1, so one update lands on s + f.
  expect_identical(dfunc(c(0.01, 1, 3e5), 1, 0.6), c(1, 1, 1))
})

test_that("`mest` solves each case as the Newton iteration does", {
  cases <- list(
    list(label = "t = 5 from 0.2", t = 5, start = 0.2, near = log(1.2), updates = 3,
         lines = character(0)),
    list(label = "t = 1 from 1", t = 1, start = 1, near = log(2), lines = character(0)),
    list(label = "t = 50 from 0.01, a start below the root", t = 50, start = 0.01,
         near = log(1.02), lines = character(0)),
    list(label = "t = 1001 from 0.01, a root below 0", t = 1001, start = 0.01,
         value = NA_real_, lines = neg_x),
    list(label = "t = 1000 from 0, a root of exactly 0", t = 1000, start = 0,
         value = NA_real_, lines = neg_x, updates = 1),
    list(label = "t = 50 from 0.2 overshoots below 0", t = 50, start = 0.2, value = NaN,
         lines = max_lines),
    list(label = "t = 0 has no root", t = 0, start = 0.2, lines = max_lines),
    list(label = "t = -1 has no root", t = -1, start = 0.2, lines = max_lines),
    list(label = "t = NA", t = NA_real_, start = 0.2, lines = max_lines),
    list(label = "t = NaN", t = NaN, start = 0.2, lines = max_lines),
    list(label = "t = Inf", t = Inf, start = 0.2),
    list(label = "t = -Inf", t = -Inf, start = 0.2),
    list(label = "start NA", t = 5, start = NA_real_, lines = max_lines),
    list(label = "start Inf", t = 5, start = Inf)
  )
  for (case in cases) {
    res <- mest_call(case$t, case$start)
    check_case(res, mest_replay(case$t, case$start), case)
  }

  # The root agrees with uniroot() on the same truncated sum.
  for (t in c(1, 5, 12, 300)) {
    root <- uniroot(function(x) lfunc(x, t), c(1e-6, 5), tol = 1e-12)$root
    res <- mest_call(t, 1e-4)
    expect_identical(res$lines, character(0), info = t)
    expect_lte(abs(res$value - root), 1e-4)
  }
})

test_that("`mest` solves every element alone, from the first start value", {
  t <- c(5, 1001, 0, 1000, 1, 50)
  res <- mest_call(t, c(0.01, 7))
  singles <- lapply(t, mest_call, start = 0.01)
  expect_identical(res$value, vapply(singles, `[[`, 0, "value"))
  expect_identical(res$lines, unlist(lapply(singles, `[[`, "lines")))
  expect_identical(res$lines, c(neg_x, max_lines, neg_x))
  expect_identical(mest_call(t, 0.01), res)

  expect_identical(mest_call(numeric(0), numeric(0)), list(value = numeric(0), lines = character(0)))
  expect_identical(mest_call(numeric(0), 0.2), list(value = numeric(0), lines = character(0)))
})

test_that("`rmest` solves each case as the Newton iteration does", {
  M <- c(0.1, 0.5, 1, 2, 0.3)
  P <- c(2, 1, 0.5, 3, 0)
  Q <- c(1.5, 1, 2, 0.2, 1)
  s <- exp(-M)
  res <- rmest_call(M, rep(1, 5), P, Q, 0)
  expect_identical(res$lines, character(0))
  expect_equal(res$value, log(s + (1 - s) * Q * P), tolerance = 1e-13, info = "A = 1")
  for (i in seq_along(M)) {
    expect_lte(rmest_replay(M[i], 1, P[i], Q[i], 0)$updates, 2)
  }

  cubic <- function(l) l^3 - exp(-0.2) * l^2 - 3 * (1 - exp(-0.2))
  root_above_1 <- uniroot(cubic, c(1, 3), tol = 1e-12)$root
  cases <- list(
    list(label = "M = 0.5, A = 1, P = Q = 1", M = 0.5, A = 1, P = 1, Q = 1, start = 0,
         value = 0, updates = 1, lines = character(0)),
    list(label = "M = 0.2, A = 3, P = 2, Q = 1.5 from 0.5", M = 0.2, A = 3, P = 2, Q = 1.5,
         start = 0.5, near = log(root_above_1), updates = 5, lines = character(0)),
    list(label = "M = 0", M = 0, A = 3, P = 2, Q = 1.5, start = 0.5, near = 0,
         lines = character(0)),
    list(label = "A = 1 with a negative root", M = 0.5, A = 1, P = -2, Q = 1, start = 0,
         value = NA_real_, lines = neg_lambda),
    list(label = "no real root, cycling", M = 0.5, A = 2, P = -1, Q = 1, start = 0),
    list(label = "a negative lambda with a non-integer A", M = 0.5, A = 2.5, P = -5, Q = 1,
         start = 0, value = NaN, lines = max_lines),
    list(label = "M = Inf, no survivors", M = Inf, A = 1, P = 2, Q = 1, start = 0,
         near = log(2)),
    list(label = "M = NA", M = NA_real_, A = 3, P = 2, Q = 1.5, start = 0, lines = max_lines),
    list(label = "A = NaN", M = 0.2, A = NaN, P = 2, Q = 1.5, start = 0, lines = max_lines),
    list(label = "P = Inf", M = 0.2, A = 3, P = Inf, Q = 1.5, start = 0),
    list(label = "start -Inf", M = 0.2, A = 3, P = 2, Q = 1.5, start = -Inf),
    list(label = "start Inf", M = 0.2, A = 3, P = 2, Q = 1.5, start = Inf)
  )
  for (case in cases) {
    res <- rmest_call(case$M, case$A, case$P, case$Q, case$start)
    check_case(res, rmest_replay(case$M, case$A, case$P, case$Q, case$start), case)
  }
  expect_gt(root_above_1, 1)
})

test_that("`rmest` solves every element alone, from the first start value", {
  M <- c(0.2, 0.5, 0.5, 0.3, 0.5)
  A <- c(3, 1, 2.5, 2, 1)
  P <- c(2, -2, -5, 1, 1)
  Q <- c(1.5, 1, 1, 2, 1)
  res <- rmest_call(M, A, P, Q, c(0.5, 9))
  singles <- lapply(seq_along(M), function(i) rmest_call(M[i], A[i], P[i], Q[i], 0.5))
  expect_identical(res$value, vapply(singles, `[[`, 0, "value"))
  expect_identical(res$lines, unlist(lapply(singles, `[[`, "lines")))
  expect_identical(res$lines, c(neg_lambda, max_lines))
  expect_identical(rmest_call(M, A, P, Q, 0.5), res)
  # Only the first length(M) elements of A, P and Q are read.
  expect_identical(rmest_call(M, c(A, 99), c(P, NA), c(Q, -1), 0.5), res)

  empty <- list(value = numeric(0), lines = character(0))
  expect_identical(rmest_call(numeric(0), numeric(0), numeric(0), numeric(0), numeric(0)), empty)
  expect_identical(rmest_call(numeric(0), 3, 2, 1.5, 0.5), empty)
})

test_that("the solvers leave their inputs unchanged", {
  t <- c(5, 1001, NA, 50)
  start <- c(0.2, 3)
  mest_call(t, start)
  expect_identical(t, c(5, 1001, NA, 50))
  expect_identical(start, c(0.2, 3))

  M <- c(0.2, 0.5, NA, 0)
  A <- c(3, 1, 2, 3)
  P <- c(2, -2, 1, 1)
  Q <- c(1.5, 1, 1, 1)
  rm0 <- c(0.5, -1)
  rmest_call(M, A, P, Q, rm0)
  expect_identical(list(M, A, P, Q, rm0),
                   list(c(0.2, 0.5, NA, 0), c(3, 1, 2, 3), c(2, -2, 1, 1), c(1.5, 1, 1, 1),
                        c(0.5, -1)))
})

test_that("the solvers reject arguments they cannot read", {
  cases <- list(
    list(quote(.Call("mest", "5", 0.2, PACKAGE = "Quelbrin")),
         "mest: `targets` must be a numeric (double) vector, not character"),
    list(quote(.Call("mest", 5L, 0.2, PACKAGE = "Quelbrin")),
         "mest: `targets` must be a numeric (double) vector, not integer"),
    list(quote(.Call("mest", 5, NULL, PACKAGE = "Quelbrin")),
         "mest: `start` must be a numeric (double) vector, not NULL"),
    list(quote(.Call("mest", c(5, 1), numeric(0), PACKAGE = "Quelbrin")),
         "mest: `start` must hold at least 1 element"),
    list(quote(.Call("rmest", TRUE, 3, 2, 1.5, 0.5, PACKAGE = "Quelbrin")),
         "rmest: `M` must be a numeric (double) vector, not logical"),
    list(quote(.Call("rmest", 0.2, 3L, 2, 1.5, 0.5, PACKAGE = "Quelbrin")),
         "rmest: `A` must be a numeric (double) vector, not integer"),
    list(quote(.Call("rmest", 0.2, 3, list(2), 1.5, 0.5, PACKAGE = "Quelbrin")),
         "rmest: `P` must be a numeric (double) vector, not list"),
    list(quote(.Call("rmest", 0.2, 3, 2, "1.5", 0.5, PACKAGE = "Quelbrin")),
         "rmest: `Q` must be a numeric (double) vector, not character"),
    list(quote(.Call("rmest", 0.2, 3, 2, 1.5, "0.5", PACKAGE = "Quelbrin")),
         "rmest: `start` must be a numeric (double) vector, not character"),
    list(quote(.Call("rmest", c(0.2, 0.3), 3, c(2, 2), c(1.5, 1.5), 0.5, PACKAGE = "Quelbrin")),
         "rmest: `A` must hold at least as many elements as `M` (2), not 1"),
    list(quote(.Call("rmest", c(0.2, 0.3), c(3, 3), 2, c(1.5, 1.5), 0.5, PACKAGE = "Quelbrin")),
         "rmest: `P` must hold at least as many elements as `M` (2), not 1"),
    list(quote(.Call("rmest", c(0.2, 0.3), c(3, 3), c(2, 2), numeric(0), 0.5,
                     PACKAGE = "Quelbrin")),
         "rmest: `Q` must hold at least as many elements as `M` (2), not 0"),
    list(quote(.Call("rmest", 0.2, 3, 2, 1.5, numeric(0), PACKAGE = "Quelbrin")),
         "rmest: `start` must hold at least 1 element")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("the equation functions are exported under their decorated names", {
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  libs <- system.file("libs", package = "Quelbrin")
  so <- list.files(libs, pattern = "^Quelbrin\\.so$", recursive = TRUE, full.names = TRUE)
  skip_if(length(so) == 0L, "Quelbrin.so not found")
  out <- suppressWarnings(system2(nm, c("-D", "--defined-only", shQuote(so[1])),
                                  stdout = TRUE, stderr = FALSE))
  skip_if(!is.null(attr(out, "status")), "nm -D cannot read the library")
  # The last field of each line is the symbol name; macOS prefixes every
  # name with one more underscore.
  syms <- sub(".* ", "", out)
  if (Sys.info()[["sysname"]] == "Darwin") syms <- sub("^_", "", syms)
  # lfunc(double, double), dlfunc(double, double), func(double, double,
  # double, double), dfunc(double, double, double) in the Itanium C++ ABI.
  expect_true(all(c("_Z5lfuncdd", "_Z6dlfuncdd", "_Z4funcdddd", "_Z5dfuncddd") %in% syms))
  expect_false(any(c("lfunc", "dlfunc", "func", "dfunc") %in% syms))
  expect_true(all(c("mest", "rmest") %in% syms))
})
