# The main job on a bundled example: installs what Quelbrin and its vignette
# need (not what its tests need), installs Quelbrin from this checkout, with
# the vignette built, into the user's library (R_LIBS_USER, created if
# missing), as install.packages() would, so that library(Quelbrin) and
# vignette("quelbrin", package = "Quelbrin") work afterwards in any session;
# then fits the
# Beverton-Holt curve to the bundled simulated series with the
# default priors and tuned proposals, prints the fit and its summary, and
# draws the fit to a PNG file.
# Run from the repository root: Rscript tools/run-example.R [output.png]
source("tools/deps.R")
source("tools/install.R")
install_dependencies("vignette")
lib <- install_quelbrin(user_library(), vignettes = TRUE)
library(Quelbrin)
cat("Quelbrin ", format(utils::packageVersion("Quelbrin")), " is installed in ", lib, "\n",
    sep = "")
has_vignette <- nrow(utils::vignette(package = "Quelbrin", lib.loc = lib)$results) > 0L
cat(if (has_vignette) "The guide: vignette(\"quelbrin\", package = \"Quelbrin\")\n\n" else
  "The vignette was not built; its source is vignettes/quelbrin.Rmd\n\n")
args <- commandArgs(trailingOnly = TRUE)
png_file <- if (length(args)) args[1] else "quelbrin-example.png"

set.seed(1)
fit <- fit_sr(rec, ssb, model = "bevholt", data = sim_bevholt, spr0 = 0.02)
print(fit)
cat("\n")
print(summary(fit))
cat("\nTrue values used to simulate the series:\n")
print(attr(sim_bevholt, "truth"))

grDevices::png(png_file, width = 800, height = 600)
plot(fit)
invisible(grDevices::dev.off())
cat("\nPlot of the data, the posterior median curve and its 95% band: ", png_file, "\n",
    sep = "")
