# The model declarations and their registry: every declaration holds what
# the generic code reads, names entries that are registered, and maps draws
# to the user's columns and units exactly.

model_def <- Quelbrin:::model_def

contract <- c("name", "kind", "order", "title", "prior", "prior_rules", "check_prior", "init",
              "init_rules", "check_init", "scale", "args", "prior_internal", "init_internal",
              "init_user", "propvar_names", "propvar_scale", "propvar_guess",
              "metropolis_cols", "last_state", "columns", "run", "entry_name", "block",
              "adapt_start", "adapt", "adapt_lp", "describe")

test_that("`model_def()` finds every declared model, and each holds the whole contract", {
  # Every declare_<name>() of the namespace is found, once, in the order
  # its declaration gives it.
  ns <- asNamespace("Quelbrin")
  declared <- sub("^declare_", "", ls(ns, pattern = "^declare_[a-z0-9]+$"))
  for (kind in c("sr", "sp")) {
    of_kind <- Filter(function(m) identical(model_def(m)$kind, kind), declared)
    order_of <- vapply(of_kind, function(m) model_def(m)$order, 1)
    expect_identical(Quelbrin:::model_names(kind), unname(of_kind[order(order_of)]), info = kind)
  }
  expect_true(all(c("bevholt", "ricker", "segreg", "qhstk") %in% Quelbrin:::model_names("sr")))
  expect_identical(Quelbrin:::model_names("sp"), "sp")
  registered <- names(getDLLRegisteredRoutines("Quelbrin")$.Call)
  for (name in c(Quelbrin:::model_names("sr"), "sp")) {
    def <- model_def(name)
    expect_identical(def$name, name)
    expect_true(all(contract %in% names(def)),
                info = paste(name, "lacks", paste(setdiff(contract, names(def)), collapse = ", ")))
    if (def$kind == "sr") expect_true(is.function(def$log_curve), info = name)
    entries <- vapply(c("adaptive", "exact", "classic"), def$entry_name, "")
    expect_true(all(c(entries, paste0(entries[["adaptive"]], "Lp")) %in% registered),
                info = name)
    # Every default hyperparameter has a rule, and the defaults obey it.
    data <- if (def$kind == "sr") {
      list(rec = sim_bevholt$rec, ssb = sim_bevholt$ssb, spr0 = 0.02)
    } else {
      list(catch = sim_production$catch, index = sim_production$index[6:40], p = 2, dep0 = NA,
           cfrac = 0)
    }
    prior <- def$prior(data)
    expect_true(all(names(prior) %in% names(def$prior_rules)), info = name)
    expect_silent(Quelbrin:::check_named(prior, def$prior_rules[names(prior)], "f", "prior"))
  }
  expect_error(model_def("gompertz"), "no model declaration for \"gompertz\"")
})

test_that("the declarations built with the package are those their factories build", {
  # model_def() serves the declaration the package was built with; it must
  # hold what declare_<name>() and its prior table give in this session.
  ns <- asNamespace("Quelbrin")
  declared <- sub("^declare_", "", ls(ns, pattern = "^declare_[a-z0-9_]+$"))
  expect_true(all(c("bevholt", "bevholt_ab", "ricker", "segreg", "qhstk", "sp") %in% declared))
  rest <- Quelbrin:::declaration_rest
  for (name in declared) {
    # Stored in two parts: what an adaptive fit runs, and the rest with the
    # order of the whole.
    core <- get0(paste0(".declared_", name), envir = ns, inherits = FALSE)
    expect_false(is.null(core), info = name)
    expect_false(any(names(core) %in% rest), info = name)
    # What a fit runs: the core, or the whole once model_def() has built it.
    expect_true(all(names(core) %in% names(Quelbrin:::model_core(name))), info = name)
    apart <- get0(paste0(".declared_", name, "_rest"), envir = ns, inherits = FALSE)
    expect_true(all(names(apart$elements) %in% rest), info = name)
    built <- c(core, apart$elements)[apart$order]
    fresh <- Quelbrin:::build_model_def(name)
    expect_identical(names(built), names(fresh), info = name)
    for (el in names(fresh)) {
      if (is.function(fresh[[el]])) {
        expect_identical(formals(built[[el]]), formals(fresh[[el]]), info = paste(name, el))
        expect_identical(body(built[[el]]), body(fresh[[el]]), info = paste(name, el))
      } else if (!is.list(fresh[[el]]) || !any(vapply(fresh[[el]], is.function, TRUE))) {
        expect_identical(built[[el]], fresh[[el]], info = paste(name, el))
      }
    }
    expect_identical(model_def(name), built, info = name)
    # The default prior comes out in the table's order from either.
    if (name %in% Quelbrin:::model_names("sr")) {
      data <- list(rec = sim_bevholt$rec, ssb = sim_bevholt$ssb, spr0 = 0.02)
      expect_identical(built$prior(data), fresh$prior(data), info = name)
    }
  }
})

