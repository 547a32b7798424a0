# fit_many(): the same result under every plan, failures kept to their own
# rows, per-stock and per-model arguments, the summary table against the
# kept fits, and keep = "summary".

many_stocks <- function(...) {
  parts <- list(...)
  do.call(rbind, lapply(names(parts), function(s) data.frame(stock = s, parts[[s]])))
}

truth_of <- function(name) attr(get(name, envir = asNamespace("Quelbrin")), "truth")

test_that("`fit_many()` gives the same result under sequential and multisession plans", {
  # Two stocks with the same series, so that their fits differ only by
  # their streams.
  stocks <- many_stocks(herring = sim_ricker, cod = sim_bevholt, sprat = sim_ricker)
  run <- function(...) {
    set.seed(5)
    res <- suppressWarnings(fit_many(stocks, c("bevholt", "ricker"), niter = 300, burnin = 100,
                                     spr0 = c(herring = 1e-5, cod = 0.02, sprat = 1e-5), ...))
    # The recorded call differs with the chunking, nothing else may.
    res$call <- NULL
    list(res = res, seed = .Random.seed)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  want <- run()
  future::plan(future::multisession, workers = 2)
  expect_identical(run(), want)
  # Neither the chunks nor timing them changes a fit.
  expect_identical(run(chunk_size = 4), want)
  expect_identical(run(chunk_seconds = 0.01), want)
  # Nor running each fit's chains as futures of the plan's next level.
  future::plan(list(future::sequential, future::tweak(future::multisession, workers = 2)))
  expect_identical(run(nested = TRUE), want)
  expect_identical(run(), want)
  # Each fit has a stream of its own.
  d <- want$res$fits
  expect_false(identical(d$herring$ricker$draws, d$sprat$ricker$draws))
  expect_false(identical(d$herring$bevholt$draws, d$sprat$bevholt$draws))
})

test_that("`fit_many()` keeps a failed stock to its own row and fits the others as alone", {
  bad <- list(
    list(stock = "negative", data = transform(sim_ricker, rec = replace(rec, 3, -1)),
         error = "fit_sr: `rec` must be positive; element 3 is -1"),
    list(stock = "missing", data = transform(sim_ricker, ssb = replace(ssb, 7, NA)),
         error = paste("fit_sr: `ssb` must not contain missing values; element 7 missing",
                       "(remove those observations before fitting)")),
    list(stock = "twice", data = transform(sim_ricker, year = replace(year, 2, year[1])),
         error = "fit_many: the stock has year 1991 more than once"),
    list(stock = "short", data = sim_ricker[1:2, ],
         error = "fit_sr: `rec` must hold at least 3 values, not 2")
  )
  good <- many_stocks(herring = sim_ricker, plaice = sim_segreg)
  all <- rbind(good, do.call(rbind, lapply(bad, function(b) data.frame(stock = b$stock, b$data))))
  models <- c("ricker", "segreg")
  set.seed(8)
  expect_warning(res <- fit_many(all, models, niter = 2000), "8 failed")
  set.seed(8)
  alone <- suppressWarnings(fit_many(good, models, niter = 2000))

  sm <- res$summary
  for (b in bad) {
    rows <- sm[sm$stock == b$stock, ]
    expect_identical(nrow(rows), 2L, info = b$stock)
    expect_identical(rows$status, c("failed", "failed"), info = b$stock)
    expect_identical(rows$verdict, rep(b$error, 2L), info = b$stock)
    expect_true(all(is.na(rows$parameter) & is.na(rows$median)), info = b$stock)
    expect_null(res$fits[[b$stock]]$ricker)
  }
  # The good stocks come first, so their fits draw from the same streams as
  # when they are fitted alone.
  kept <- sm[sm$stock %in% c("herring", "plaice"), ]
  rownames(kept) <- NULL
  expect_identical(kept, alone$summary)
  expect_identical(res$fits$herring, alone$fits$herring)
  # And they recover the simulated curves.
  for (case in list(c("herring", "ricker", "sim_ricker"), c("plaice", "segreg", "sim_segreg"))) {
    rows <- sm[sm$stock == case[1] & sm$model == case[2], ]
    truth <- truth_of(case[3])
    for (par in names(truth)) {
      r <- rows[rows$parameter == par, ]
      expect_true(r$q2.5 <= truth[[par]] && truth[[par]] <= r$q97.5,
                  info = sprintf("%s %s: %g outside [%g, %g]", case[1], par, truth[[par]],
                                 r$q2.5, r$q97.5))
    }
  }
  expect_output(print(res), "failed: 8")
  expect_output(print(res), "negative, ricker: fit_sr: `rec` must be positive", fixed = TRUE)
})

test_that("`fit_many()` summary rows agree with the kept fits", {
  stocks <- many_stocks(a = sim_qhstk, b = sim_bevholt)
  set.seed(3)
  res <- suppressWarnings(fit_many(stocks, c("qhstk", "bevholt"), spr0 = 0.02, niter = 500,
                                   burnin = 200))
  for (s in c("a", "b")) {
    for (m in c("qhstk", "bevholt")) {
      fit <- res$fits[[s]][[m]]
      rows <- res$summary[res$summary$stock == s & res$summary$model == m, ]
      # `h` is named apart: the steepness of one, the half-width of the other.
      named <- colnames(fit$draws[[1]])
      named[named == "h"] <- c(qhstk = "h_halfwidth", bevholt = "h_steepness")[[m]]
      expect_identical(rows$parameter, named)
      pooled <- do.call(rbind, fit$draws)
      for (i in seq_len(nrow(rows))) {
        p <- colnames(fit$draws[[1]])[i]
        x <- pooled[, p]
        chains <- vapply(fit$draws, function(d) d[, p], numeric(nrow(fit$draws[[1]])))
        expect_equal(c(rows$q2.5[i], rows$median[i], rows$q97.5[i]),
                     unname(stats::quantile(x, c(0.025, 0.5, 0.975))), info = paste(s, m, p))
        expect_equal(rows$rhat[i], posterior::rhat(chains), info = paste(s, m, p))
        expect_equal(rows$ess_bulk[i], posterior::ess_bulk(chains), info = paste(s, m, p))
        expect_equal(rows$ess_tail[i], posterior::ess_tail(chains), info = paste(s, m, p))
      }
      ctl <- fit$control
      ok <- all(rows$rhat < ctl$rhat & rows$ess_bulk >= ctl$ess & rows$ess_tail >= ctl$ess)
      expect_identical(unique(rows$status), if (ok) "converged" else "not converged",
                       info = paste(s, m))
      expect_identical(unique(rows$verdict), fit$convergence$verdict, info = paste(s, m))
    }
  }
})

test_that("`fit_many()` rows of a long fit show the figures its verdict judged", {
  # 2000 draws per chain are judged on one in 2, and the rows agree with
  # the status beside them.
  set.seed(5)
  res <- fit_many(many_stocks(a = sim_segreg), "segreg", niter = 2000, burnin = 200)
  fit <- res$fits$a$segreg
  rows <- res$summary
  judged <- seq(1, 2000, by = 2)
  expect_match(unique(rows$verdict), "\\(judged on one draw in 2\\)$")
  for (i in seq_len(nrow(rows))) {
    p <- rows$parameter[i]
    x <- vapply(fit$draws, function(d) d[judged, p], numeric(length(judged)))
    expect_equal(c(rows$rhat[i], rows$ess_bulk[i], rows$ess_tail[i]),
                 c(posterior::rhat(x), posterior::ess_bulk(x), posterior::ess_tail(x)),
                 info = p)
  }
  ok <- all(rows$rhat < 1.01 & rows$ess_bulk >= 1000 & rows$ess_tail >= 1000)
  expect_identical(unique(rows$status), if (ok) "converged" else "not converged")
})

test_that("`fit_many()` takes per-stock and per-model values and routes each argument", {
  stocks <- many_stocks(a = sim_bevholt, b = sim_bevholt)
  set.seed(4)
  res <- suppressWarnings(fit_many(
    stocks, c("bevholt", "ricker"), burnin = 100,
    spr0 = c(b = 0.03, a = 0.02),
    prior = list(bevholt = c(h_shape1 = 2)),
    nchains = c(a = 2, b = 3),
    control = list(a = adapt_control(max_draws = 60, first = 50),
                   b = adapt_control(ess = 100, first = 200))))
  f <- res$fits
  expect_identical(c(f$a$bevholt$spr0, f$b$bevholt$spr0), c(0.02, 0.03))
  expect_null(f$a$ricker$spr0)
  expect_identical(f$a$bevholt$prior[["h_shape1"]], 2)
  expect_identical(f$a$ricker$prior, fit_sr(rec, ssb, "ricker", sim_bevholt, niter = 10,
                                            burnin = 10)$prior)
  expect_identical(lengths(list(f$a$bevholt$draws, f$b$bevholt$draws, f$b$ricker$draws)),
                   c(2L, 3L, 3L))
  # Stock a's budget of 60 draws per chain ends its fits with a warning,
  # which is kept with its rows; stock b has none.
  sm <- res$summary
  expect_true(all(grepl("budget of 60 draws per chain", sm$warnings[sm$stock == "a"])))
  expect_true(all(sm$status[sm$stock == "a"] == "not converged"))
  expect_true(all(is.na(sm$warnings[sm$stock == "b"])))
  # The recorded call stands on its own: update() refits from here.
  refit <- update(f$b$bevholt, prior = c(h_shape1 = 3), niter = 100)
  expect_identical(refit$spr0, 0.03)
  expect_identical(refit$prior[["h_shape1"]], 3)
  expect_identical(refit$data, f$b$bevholt$data)
})

test_that("`fit_many()` gives a clear error for each bad argument", {
  stocks <- many_stocks(a = sim_bevholt, b = sim_ricker)
  cases <- list(
    list(quote(fit_many(stocks, "bevholt", spr0 = c(a = 0.02))),
         "fit_many: `spr0` is given per stock but has no value for stock \"b\""),
    list(quote(fit_many(stocks, "bevholt", spr0 = c(a = 0.02, b = 0.03, c = 1))),
         "fit_many: `spr0` is given per stock, so its names must be the stocks, each once; not \"c\""),
    list(quote(fit_many(stocks, "ricker", prior = list(sp = c(r_meanlog = 0)))),
         "fit_many: `prior` gives values for models that are not fitted: \"sp\""),
    list(quote(fit_many(stocks, "ricker", rec = 1)),
         "fit_many: `rec` is set by fit_many() from `data` and `columns`"),
    list(quote(fit_many(stocks, "ricker", niterations = 10)),
         "fit_many: `niterations` is not an argument of fit_sr()"),
    list(quote(fit_many(stocks, "ricker", p = 2)), "fit_many: `p` is not an argument of fit_sr()"),
    list(quote(fit_many(stocks, "ricker", "stock", 10)),
         "fit_many: `...` must hold named arguments of fit_sr() or fit_sp()"),
    list(quote(fit_many(stocks, c("ricker", "bh"))),
         paste0("fit_many: `models` must hold one or more of ",
                paste0("\"", c(Quelbrin:::model_names("sr"), Quelbrin:::model_names("sp")), "\"",
                       collapse = ", "))),
    list(quote(fit_many(stocks, c("ricker", "ricker"))), "fit_many: `models` names \"ricker\" twice"),
    list(quote(fit_many(stocks)), "fit_many: `models` is required"),
    list(quote(fit_many(as.list(stocks), "ricker")), "fit_many: `data` must be a data frame, not a list"),
    list(quote(fit_many(stocks[0, ], "ricker")), "fit_many: `data` has no rows"),
    list(quote(fit_many(stocks, "ricker", stock = "area")),
         "fit_many: `stock` must name a column of `data`, not \"area\""),
    list(quote(fit_many(transform(stocks, stock = replace(stock, 4, NA)), "ricker")),
         "fit_many: `stock` column `stock` must not contain missing values; element 4 missing"),
    list(quote(fit_many(stocks, "sp")),
         "fit_many: `data` has no column \"catch\" for `catch` (name it with `columns = c(catch = ...)`)"),
    list(quote(fit_many(stocks, "ricker", columns = c(rec = "R"))),
         "fit_many: `data` has no column \"R\" for `rec`"),
    list(quote(fit_many(stocks, "ricker", columns = c(recruits = "rec"))),
         "fit_many: `columns` must be a character vector named by any of rec, ssb, catch, index, year"),
    list(quote(fit_many(transform(stocks, rec = as.character(rec)), "ricker")),
         "fit_many: `data` column \"rec\" (`rec`) must be numeric, not a character vector"),
    list(quote(fit_many(stocks, "ricker", keep = "all")),
         "fit_many: `keep` must be one of \"fits\", \"summary\", not \"all\""),
    list(quote(fit_many(stocks, "ricker", chunk_size = 0)),
         "fit_many: `chunk_size` must be a whole number >= 1, not 0"),
    list(quote(fit_many(stocks, "ricker", chunk_seconds = -1)),
         "fit_many: `chunk_seconds` must be"),
    list(quote(fit_many(stocks, "ricker", retries = -1)),
         "fit_many: `retries` must be a whole number >= 0, not -1"),
    list(quote(fit_many(stocks, "ricker", nested = NA)), "fit_many: `nested` must be"),
    list(quote(fit_many(stocks, "ricker", checkpoint = c("a", "b"))),
         "fit_many: `checkpoint` must be the path of a directory, not"),
    list(quote(fit_many(stocks, "ricker", checkpoint = file.path(R.home(), "COPYING"))),
         "fit_many: `checkpoint` must be a directory, but")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
  warned <- capture_warnings(fit_many(stocks[stocks$stock == "b", ], "ricker", spr0 = 0.02,
                                      niter = 50, burnin = 0))
  expect_identical(warned[1], "fit_many: `spr0` is used only by model = \"bevholt\"; ignored")
})

test_that("`fit_many()` reads renamed columns, orders each stock by year, and keep = \"summary\" drops the fits", {
  set.seed(11)
  shuffled <- sim_production[sample(nrow(sim_production)), ]
  renamed <- data.frame(area = "west", yr = shuffled$year, C = shuffled$catch,
                        cpue = shuffled$index)
  plain <- many_stocks(west = sim_production)
  set.seed(6)
  want <- suppressWarnings(fit_many(plain, "sp", niter = 300, burnin = 200))
  set.seed(6)
  got <- suppressWarnings(fit_many(renamed, "sp", stock = "area", niter = 300, burnin = 200,
                                   columns = c(catch = "C", index = "cpue", year = "yr")))
  expect_identical(got$summary, want$summary)
  expect_equal(got$fits$west$sp$data, sim_production, ignore_attr = TRUE)
  expect_identical(got$fits$west$sp$draws, want$fits$west$sp$draws)

  set.seed(6)
  small <- suppressWarnings(fit_many(plain, "sp", niter = 300, burnin = 200, keep = "summary"))
  expect_null(small$fits)
  expect_false("fits" %in% names(small))
  expect_identical(small$summary, want$summary)
  expect_output(print(small), "summary only")
})

# Chunks as the backends see them: a chunk whose worker dies, a run that
# ends half way and is resumed from its checkpoint, progress from worker
# processes, and an interrupt under a multisession plan.

test_that("chunks sized by time last about `chunk_seconds` and keep the workers busy", {
  # n fits of `cost` seconds each over `workers`; the expected fits per chunk.
  cases <- list(
    # A minute a chunk: 1000 fits of 0.06 s, fewer chunks than workers.
    list(n = 1e5, workers = 100, cost = 0.06, seconds = 60, size = 1000L),
    # Too few minutes of work for 100 workers: chunks shrink to 10 s.
    list(n = 1997, workers = 100, cost = 0.06, seconds = 60, size = 166L),
    # Four workers: one chunk each, 30 s, rather than two of 60 s.
    list(n = 1997, workers = 4, cost = 0.06, seconds = 60, size = 500L),
    # No bound on the workers: by time alone.
    list(n = 1997, workers = Inf, cost = 0.06, seconds = 60, size = 1000L),
    # Fits longer than a chunk: one a chunk.
    list(n = 10, workers = 2, cost = 90, seconds = 60, size = 1L)
  )
  for (cs in cases) {
    expect_identical(Quelbrin:::chunk_by_time(cs$n, cs$workers, cs$cost, cs$seconds), cs$size,
                     info = paste(names(cs), unlist(cs), collapse = " "))
  }
})

# These spawn worker and child processes, which the sanitizer runs leave out.
light <- identical(Sys.getenv("QUELBRIN_SANITIZER_RUN"), "true")

# Fits of eight stocks, two per chunk, so that chunk k holds tasks 2k-1, 2k.
lost_stocks <- function() {
  many_stocks(a = sim_ricker, b = sim_segreg, c = sim_ricker, d = sim_segreg,
              e = sim_ricker, f = sim_segreg, g = sim_ricker, h = sim_segreg)
}
run_lost <- function(..., chunk_size = 2) {
  set.seed(21)
  res <- suppressWarnings(fit_many(lost_stocks(), "ricker", niter = 400, burnin = 100,
                                   chunk_size = chunk_size, ...))
  res$call <- NULL
  res
}

# A hook that ends the process running the chunk that starts with task
# `first`, the first time only (a flag file marks it), as a node failure or
# a cancelled job would.
# The values are written into the function, which needs no environment of
# its own where it runs.
kill_hook <- function(first, flag) {
  hook <- eval(bquote(function(index) {
    if (index[1] == .(first) && !file.exists(.(flag))) {
      file.create(.(flag))
      tools::pskill(Sys.getpid(), tools::SIGKILL)
      Sys.sleep(10)
    }
  }))
  environment(hook) <- baseenv()
  hook
}

test_that("`fit_many()` keeps the other chunks when a worker dies, and a retry gives the same fits", {
  skip_on_cran()
  skip_if(light)
  skip_on_os("windows")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  want <- run_lost()

  future::plan(future::multisession, workers = 2)
  flag <- tempfile()
  op <- options(Quelbrin.many_hook = kill_hook(5L, flag))
  on.exit(options(op), add = TRUE)
  got <- run_lost(retries = 0)
  expect_true(file.exists(flag))
  sm <- got$summary
  # Exactly the third chunk's stocks are lost, each with one row that
  # carries the backend's message; every other fit is kept as it was.
  lost <- unique(sm$stock[sm$status == "lost"])
  expect_identical(lost, c("e", "f"))
  rows <- sm[sm$stock %in% lost, ]
  expect_identical(nrow(rows), 2L)
  expect_true(all(is.na(rows$parameter) & is.na(rows$median)))
  expect_true(all(nzchar(rows$verdict)))
  kept <- sm[!sm$stock %in% lost, ]
  rownames(kept) <- NULL
  wanted <- want$summary[!want$summary$stock %in% lost, ]
  rownames(wanted) <- NULL
  expect_identical(kept, wanted)
  expect_null(got$fits$e$ricker)
  expect_identical(got$fits$g, want$fits$g)
  expect_warning(Quelbrin:::warn_problems(got, "fit_many"), "2 were lost with their chunk")
  expect_output(print(got), "lost: 2")

  # The plan is usable afterwards, and with a retry the dead worker's chunk
  # is sent again and gives the fits of a run where nothing went wrong.
  unlink(flag)
  expect_identical(run_lost(retries = 1), want)
  expect_true(file.exists(flag))
  expect_identical(run_lost(), want)
})

test_that("`fit_many()` resumes a killed run from its checkpoint and refuses another run's", {
  skip_on_cran()
  skip_if(light)
  skip_if_not_installed("callr")
  skip_on_os("windows")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  want <- run_lost()
  dir <- tempfile("checkpoint-")
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)

  # A child R session is killed as its fourth chunk starts.
  lib <- dirname(system.file(package = "Quelbrin"))
  child <- function(lib, dir, hook, stocks) {
    .libPaths(c(lib, .libPaths()))
    library(Quelbrin)
    options(Quelbrin.many_hook = hook)
    set.seed(21)
    suppressWarnings(fit_many(stocks, "ricker", niter = 400, burnin = 100, chunk_size = 2,
                              checkpoint = dir))
    "finished"
  }
  res <- tryCatch(callr::r(child, list(lib, dir, kill_hook(7L, tempfile()), lost_stocks())),
                  error = function(e) e)
  expect_s3_class(res, "error")
  expect_setequal(list.files(dir), c("run.rds", sprintf("fits-%07d-%07d.rds", c(1, 3, 5), 2)))

  # The resumed run fits only the last chunk, and its result is that of an
  # uninterrupted run.
  seen <- new.env()
  seen$index <- integer()
  op <- options(Quelbrin.many_hook = function(index) seen$index <- c(seen$index, index))
  on.exit(options(op), add = TRUE)
  got <- run_lost(checkpoint = dir)
  expect_identical(seen$index, 7:8)
  expect_identical(got, want)
  # Once complete, the checkpoint gives the whole result without a fit.
  seen$index <- integer()
  expect_identical(run_lost(checkpoint = dir), want)
  expect_identical(seen$index, integer())

  # Fits of another run are never mixed in: other arguments, another seed.
  expect_error(suppressWarnings(fit_many(lost_stocks(), "ricker", niter = 300, burnin = 100,
                                         checkpoint = dir)),
               "fit_many: `checkpoint` directory .* holds fits of a run with other data or arguments")
  set.seed(22)
  expect_error(fit_many(lost_stocks(), "ricker", niter = 400, burnin = 100, checkpoint = dir),
               "holds fits of a run from another seed; call set.seed()")
})

test_that("`fit_many()` progress reaches the calling session chunk by chunk under worker processes", {
  skip_on_cran()
  skip_if(light)
  old <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old), add = TRUE)
  op <- options(progressr.enable = TRUE)
  on.exit(options(op), add = TRUE)
  # A handler of progressr's own kind counts what this session receives.
  counted <- new.env()
  counted$amount <- numeric()
  counted$message <- character()
  counter <- progressr::make_progression_handler("counter", reporter = list(
    update = function(config, state, progression, ...) {
      counted$amount <- c(counted$amount, progression$amount)
      counted$message <- c(counted$message, progression$message)
    }))
  progressr::with_progress(run_lost(chunk_size = 3), handlers = counter)
  # Eight fits in chunks of 3, 3 and 2: one update per chunk, and the fits
  # they count add up to all of them.
  updates <- counted$amount > 0
  expect_identical(sort(counted$amount[updates]), c(2, 3, 3))
  expect_true("8 of 8 fits" %in% counted$message)
})

