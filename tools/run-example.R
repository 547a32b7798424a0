# The main job on a bundled example: installs Quelbrin from this checkout,
# fits the Beverton-Holt curve to the bundled simulated series with the
# default priors and tuned proposals, prints the fit and its summary, and
# draws the fit to a PNG file.
# Run from the repository root: Rscript tools/run-example.R [output.png]
source("tools/deps.R")
source("tools/install.R")
install_quelbrin()
library(Quelbrin)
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