test_that("the default priors and starts are the same with or without the medians a fit found", {
  # fit_sr() hands the medians it checked to the declarations (data$medians);
  # the defaults must equal those computed from the series themselves.
  rec <- sim_ricker$rec
  ssb <- sim_ricker$ssb
  for (name in c("bevholt", "bevholt_ab", "ricker", "segreg", "qhstk")) {
    def <- model_def(name)
    plain <- list(rec = rec, ssb = ssb, spr0 = 0.02)
    given <- c(plain, list(medians = c(rec = median(rec), ssb = median(ssb))))
    expect_identical(def$prior(given), def$prior(plain), info = name)
    expect_identical(def$init(given, def$prior(plain)), def$init(plain, def$prior(plain)),
                     info = name)
    expect_identical(def$scale(given), c(rec = median(rec), ssb = median(ssb)), info = name)
    expect_identical(def$scale(plain), def$scale(given), info = name)
  }
})

test_that("the block transformations of the adaptive family invert each other", {
  lower <- c(0, 0.2, 0, -3)
  upper <- c(Inf, 1, 1, 5)
  x <- c(2.5e6, 0.93, 1e-4, 4.999)
  theta <- Quelbrin:::to_unconstrained(x, lower, upper)
  expect_equal(theta, c(log(2.5e6), qlogis((0.93 - 0.2) / 0.8), qlogis(1e-4), qlogis(7.999 / 8)))
  expect_equal(Quelbrin:::from_unconstrained(theta, lower, upper), x)
  expect_identical(Quelbrin:::inside(1, 0, 1), 0.999)
  expect_identical(Quelbrin:::inside(-2, -2, 2), -1.996)
})

# A matrix of distinct values whose every column shows where it went.
test_that("`draws_to_user()` permutes, scales, drops and names the columns", {
  d <- matrix(as.double(1:20), 4, 5)
  cases <- list(
    list(take = 1:5, scale = c(2, 1, 1, 1, 10)),
    list(take = c(1L, 3L, 2L, 4L, 5L), scale = c(1, 1, 3, 1, 1)),
    list(take = c(5L, 1L, 2L, 3L, 4L), scale = rep(1, 5)),
    list(take = c(2L, 1L, 4L, 5L, 3L), scale = 1:5),
    list(take = c(1L, 2L, 4L), scale = c(1, 2, 0.5))
  )
  for (cs in cases) {
    box <- new.env()
    box$d <- d
    nm <- letters[seq_along(cs$take)]
    got <- Quelbrin:::draws_to_user(box, Quelbrin:::column_map(cs$take, cs$scale, nm))
    want <- sweep(d[, cs$take, drop = FALSE], 2L, cs$scale, "*")
    dimnames(want) <- list(NULL, nm)
    expect_identical(got, want, info = paste(cs$take, collapse = " "))
    # The box lets go of the matrix, so that the mapping can work on it in place.
    expect_null(box$d)
  }
})

test_that("`fit_sr()` errors name the model's own constants and checks", {
  # Without spr0 the Beverton-Holt curve takes its (a, b) form and its priors.
  expect_error(fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt,
                      prior = c(S0_meanlog = 1)),
               "fit_sr: `prior` has unknown name S0_meanlog; the names are a_meanlog, a_varlog")
  expect_warning(fit_sr(rec, ssb, model = "segreg", data = sim_segreg, spr0 = 1, niter = 20),
                 "fit_sr: `spr0` is used only by model = \"bevholt\"; ignored")
  expect_error(fit_sr(rec, ssb, model = "ricker", data = sim_ricker,
                      init = c(beta = 1), prior = c(beta_max = 1e-3)),
               "fit_sr: `init\\[\"beta\"\\]` must lie inside the prior's")
  expect_error(fit_sr(rec, ssb, model = "gompertz", data = sim_ricker),
               paste0("fit_sr: `model` must be one of ",
                      paste0("\"", Quelbrin:::model_names("sr"), "\"", collapse = ", ")),
               fixed = TRUE)
})

test_that("every declared curve has its formula written out in R for the tests", {
  # The predict, residuals, loo and reference-point tests check the compiled
  # curve against this independent formula; a curve without one would stop
  # them with "attempt to apply non-function".
  for (model in Quelbrin:::model_names("sr")) {
    expect_true(is.function(sr_curve_r[[model]]),
                info = sprintf(paste0("the curve \"%s\" needs its R formula, sr_curve_r[[\"%s\"]], ",
                                      "in tests/testthat/helper-model-%s.R"), model, model, model))
  }
})