# A child R session under plan(multisession, workers = 2) gets SIGINT while
# its workers run the chains of a long fit, then while they run the chunks
# of fit_many(). Each time the next seeded call must give what the same call
# gave before the interrupt.
test_that("an interrupt under a multisession plan leaves the session and its workers usable", {
  skip_on_cran()
  skip_if(light)
  skip_if_not_installed("callr")
  skip_on_os("windows")
  child <- function(lib, stocks) {
    .libPaths(c(lib, .libPaths()))
    library(Quelbrin)
    future::plan(future::multisession, workers = 2)
    small_fit <- function() {
      set.seed(5)
      fit_sr(rec, ssb, model = "ricker", data = sim_ricker, niter = 300, burnin = 100)
    }
    small_many <- function() {
      set.seed(6)
      fit_many(stocks, "ricker", niter = 300, burnin = 100, chunk_size = 1, keep = "summary")
    }
    out <- list(fit = small_fit(), many = small_many())
    long <- list(
      # Runs far longer than the interrupt takes to come, within the budgets
      # of draws kept and of iterations.
      fit = function() fit_sr(rec, ssb, model = "segreg", data = sim_segreg, niter = 1e8,
                              burnin = 10, control = adapt_control(max_iterations = 1e9)),
      many = function() fit_many(stocks, "segreg", niter = 2e7, burnin = 10, chunk_size = 1,
                                 keep = "summary",
                                 control = adapt_control(max_iterations = 1e9)))
    for (what in names(long)) {
      cat("ready\n")
      out[[paste0(what, "_caught")]] <- tryCatch({
        long[[what]]()
        "finished"
      }, interrupt = function(e) "interrupted")
      out[[paste0(what, "_again")]] <- list(fit = small_fit(), many = small_many())
    }
    out
  }
  lib <- dirname(system.file(package = "Quelbrin"))
  stocks <- many_stocks(a = sim_ricker, b = sim_segreg, c = sim_ricker)
  p <- callr::r_bg(child, list(lib = lib, stocks = stocks), stdout = "|", stderr = "|")
  on.exit(p$kill_tree(), add = TRUE)
  for (k in 1:2) {
    wait_ready(p, 120)
    Sys.sleep(1.5)
    p$interrupt()
  }
  p$wait(120000)
  res <- p$get_result()
  expect_identical(res$fit_caught, "interrupted")
  expect_identical(res$many_caught, "interrupted")
  for (again in c("fit_again", "many_again")) {
    res[[again]]$many$call <- NULL
    want <- list(fit = res$fit, many = res$many)
    want$many$call <- NULL
    expect_identical(res[[again]], want, info = again)
  }
})
