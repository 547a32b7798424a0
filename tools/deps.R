# Installs the R packages that Quelbrin needs, as its DESCRIPTION declares
# them, when they are missing or older than required.
#
#   Rscript tools/deps.R            what the package and its tests need
#                                   (Depends, Imports, LinkingTo, Suggests)
#   Rscript tools/deps.R runtime    what the package alone needs
#   Rscript tools/deps.R vignette   that, and what building its vignette
#                                   needs (the VignetteBuilder and markdown)
#
# Sourced by tools/run-example.R and tools/run-tests.R, which call
# install_dependencies() themselves.
#
# Where they come from: on Debian, as root, with Debian's own R and its site
# library on the search path, from Debian's r-cran-* packages (built, and
# kept up to date by apt); whatever Debian lacks, or has too old, from CRAN
# into the user's library (R_LIBS_USER, created if missing), built from
# source on Linux. A CRAN source build that needs a system library (fs, which
# testthat uses, needs libuv) gets it from apt where that is possible, or
# stops first and says what to install. Build output goes to log files and is
# shown only for a package that failed.

# The packages a DESCRIPTION field names, with the least version required,
# leaving out R itself and the packages that come with every R.
description_requirements <- function(fields, file = "DESCRIPTION") {
  if (!file.exists(file)) stop("run this from the root of the Quelbrin checkout")
  desc <- read.dcf(file, fields = fields)
  entries <- unlist(strsplit(desc[!is.na(desc)], ","), use.names = FALSE)
  entries <- trimws(gsub("\\s+", " ", entries))
  entries <- entries[nzchar(entries)]
  name <- sub("^([[:alnum:].]+).*$", "\\1", entries)
  version <- ifelse(grepl(">=", entries),
                    sub("^.*>=\\s*([0-9.-]+)\\s*\\).*$", "\\1", entries), NA_character_)
  base <- rownames(utils::installed.packages(.Library, priority = "base"))
  keep <- name != "R" & !name %in% base
  data.frame(package = name[keep], version = version[keep], stringsAsFactors = FALSE)
}

# Which of the requirements the search path cannot meet.
unmet_requirements <- function(req) {
  ok <- vapply(seq_len(nrow(req)), function(i) {
    path <- find.package(req$package[i], lib.loc = .libPaths(), quiet = TRUE)
    if (!length(path)) return(FALSE)
    if (is.na(req$version[i])) return(TRUE)
    have <- read.dcf(file.path(path[1], "DESCRIPTION"), fields = "Version")[1, 1]
    package_version(have) >= package_version(req$version[i])
  }, logical(1))
  req[!ok, , drop = FALSE]
}

# The user's library, as install.packages() offers to create it: R_LIBS_USER,
# created if missing and put first on the search path. When it cannot be
# written, the first writable library already on the path.
user_library <- function() {
  lib <- path.expand(strsplit(Sys.getenv("R_LIBS_USER"), .Platform$path.sep)[[1]][1])
  if (!is.na(lib) && nzchar(lib)) {
    dir.create(lib, showWarnings = FALSE, recursive = TRUE)
    if (dir.exists(lib) && file.access(lib, 2) == 0) {
      lib <- normalizePath(lib)
      .libPaths(c(lib, .libPaths()))
      return(lib)
    }
  }
  writable <- .libPaths()[file.access(.libPaths(), 2) == 0]
  if (!length(writable)) {
    stop("no library to install into: set R_LIBS_USER to a folder you can write to")
  }
  writable[1]
}

# Runs a command with its output captured; prints the output only when the
# command fails. Returns TRUE on success.
run_logged <- function(cmd, args, what, env = character()) {
  out <- suppressWarnings(system2(cmd, args, stdout = TRUE, stderr = TRUE, env = env))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) {
    writeLines(utils::tail(out, 60))
    message(what, " failed (exit status ", status, ")")
    return(FALSE)
  }
  TRUE
}

