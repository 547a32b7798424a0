# A representative call of every .Call entry, for valgrind memcheck.
library(Quelbrin)
set.seed(1)
rec <- c(11.6, 7.1, 14.3, 19.1, 12.4, 19.7, 37.5, 18.4, 22.1, 26.9, 19.2, 21, 9.9, 26.8)
ssb <- c(2.4, 3.2, 3.9, 5.7, 6, 7.4, 8.2, 10, 10.1, 10.4, 11.3, 12.8, 18, 24)
ctl <- list(200L, 50L, 2L, 2L)
sr <- function(entry, prior, init, propvar, ...) {
  invisible(do.call(.Call, c(list(entry, rec, ssb, prior, init), ctl, list(propvar), list(...),
                             PACKAGE = "Quelbrin")))
}
for (v in c("", "Exact")) {
  sr(paste0("bevholtBayes", v), c(log(30), 1, 2, 2, 1, 1), c(30, 0.7, 0.2), c(30, 0.02), 1)
  sr(paste0("qhstkBayes", v), c(1, 1, 2, 2, log(10), 1, 1, 1), c(2, 10, 0.5, 0.2), c(4, 0.05))
  sr(paste0("rickerBayes", v), c(1, 1, 0, 1, 1, 1), c(2, 0.01, 0.2), 0.001)
  sr(paste0("segregBayes", v), c(1, 1, log(10), 1, 1, 1), c(2, 10, 0.2), 4)
  catches <- c(60913, 72294, 78353, 91522, 78288, 110417, 114590, 76841, 41965, 50058, 64094)
  index <- c(10.4, 11.5, 11.6, 11.1, 11.6, 11.5, 12.0, 13.7, 13.7, 13.6, 12.2)
  invisible(.Call(paste0("spBayes", v), catches, index, c(10, 0.5, 1e6, 0.1),
                  c(log(10), 4, log(0.5), 1, log(1e6), 1, 1, 1), 0, 2, 1, 200L, 50L, 2L, 2L,
                  c(0.01, 1e9), PACKAGE = "Quelbrin"))
}
invisible(.Call("mest", c(5, 1, 1001, 50), 0.2, PACKAGE = "Quelbrin"))
invisible(.Call("rmest", c(0.2, 0.5), c(3, 1), c(2, 1), c(1.5, 1), 0.5, PACKAGE = "Quelbrin"))
# error paths release what they hold
try(.Call("bevholtBayes", rec, ssb, c(log(30), 1, 2, 2, 1, 1), c(30, 5, 0.2), 10L, 0L, 1L, 1L,
          c(30, 0.02), 1, PACKAGE = "Quelbrin"), silent = TRUE)
try(.Call("bevholtBayes", rec, ssb[1:3], c(log(30), 1, 2, 2, 1, 1), c(30, 0.7, 0.2), 10L, 0L,
          1L, 1L, c(30, 0.02), 1, PACKAGE = "Quelbrin"), silent = TRUE)
cat("valgrind calls done\n")
