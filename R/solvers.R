#' Natural mortality from longevity
#'
#' Solves, for each longevity value \eqn{t}, the equation
#' \deqn{\sum_{k=1}^{1000} e^{-k M} = t}
#' for the instantaneous natural mortality rate \eqn{M} by Newton's method
#' (the compiled entry `mest`, tolerance 1e-4 on the change of \eqn{M}, at
#' most 1000 updates). The left side is the expected number of further whole
#' years that an animal completes when it survives each year with
#' probability \eqn{e^{-M}}.
#'
#' @section Starting value:
#' The left side is convex and decreasing in \eqn{M}, so Newton's method
#' overshoots below zero from any start above the root: from a common start of
#' 0.2, every longevity of 30 or more fails, and longevities of 10 to 25 take
#' tens to hundreds of updates. From a start below the root it rises to it
#' monotonically. The root lies near \eqn{\log(1 + 1/t)} (the root of the
#' untruncated sum \eqn{1/(e^M - 1) = t}), so the default start is half of
#' that, element by element, halved further while it still lies above the
#' root (which happens only for \eqn{t} close to 1000, where the truncation
#' of the sum moves the root far below \eqn{\log(1 + 1/t)}); it always
#' converges. A `start` given by the user is used as given.
#'
#' @param longevity Longevity values \eqn{t}, positive.
#' @param start Starting values of \eqn{M}, recycled; `NULL` for the default
#'   above.
#' @return A numeric vector of the length of the longer argument (after
#'   recycling), with `NA` where no estimate was accepted: a missing or
#'   non-positive input, a solver that did not converge, or a root
#'   below zero (\eqn{t > 1000}). The solver's console messages are turned
#'   into one warning that names the elements concerned.
#' @seealso [rmest()]
#' @examples
#' mest(c(5, 10, 30, 100))
#' # From a common start of 0.2 the long-lived elements fail:
#' suppressWarnings(mest(c(5, 10, 30, 100), start = 0.2))
#' @export
mest <- function(longevity, start = NULL) {
  fn <- "mest"
  check_numeric_arg(longevity, fn, "longevity")
  if (is.null(start)) {
    ok <- is.finite(longevity) & longevity > 0
    start <- rep(NA_real_, length(longevity))
    start[ok] <- vapply(longevity[ok], mest_default_start, 0)
  } else {
    check_numeric_arg(start, fn, "start")
  }
  args <- recycle_args(list(t = longevity, start = start))
  valid <- is.finite(args$t) & args$t > 0 & is.finite(args$start)
  solve_elementwise(fn, args, valid,
                    invalid_text = "a longevity that is not positive and finite, or a start that is not finite",
                    solve = function(a) .Call(C_mest, a$t, a$start))
}

#' Maximum rate of population increase
#'
#' For each element, finds the maximum rate of population increase
#' \eqn{r_m = \log\lambda}, where \eqn{\lambda} is the root of the
#' characteristic equation
#' \deqn{\lambda^A - s \lambda^{A-1} - f = 0,\quad s = e^{-M},\quad
#'   f = (1 - s) Q P,}
#' by Newton's method on \eqn{\lambda} (the compiled entry `rmest`,
#' tolerance 1e-4 on the change of \eqn{\lambda}, at most 1000 updates).
#'
#' @section Starting value:
#' For \eqn{A \ge 1} the left side is increasing and convex for
#' \eqn{\lambda > s}, and its root lies above \eqn{s}; at or above 1 it is at
#' most \eqn{s + f}. So \eqn{\lambda_0 = \max(1, s + f)} lies at or above the
#' root, and Newton's method descends from it to the root monotonically. The
#' default start is \eqn{\log\lambda_0}, element by element. A `start` given
#' by the user is used as given.
#'
#' @param M Natural mortality rate, \eqn{\ge 0}.
#' @param A Age at maturity, the exponent of the equation, \eqn{> 0}.
#' @param P,Q The two factors of the reproductive term, \eqn{\ge 0}.
#' @param start Starting values of \eqn{r_m}, recycled; `NULL` for the
#'   default above.
#' @return A numeric vector of the length of the longest argument (all are
#'   recycled), with `NA` where no estimate was accepted: a missing or
#'   invalid input, a solver that did not converge, or \eqn{\lambda \le 0}.
#'   The solver's console messages are turned into one warning that names
#'   the elements concerned.
#' @seealso [mest()]
#' @examples
#' rmest(M = 0.2, A = c(1, 3, 5), P = 2, Q = 1.5)
#' @export
rmest <- function(M, A, P, Q, start = NULL) {
  fn <- "rmest"
  check_numeric_arg(M, fn, "M")
  check_numeric_arg(A, fn, "A")
  check_numeric_arg(P, fn, "P")
  check_numeric_arg(Q, fn, "Q")
  if (!is.null(start)) check_numeric_arg(start, fn, "start")
  args <- recycle_args(list(M = M, A = A, P = P, Q = Q, start = if (is.null(start)) 0 else start))
  valid <- is.finite(args$M) & args$M >= 0 & is.finite(args$A) & args$A > 0 &
    is.finite(args$P) & args$P >= 0 & is.finite(args$Q) & args$Q >= 0
  if (is.null(start)) {
    s <- exp(-args$M)
    args$start <- ifelse(valid, log(pmax(1, s + (1 - s) * args$Q * args$P)), NA_real_)
  }
  valid <- valid & is.finite(args$start)
  solve_elementwise(fn, args, valid,
                    invalid_text = paste("an input outside its domain (M >= 0, A > 0, P >= 0,",
                                         "Q >= 0, a finite start)"),
                    solve = function(a) .Call(C_rmest, a$M, a$A, a$P, a$Q, a$start))
}

