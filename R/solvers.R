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
#' @section What the longevity means:
#' The target \eqn{t} is a mean: the expected number of further whole years
#' lived, about \eqn{1/M} for small \eqn{M}, so that \eqn{M \approx
#' \log(1 + 1/t)}. It is not the maximum age observed in a population. Rules
#' that start from the maximum age, such as Hoenig's (1983) regression for
#' all taxa, \eqn{\log M = 1.44 - 0.982 \log t_{max}}, read the same number as the
#' age that only a few animals reach, and so give a much larger \eqn{M}: a
#' maximum age of 20 years gives \eqn{M \approx 0.22} by Hoenig's rule but
#' 0.049 here (see the examples). Give `mest()` the expected further
#' lifetime, not the maximum age.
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
#' @param longevity Longevity values \eqn{t}, positive: the expected number
#'   of further whole years lived (see above), in years; integer or double.
#' @param start Starting values of \eqn{M}, recycled; `NULL` for the default
#'   above.
#' @return A numeric vector of the length of the longer argument (after
#'   recycling; the shorter length must divide the longer), with `NA` where
#'   no estimate was accepted: a missing or non-positive input, a solver that
#'   did not converge, or a root below zero (\eqn{t \ge 1000}). One warning
#'   names the elements concerned and says what happened to each.
#' @seealso [rmest()]
#' @examples
#' mest(c(5, 10, 30, 100))
#' # From a common start of 0.2 the long-lived elements fail:
#' suppressWarnings(mest(c(5, 10, 30, 100), start = 0.2))
#'
#' # The expected further lifetime is not the maximum age: for a maximum
#' # age of 20 years, Hoenig's rule gives a mortality several times larger.
#' tmax <- 20
#' c(hoenig = exp(1.44 - 0.982 * log(tmax)), mest = mest(tmax))
#' @export
mest <- function(longevity, start = NULL) {
  fn <- "mest"
  check_numeric_arg(longevity, fn, "longevity")
  longevity <- as.double(longevity)
  if (is.null(start)) {
    start <- mest_default_start(longevity)
  } else {
    check_numeric_arg(start, fn, "start")
  }
  args <- recycle_args(list(longevity = longevity, start = start), fn)
  valid <- is.finite(args$longevity) & args$longevity > 0 & is.finite(args$start)
  solve_elementwise(fn, args, valid,
                    invalid_text = paste("a longevity that is not positive and finite, or a",
                                         "start that is not finite"),
                    solve = function(a) .Call(C_status_mest, a$longevity, a$start))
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
#' @section The reproductive term:
#' Dividing the equation by \eqn{\lambda^{A-1}} gives \eqn{\lambda = s +
#' f \lambda^{1-A}}: each year the adults survive with probability \eqn{s},
#' and recruits join from the cohort spawned \eqn{A - 1} years before. At
#' \eqn{\lambda = 1} the population just replaces itself when \eqn{f = 1 -
#' s}, the fraction of adults that die each year. So \eqn{f = (1 - s) Q P}
#' measures reproduction in units of that replacement level, and \eqn{P} and
#' \eqn{Q} enter only through their product \eqn{PQ}: the annual
#' reproductive output at low density relative to replacement. \eqn{PQ = 1}
#' gives \eqn{r_m = 0}, \eqn{PQ > 1} a growing and \eqn{PQ < 1} a
#' declining population. They are two factors so that, for example, a
#' maximum reproductive rate (recruits per spawner at low density, relative
#' to replacement) and a correction for the fraction of recruits that are
#' female or survive to maturity can be given separately.
#'
#' @param M Natural mortality rate per year, \eqn{\ge 0}.
#' @param A Age at maturity in years, the exponent of the equation,
#'   \eqn{> 0}.
#' @param P,Q The two factors of the reproductive term \eqn{f = (1 - s) Q
#'   P}, \eqn{\ge 0}, dimensionless; only their product matters (see The
#'   reproductive term).
#' @param start Starting values of \eqn{r_m}, recycled; `NULL` for the
#'   default above.
#' @return A numeric vector of the length of the longest argument (all are
#'   recycled, and each length must divide the longest), with `NA` where no
#'   estimate was accepted: a missing or invalid input, a solver that did not
#'   converge, or \eqn{\lambda \le 0}. One warning names the elements
#'   concerned and says what happened to each.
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
  args <- recycle_args(list(M = M, A = A, P = P, Q = Q, start = if (is.null(start)) 0 else start),
                       fn)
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
                    solve = function(a) .Call(C_status_rmest, a$M, a$A, a$P, a$Q, a$start))
}