is_root <- function() {
  .Platform$OS.type == "unix" && identical(unname(Sys.info()["effective_user"]), "root")
}

# apt can install system packages: Debian (or a derivative), as root.
apt_usable <- function() {
  is_root() && file.exists("/etc/debian_version") && nzchar(Sys.which("apt-get"))
}

apt_updated <- local({
  done <- FALSE
  function() {
    if (!done) {
      message("Updating apt's package lists")
      done <<- run_logged("apt-get", c("-q", "update"), "apt-get update")
    }
    done
  }
})

apt_install <- function(debs) {
  apt_updated() &&
    run_logged("apt-get", c("-q", "-y", "--no-install-recommends", "install", debs),
               paste("apt-get install", paste(debs, collapse = " ")),
               env = "DEBIAN_FRONTEND=noninteractive")
}

# Debian's builds help only when the R running is Debian's own and its site
# library is on the search path: a hidden site library (R_LIBS_SITE pointing
# elsewhere) or an R built from source would never see them.
debian_r_usable <- function() {
  site <- "/usr/lib/R/site-library"
  apt_usable() && nzchar(Sys.which("apt-cache")) &&
    normalizePath(R.home()) == "/usr/lib/R" &&
    site %in% normalizePath(.libPaths(), mustWork = FALSE)
}

# Installs what Debian has of the given R packages as r-cran-* packages.
install_from_debian <- function(pkgs) {
  if (!length(pkgs) || !debian_r_usable() || !apt_updated()) return(invisible())
  debs <- paste0("r-cran-", tolower(pkgs))
  known <- vapply(debs, function(deb) {
    policy <- suppressWarnings(system2("apt-cache", c("policy", deb), stdout = TRUE,
                                       stderr = TRUE))
    any(grepl("Candidate: [^(]", policy))
  }, logical(1))
  if (!any(known)) return(invisible())
  message("Installing Debian's builds: ", paste(debs[known], collapse = " "))
  apt_install(debs[known])
  invisible()
}

# System libraries that CRAN source builds of some dependencies need: the R
# package, a header that shows the library is there, and what provides it.
system_requirements <- list(
  fs = list(header = "uv.h", deb = "libuv1-dev",
            text = "libuv1-dev (Debian, Ubuntu), libuv-devel (Fedora, RHEL) or libuv (Homebrew)")
)

has_header <- function(header) {
  dirs <- c("/usr/include", "/usr/local/include", "/opt/homebrew/include",
            Sys.glob("/usr/include/*-linux-gnu"))
  any(file.exists(file.path(dirs, header)))
}

# Makes sure the system libraries are there for the packages about to be
# built from source; installs them with apt when it can, otherwise stops and
# says what to install.
ensure_system_requirements <- function(pkgs) {
  if (getOption("pkgType") != "source") return(invisible())
  need <- system_requirements[intersect(names(system_requirements), pkgs)]
  lacking <- Filter(function(r) !has_header(r$header), need)
  if (!length(lacking)) return(invisible())
  if (apt_usable()) {
    debs <- vapply(lacking, `[[`, "", "deb")
    message("The source builds need system libraries; installing ",
            paste(debs, collapse = " "), " with apt")
    if (apt_install(debs)) return(invisible())
  }
  stop(paste0("R package ", names(lacking), " is built from source and needs a system ",
              "library; install ", vapply(lacking, `[[`, "", "text"), ", then run again.",
              collapse = "\n"), call. = FALSE)
}

cran_repos <- function() {
  repos <- getOption("repos")
  if (is.na(repos["CRAN"]) || repos["CRAN"] == "@CRAN@") {
    # No mirror chosen: take the first of the list that comes with R, the
    # cloud front end, without asking.
    utils::chooseCRANmirror(graphics = FALSE, ind = 1, local.only = TRUE)
    repos <- getOption("repos")
  }
  repos
}