# Half of log(1 + 1/t), the root of the untruncated sum, lies below the root
# unless t is close to 1000: the truncated sum falls short of 1/(e^M - 1) by
# e^(-1000 M)/(e^M - 1), so for t near 1000 the root is far below log(1 + 1/t).
# The start is therefore halved, with the compiled equation as the judge,
# until L(start) >= t, which places it at or below the root; Newton's method
# then rises to the root monotonically. For t >= 1000 there is no positive
# root and the solver is left to report that.
mest_default_start <- function(t) {
  x0 <- 0.5 * log1p(1 / t)
  x <- x0
  for (i in 1:60) {
    if (.Call(C_r_lfunc, x, t) >= 0) return(x)
    x <- x / 2
  }
  x0
}

check_numeric_arg <- function(x, fn, arg) {
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x)))) || !is.null(dim(x))) {
    abort_arg(fn, arg, "must be a numeric vector, not ", describe_type(x))
  }
  invisible(x)
}

recycle_args <- function(args) {
  lens <- vapply(args, length, 1L)
  n <- if (any(lens == 0L)) 0L else max(lens)
  lapply(args, function(x) rep_len(as.double(x), n))
}

# Calls the solver once per distinct set of arguments (the entry reads only
# the first start value, so elements with different starts need separate
# calls), and turns its console lines into one warning naming the elements.
solve_elementwise <- function(fn, args, valid, invalid_text, solve) {
  n <- length(args[[1L]])
  out <- rep(NA_real_, n)
  problems <- character(n)
  bad_input <- !valid & !Reduce(`|`, lapply(args[setdiff(names(args), "start")], is.na),
                                 init = rep(FALSE, n))
  problems[bad_input] <- invalid_text
  idx <- which(valid)
  if (length(idx)) {
    key <- do.call(paste, c(lapply(args, function(x) sprintf("%a", x[idx])), sep = "|"))
    groups <- split(idx, factor(key, levels = unique(key)))
    for (members in groups) {
      first <- members[1L]
      one <- lapply(args, function(x) x[first])
      value <- NULL
      lines <- utils::capture.output(value <- solve(one))
      if (length(lines)) {
        problems[members] <- paste0("the solver reported \"",
                                    paste(trimws(lines), collapse = "\"; \""), "\"")
      } else {
        out[members] <- value
      }
    }
  }
  failed <- nzchar(problems)
  if (any(failed)) {
    texts <- unique(problems[failed])
    parts <- vapply(texts, function(txt) {
      el <- which(problems == txt)
      shown <- utils::head(el, 10L)
      sprintf("%s %s%s: %s", if (length(el) > 1L) "elements" else "element",
              paste(shown, collapse = ", "),
              if (length(el) > 10L) sprintf(" (and %d more)", length(el) - 10L) else "", txt)
    }, "")
    warning(fn, ": no estimate accepted for ", paste(parts, collapse = "; "), call. = FALSE)
  }
  out
}
