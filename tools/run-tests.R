# The test suite: installs what the package and its tests need that is
# missing (into the user's library, where it stays for the next run), installs
# Quelbrin from this checkout into a temporary library (the tests check the
# checkout, and leave no copy of it behind), runs tests/testthat and ends with
# "N passed, N failed".
# Run from the repository root: Rscript tools/run-tests.R
source("tools/deps.R")
source("tools/install.R")
install_dependencies("tests")
install_quelbrin()
if (!nzchar(Sys.getenv("QUELBRIN_SHARED_DATA")) && dir.exists("../shared/data")) {
  Sys.setenv(QUELBRIN_SHARED_DATA = normalizePath("../shared/data"))
}
# The tests that CRAN's machines skip (child processes sent an interrupt,
# plans with worker processes) run here, as they would under devtools::test().
if (!nzchar(Sys.getenv("NOT_CRAN"))) Sys.setenv(NOT_CRAN = "true")
library(testthat)
results <- as.data.frame(test_dir("tests/testthat", package = "Quelbrin",
                                  load_package = "installed", stop_on_failure = FALSE,
                                  reporter = ProgressReporter$new(show_praise = FALSE)))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
cat(sprintf("\n%d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0)