# Half of log(1 + 1/t), the root of the untruncated sum, lies below the root
# unless t is close to 1000: the truncated sum falls short of 1/(e^M - 1) by
# e^(-1000 M)/(e^M - 1), so for t near 1000 the root is far below log(1 + 1/t).
# The start is therefore halved, with the compiled equation as the judge,
# until L(start) >= t, which places it at or below the root; Newton's method
# then rises to the root monotonically. For t >= 1000 there is no positive
# root and the solver is left to report that. Vectorised: each halving is one
# call of the equation for the elements still above their root. Elements that
# are not positive and finite get NA.
mest_default_start <- function(t) {
  x0 <- rep(NA_real_, length(t))
  ok <- which(is.finite(t) & t > 0)
  x0[ok] <- 0.5 * log1p(1 / t[ok])
  x <- x0
  todo <- ok
  for (i in 1:60) {
    if (!length(todo)) break
    above <- .Call(C_r_lfunc, x[todo], t[todo]) < 0
    todo <- todo[above]
    x[todo] <- x[todo] / 2
  }
  # Still above the root after 60 halvings: the solver starts from x0.
  x[todo] <- x0[todo]
  x
}

check_numeric_arg <- function(x, fn, arg) {
  if (!(is.numeric(x) || (is.logical(x) && all(is.na(x)))) || !is.null(dim(x))) {
    abort_arg(fn, arg, "must be a numeric vector, not ", describe_type(x))
  }
  invisible(x)
}

# Recycles the arguments to the longest length, as R's arithmetic does, but
# only where each length divides the longest: otherwise R would warn and go
# on with a pairing the user hardly meant, so it is an error here.
recycle_args <- function(args, fn) {
  lens <- vapply(args, length, 1L)
  n <- if (any(lens == 0L)) 0L else max(lens)
  if (n > 0L && any(n %% lens != 0L)) {
    shown <- lens[names(args) != "start" | lens != 1L]
    abort_arg(fn, names(args)[which(n %% lens != 0L)[1L]],
              "has a length that does not divide the longest argument's; the lengths are ",
              paste0("`", names(shown), "` ", shown, collapse = ", "),
              ". Give arguments of one length, or of lengths that divide the longest")
  }
  lapply(args, function(x) rep_len(as.double(x), n))
}

# Solves every valid element in one call of the solver's R-layer entry, which
# starts each element from its own start and returns, for each, the estimate
# and the status of its solve as values (bit 1: stopped at the limit of 1000
# updates; bit 2: the root found is not positive). The elements without an
# estimate are named in one warning that says what happened to each.
solve_elementwise <- function(fn, args, valid, invalid_text, solve) {
  n <- length(args[[1L]])
  out <- rep(NA_real_, n)
  problems <- character(n)
  bad_input <- !valid & !Reduce(`|`, lapply(args[setdiff(names(args), "start")], is.na),
                                 init = rep(FALSE, n))
  problems[bad_input] <- invalid_text
  idx <- which(valid)
  if (length(idx)) {
    res <- solve(lapply(args, function(x) x[idx]))
    capped <- bitwAnd(res$status, 1L) != 0L
    negative <- bitwAnd(res$status, 2L) != 0L
    text <- character(length(idx))
    text[capped] <- "the solver reported no convergence in 1000 updates"
    text[negative] <- "the solver reported a root <= 0, so no positive estimate"
    text[capped & negative] <- paste("the solver reported no convergence in 1000 updates,",
                                     "ending at a value <= 0")
    out[idx] <- ifelse(capped, NA_real_, res$estimate)
    problems[idx] <- text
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
