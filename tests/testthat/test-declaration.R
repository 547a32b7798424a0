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
    list(model = "segreg", drop = character(), set = list(example_data = "sim_shepherd"),
         gaps = "the data set sim_shepherd (data/sim_shepherd.rda)"),
    list(model = "sp", drop = "run", set = list(),
         gaps = "run (the call of the classic and exact entries)"),
    list(model = "spstate", drop = "describe", set = list(),
         gaps = "describe (the data line printed with a fit)")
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
