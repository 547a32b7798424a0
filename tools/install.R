# Installs Quelbrin from the checkout in the working directory into lib,
# building in a copy so that the checkout stays clean, and puts lib first on
# the search path. The build output is kept in a log and shown only when the
# installation fails.
install_quelbrin <- function(lib = file.path(tempdir(), "quelbrin-lib")) {
  root <- normalizePath(".")
  if (!file.exists(file.path(root, "DESCRIPTION"))) {
    stop("run this from the root of the Quelbrin checkout")
  }
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  lib <- normalizePath(lib)
  work <- file.path(tempdir(), "Quelbrin")
  unlink(work, recursive = TRUE)
  dir.create(work)
  files <- list.files(root, all.files = TRUE, no.. = TRUE)
  files <- files[!files %in% c(".git", "Quelbrin.Rcheck") & !grepl("\\.tar\\.gz$", files)]
  file.copy(file.path(root, files), work, recursive = TRUE)
  r <- file.path(R.home("bin"), "R")
  # The build sees the same libraries as this session (the user's library
  # with the dependencies just installed included).
  env <- paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = .Platform$path.sep)))
  log <- suppressWarnings(system2(r, c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib),
                                       shQuote(work)), stdout = TRUE, stderr = TRUE, env = env))
  status <- attr(log, "status")
  if (!is.null(status) && status != 0) {
    writeLines(log)
    stop("installing Quelbrin failed")
  }
  .libPaths(c(lib, .libPaths()))
  invisible(lib)
}
