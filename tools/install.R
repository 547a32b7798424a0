# Installs Quelbrin from the checkout in the working directory into lib,
# building in a copy so that the checkout stays clean, and puts lib first on
# the search path. The build output is kept in a log and shown only when the
# installation fails.
#
# With vignettes = TRUE the copy is first made into a source package by
# R CMD build, which builds the vignette (it runs its fits, about a minute),
# and that package is installed, as install.packages() installs one from
# CRAN: vignette("quelbrin", package = "Quelbrin") then opens it. Building
# needs the vignette's packages (knitr, markdown); without them, or when the
# build fails, the checkout is installed without its vignette, with a
# message that says so.
install_quelbrin <- function(lib = file.path(tempdir(), "quelbrin-lib"), vignettes = FALSE) {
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
  source_pkg <- work
  if (vignettes) {
    built <- build_with_vignette(r, work, env)
    if (is.null(built)) {
      message("The vignette could not be built; installing Quelbrin without it")
    } else {
      source_pkg <- built
    }
  }
  log <- suppressWarnings(system2(r, c("CMD", "INSTALL", "--preclean", "-l", shQuote(lib),
                                       shQuote(source_pkg)), stdout = TRUE, stderr = TRUE,
                                  env = env))
  status <- attr(log, "status")
  if (!is.null(status) && status != 0) {
    writeLines(log)
    stop("installing Quelbrin failed")
  }
  .libPaths(c(lib, .libPaths()))
  invisible(lib)
}

# R CMD build of the copy in `work`, vignette included, into a folder of its
# own; the path of the source package, or NULL (with the build's last lines
# shown) when its packages are missing or the build fails.
build_with_vignette <- function(r, work, env) {
  missing <- Filter(function(p) !requireNamespace(p, quietly = TRUE), c("knitr", "markdown"))
  if (length(missing)) {
    message("Building the vignette needs ", paste(missing, collapse = " and "))
    return(NULL)
  }
  out <- file.path(tempdir(), "quelbrin-build")
  unlink(out, recursive = TRUE)
  dir.create(out)
  owd <- setwd(out)
  on.exit(setwd(owd))
  log <- suppressWarnings(system2(r, c("CMD", "build", "--no-manual", "--no-resave-data",
                                       shQuote(work)), stdout = TRUE, stderr = TRUE, env = env))
  status <- attr(log, "status")
  tarball <- list.files(out, pattern = "^Quelbrin_.*\\.tar\\.gz$", full.names = TRUE)
  if ((!is.null(status) && status != 0) || length(tarball) != 1L) {
    writeLines(utils::tail(log, 30))
    return(NULL)
  }
  tarball
}