# Installs the given packages and whatever they need that is not installed
# from CRAN into lib.
install_from_cran <- function(pkgs, lib) {
  repos <- cran_repos()
  db <- utils::available.packages(repos = repos)
  absent <- setdiff(pkgs, rownames(db))
  if (length(absent)) {
    stop("not on CRAN (", paste(absent, collapse = ", "), "); install by hand, then run again",
         call. = FALSE)
  }
  needed <- tools::package_dependencies(pkgs, db = db, recursive = TRUE,
                                        which = c("Depends", "Imports", "LinkingTo"))
  have <- rownames(utils::installed.packages())
  build <- unique(c(pkgs, setdiff(unlist(needed, use.names = FALSE), have)))
  build <- intersect(build, rownames(db))
  ensure_system_requirements(build)
  logs <- file.path(tempdir(), "quelbrin-deps-logs")
  dir.create(logs, showWarnings = FALSE)
  ncpus <- getOption("Ncpus", parallel::detectCores())
  ncpus <- max(1L, min(length(build), if (is.na(ncpus)) 1L else ncpus))
  message("Installing from CRAN into ", lib, ": ", paste(pkgs, collapse = ", "),
          if (length(build) > length(pkgs))
            sprintf(" and %d packages they need", length(build) - length(pkgs)),
          sprintf(" (%d at a time)", ncpus))
  start <- proc.time()[["elapsed"]]
  problems <- character()
  withCallingHandlers(
    utils::install.packages(build, lib = lib, repos = repos, dependencies = NA, quiet = TRUE,
                            keep_outputs = logs, Ncpus = ncpus),
    warning = function(w) {
      problems <<- c(problems, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  failed <- build[!vapply(build, function(p) length(find.package(p, .libPaths(), quiet = TRUE)) > 0,
                          logical(1))]
  if (length(failed)) {
    for (p in failed) {
      log <- file.path(logs, paste0(p, ".out"))
      if (file.exists(log)) {
        message("---- end of the build log of ", p, " (", log, ")")
        writeLines(utils::tail(readLines(log), 60))
      }
    }
    if (length(problems)) message(paste(unique(problems), collapse = "\n"))
    stop("could not install ", paste(failed, collapse = ", "), call. = FALSE)
  }
  message(sprintf("Installed %d packages in %.0f s", length(build),
                  proc.time()[["elapsed"]] - start))
}

# Installs what the package needs (runtime) or what it and its tests need
# (tests). Returns the user's library when something went there.
install_dependencies <- function(what = c("tests", "runtime", "vignette")) {
  what <- match.arg(what)
  fields <- c("Depends", "Imports", "LinkingTo", if (what == "tests") "Suggests")
  req <- description_requirements(fields)
  if (what == "vignette") {
    suggested <- description_requirements("Suggests")
    req <- rbind(req, suggested[suggested$package %in% vignette_packages(), , drop = FALSE])
  }
  unmet <- unmet_requirements(req)
  if (!nrow(unmet)) return(invisible())
  install_from_debian(unmet$package)
  unmet <- unmet_requirements(req)
  if (!nrow(unmet)) return(invisible())
  lib <- user_library()
  install_from_cran(unmet$package, lib)
  unmet <- unmet_requirements(req)
  if (nrow(unmet)) {
    stop("still missing or too old after installing: ",
         paste0(unmet$package, ifelse(is.na(unmet$version), "", paste0(" (>= ", unmet$version, ")")),
                collapse = ", "), call. = FALSE)
  }
  invisible(lib)
}

# What building the vignette takes: the VignetteBuilder (knitr) and the
# markdown package that its knitr::knitr engine renders HTML with.
vignette_packages <- function(file = "DESCRIPTION") {
  builder <- read.dcf(file, fields = "VignetteBuilder")[1, 1]
  unique(c(if (!is.na(builder)) trimws(strsplit(builder, ",")[[1]]), "markdown"))
}

if (sys.nframe() == 0L) {
  args <- commandArgs(trailingOnly = TRUE)
  install_dependencies(if (length(args)) args[1] else "tests")
}
