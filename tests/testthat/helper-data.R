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
