# The main job on a bundled example: installs Quelbrin from this checkout and
# fits the Beverton-Holt curve to the Exmouth Gulf tiger prawn series.
# Run from the repository root: Rscript tools/run-example.R
source("tools/deps.R")
source("tools/install.R")
install_quelbrin()
library(Quelbrin)
spawn <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
recruit <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
set.seed(1)
chains <- .Call("bevholtBayes", recruit, spawn, c(log(30), 1, 2, 2, 0.5, 10), c(30, 0.7, 0.2),
                5000L, 2000L, 2L, 2L, c(30, 0.02), 1, PACKAGE = "Quelbrin")
draws <- do.call(rbind, chains)
colnames(draws) <- c("S0", "h", "a", "b", "sigma2")
cat("\nPosterior means, Beverton-Holt fit to the tiger prawn series:\n")
print(round(colMeans(draws), 4))
