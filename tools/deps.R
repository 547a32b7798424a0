# Installs the R packages that Quelbrin and its tests need, when missing.
needed <- c("coda", "future", "future.apply", "loo", "posterior", "progressr", "testthat")
missing <- needed[!vapply(needed, requireNamespace, logical(1), quietly = TRUE)]
if (length(missing)) {
  lib <- Sys.getenv("R_LIBS_USER")
  if (!nzchar(lib) || !(dir.create(lib, showWarnings = FALSE, recursive = TRUE) || dir.exists(lib)) ||
      file.access(lib, 2) != 0) lib <- .libPaths()[1]
  .libPaths(c(lib, .libPaths()))
  utils::install.packages(missing, lib = lib)
}
