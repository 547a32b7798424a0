# The model declarations: every registered one holds what the generic code
# reads, and one that lacks a piece is reported by the piece it lacks.

registered_models <- function() {
  c(Quelbrin:::model_names("sr"), Quelbrin:::model_names("sp"),
    Quelbrin:::model_names("spstate"))
}

test_that("every registered declaration is complete and names its example data", {
  for (name in registered_models()) {
    def <- Quelbrin:::model_def(name)
    gaps <- Quelbrin:::declaration_gaps(def)
    expect(length(gaps) == 0L,
           sprintf("the declaration of \"%s\" lacks: %s", name, paste(gaps, collapse = "; ")))
    if (def$kind %in% c("sr", "sp")) {
      data <- get(def$example_data, envir = asNamespace("Quelbrin"))
      expect_s3_class(data, "data.frame")
    }
  }
})

test_that("an incomplete declaration is reported by the pieces it lacks", {
  cases <- list(
    list(model = "ricker", drop = "adapt_lp", set = list(),
         gaps = "adapt_lp (the adaptive family's log density)"),
    list(model = "ricker", drop = c("log_curve", "example_data"), set = list(),
         gaps = c("example_data (the name of the model's simulated data set)",
                  "log_curve (the log curve for every draw)")),
    list(model = "segreg", drop = character(), set = list(example_data = "sim_not_shipped"),
         gaps = "the data set sim_not_shipped (data/sim_not_shipped.rda)"),
    list(model = "qhstk", drop = "label", set = list(),
         gaps = "label (the curve's name in prose, for the help pages)"),
    list(model = "sp", drop = "run", set = list(),
         gaps = "run (the call of the classic and exact entries)"),
    list(model = "spstate", drop = "describe", set = list(),
         gaps = "describe (the data line printed with a fit)"),
    list(model = "segreg", drop = "prior_table", set = list(),
         gaps = paste("prior_table (the prior table: name, family, rule and meaning of each",
                      "hyperparameter)")),
    list(model = "qhstk", drop = character(),
         set = list(prior_table = Quelbrin:::model_def("qhstk")$prior_table[-4L, ]),
         gaps = paste0("prior_table (incomplete: the beta prior of \"h\" needs one row for ",
                       "each of shape1, shape2)")),
    list(model = "sp", drop = character(),
         set = list(prior_table = transform(Quelbrin:::model_def("sp")$prior_table,
                                            family = replace(family, 1:2, "loglogistic"),
                                            meaning = replace(meaning, 3, ""))),
         gaps = c("prior_table (incomplete: the meaning of row 3)",
                  "prior_table (incomplete: a known prior family for \"loglogistic\")")),
    list(model = "ricker", drop = character(),
         set = list(prior_table = Quelbrin:::model_def("ricker")$prior_table[, -9L]),
         gaps = "prior_table (incomplete: the column meaning)")
  )
  for (case in cases) {
    def <- Quelbrin:::model_def(case$model)
    def[case$drop] <- NULL
    def[names(case$set)] <- case$set
    expect_identical(Quelbrin:::declaration_gaps(def), case$gaps, info = case$model)
  }
  # The adaptive family runs a curve declared with linear_adaptive through
  # its linear-part entries, so it needs no entries of its own there.
  ab <- Quelbrin:::model_def("bevholt_ab")
  ab$example_data <- "sim_bevholt"
  expect_identical(Quelbrin:::declaration_gaps(ab), character())
})

# The table of valid calls (helper-calls.R), which the fuzz, gctorture,
# valgrind, exact and adaptive tables read, is built from the declarations:
# it must hold a row for every entry each declaration names, its pinned rows
# must be the calls the golden fixtures were made with, and a declaration it
# cannot be built from must be named with what it lacks.
test_that("the table of valid calls has a row for every entry each declaration names", {
  rows <- valid_calls()
  entries <- vapply(rows, `[[`, "", "entry")
  model_def <- Quelbrin:::model_def
  models <- c(Quelbrin:::model_names("sr"), Quelbrin:::model_names("sp"))
  models <- c(models, unlist(lapply(models, function(m) model_def(m)[["without_constants"]])))
  for (model in models) {
    def <- model_def(model)
    for (family in c("classic", "exact", "adaptive", "nuts")) {
      if (!has_family(def, family)) next
      entry <- def$entry_name(family)
      if (family == "adaptive" && isTRUE(def$linear_adaptive)) entry <- def$linear_entries$name
      want <- if (family %in% c("classic", "exact")) paste0(entry, "_stats") else
        c(entry, paste0(entry, "Lp"))
      expect_true(all(want %in% entries),
                  label = paste(model, family, paste(want, collapse = ", ")))
    }
    if (!is.null(def[["linear_entries"]])) {
      want <- def$linear_entries$name
      expect_true(all(c(want, paste0(want, "Lp")) %in% entries), label = paste(model, "linear"))
    }
  }
  # Every row is a call its entry accepts.
  for (key in names(rows)) {
    out <- call_quiet(do.call(.Call, c(list(rows[[key]]$entry), rows[[key]]$args,
                                       PACKAGE = "Quelbrin")))
    expect_false(is.null(out$value), label = key)
  }
})

# The fixtures keep their calls written out (fixtures/*-cases.R); the
# declarations must build the same calls from the pinned values, so that an
# argument order that drifts from what the entries read is caught here.
test_that("the declarations build exactly the calls the golden fixtures pin", {
  source(test_path("fixtures", "golden-cases.R"), local = TRUE)
  source(test_path("fixtures", "adaptive-golden-cases.R"), local = TRUE)
  built <- lapply(golden_calls(), function(case) {
    list(entry = case$entry, seed = case$seed, args = unname(case$args))
  })
  expect_identical(built, golden_cases())
  fresh <- Filter(function(case) !identical(case$state, "previous"), adaptive_golden_cases())
  pinned <- adaptive_golden_calls()
  expect_identical(length(pinned), length(fresh))
  for (k in seq_along(fresh)) {
    expect_identical(pinned[[k]]$entry, fresh[[k]]$entry, info = k)
    expect_identical(unname(pinned[[k]]$head), fresh[[k]]$data, info = fresh[[k]]$entry)
    expect_identical(pinned[[k]]$x, fresh[[k]]$state$x, info = fresh[[k]]$entry)
  }
})

test_that("a declaration the table cannot be built from is named with what it lacks", {
  def <- Quelbrin:::model_def("ricker")
  def$example_data <- NULL
  expect_error(model_call_data(def), "\"ricker\" names no example data \\(example_data\\)")
  series <- sim_bevholt
  attr(series, "truth") <- NULL
  expect_error(model_call_data(Quelbrin:::model_def("bevholt"), series),
               "example data of \"bevholt\" record no value of its constant spr0")
})
