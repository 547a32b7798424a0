# PROTECT discipline: with gctorture(TRUE) R collects garbage at every
# allocation, so an object the C++ code allocated and forgot to protect is
# freed and reused under it. A small call of every .Call entry must then give
# exactly what it gives without the torture.

gct_rec <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
gct_ssb <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
gct_catches <- c(60913, 72294, 78353, 91522, 78288, 110417, 114590, 76841, 41965, 50058, 64094)
gct_index <- c(10.4, 11.5, 11.6, 11.1, 11.6, 11.5, 12.0, 13.7, 13.7, 13.6, 12.2)
gct_sp_prior <- c(log(10), 4, log(0.5), 1, log(1e6), 1, 1, 1)

# list(entry, args) for every call.
gct_calls <- function() {
  # Every entry of the declared models, from the table of valid calls: three
  # chains of three draws (several matrices go into the list one by one),
  # and for the adaptive and NUTS entries a warm-up, a few kept draws and
  # the returned state.
  models <- valid_calls(call_controls(3L, 1L, 2L, 3L, adapt = c(3, 4, 2),
                                      nuts = c(3, 4, 2, 4, 0.8, 1)))
  # The NUTS driver on a normal target.
  nst <- function(x) {
    d <- length(x)
    list(x = x, step = 0.3, metric = diag(d), adapt = rep(0, 8), est_mean = rep(0, d),
         est_m2 = matrix(0, d, d))
  }
  others <- list(
    nutsNormal = list(c(1, -2), diag(2), nst(c(0, 0)), c(3, 4, 2, 4, 0.8, 1)),
    mest = list(c(5, 1, 1001, 50), 0.2),
    rmest = list(c(0.2, 0.5), c(3, 1), c(2, 1), c(1.5, 1), 0.5),
    r_bh_ab = list(c(30, 40), 0.7, 1),
    r_funcrk = list(1e-5, 0.5, 1e6, 2, 1, 0.1, gct_sp_prior, gct_catches, 0.5, gct_index),
    r_pdyn = list(0.5, 1e6, 2, 1, gct_catches),
    spBiomass = list(c(0.5, 0.4), c(1e6, 8e5), c(1, 0.7), gct_catches, 2, 1e-3),
    spShapeOfBmsyk = list(c(0.4, 0.5, 0.9)),
    r_qhfunc = list(gct_rec, gct_ssb, c(1, 1, 2, 2, log(10), 1), c(8, 10), 2, 0.5, 0.2),
    r_uform = list(c(0.5, 2), 0, 1)
  )
  c(lapply(models, function(row) list(entry = row$entry, args = unname(row$args))),
    Map(function(entry, args) list(entry = entry, args = args), names(others), others))
}

# The value, console lines and generator state after one seeded call.
gct_run <- function(entry, args, torture) {
  set.seed(42)
  lines <- utils::capture.output({
    if (torture) gctorture(TRUE)
    value <- do.call(.Call, c(entry, args, PACKAGE = "Quelbrin"))
    gctorture(FALSE)
  })
  list(value = value, lines = lines, seed = .Random.seed)
}

test_that("every entry gives the same result under gctorture", {
  on.exit(gctorture(FALSE), add = TRUE)
  calls <- gct_calls()
  for (key in names(calls)) {
    call <- calls[[key]]
    plain <- gct_run(call$entry, call$args, FALSE)
    tortured <- gct_run(call$entry, call$args, TRUE)
    expect_identical(tortured, plain, info = key)
  }
})
