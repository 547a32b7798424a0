# Running futures so that nothing is left behind: the chains of a round and
# the chunks of fit_many() go through run_futures(), which collects each
# future as it resolves and, when the loop ends early (an interrupt, an
# error), leaves the plan's workers free for the next call.

# Runs `n` futures, at most `limit` at a time; `n` may also be a function
# that gives the number of futures so far, for a queue that grows as
# `settle()` adds futures to it. `launch(i)` creates future i;
# `settle(i, value)` receives, once future i has resolved, either
# `list(value = )` or the condition that resolving or collecting it raised
# (a FutureError when the worker died or the job vanished). `settle()`
# returns TRUE when the future's worker was lost: then no further future
# starts until the running ones have settled, and the plan's workers are
# started afresh (restart_workers()) before the rest go out, since a dead
# worker of a cluster plan fails every future sent to it afterwards.
run_futures <- function(n, launch, settle, limit = Inf, max_wait = 0.1) {
  count <- if (is.function(n)) n else function() n
  futures <- list()
  # 0: not started, 1: running, 2: settled.
  state <- integer()
  launching <- FALSE
  finished <- FALSE
  on.exit(if (!finished) abandon_futures(futures[state == 1L], launching))
  restart <- FALSE
  wait <- 0.002
  repeat {
    grow <- count() - length(state)
    if (grow > 0L) {
      state <- c(state, integer(grow))
      futures <- c(futures, vector("list", grow))
    }
    while (!restart && sum(state == 1L) < limit && any(state == 0L)) {
      i <- which(state == 0L)[1L]
      launching <- TRUE
      futures[[i]] <- launch(i)
      state[i] <- 1L
      launching <- FALSE
    }
    running <- which(state == 1L)
    if (!length(running)) {
      if (!restart && count() == length(state)) break
      restart_workers()
      restart <- FALSE
      next
    }
    progressed <- FALSE
    for (i in running) {
      done <- tryCatch(future::resolved(futures[[i]]), error = function(e) e)
      if (isFALSE(done)) next
      value <- if (inherits(done, "condition")) done else
        tryCatch(list(value = future::value(futures[[i]])), error = function(e) e)
      lost <- settle(i, value)
      state[i] <- 2L
      futures[i] <- list(NULL)
      restart <- restart || isTRUE(lost)
      progressed <- TRUE
    }
    # Poll often while futures resolve quickly, then back off to
    # `max_wait`, which costs nothing next to a chunk of fits or a job (a
    # batch backend asks the scheduler at each poll, so it polls less often).
    if (progressed) {
      wait <- 0.002
    } else {
      Sys.sleep(wait)
      wait <- min(2 * wait, max_wait)
    }
  }
  finished <- TRUE
  invisible()
}

# The futures that a loop left running, after an interrupt or an error. A
# worker of a cluster plan (multisession, cluster) that still computes, or
# whose result was being read when the interrupt came, would hand that
# stale result, or half of it, to the next future sent to it ("cannot read
# workspace version"), and every later future would fail. So a result that
# is ready is collected and dropped; a worker still busy is stopped (a local
# multisession worker is killed at once, so that it does not compute on for
# nothing) and the plan's workers are started afresh. Futures of other
# backends (multicore, callr, batchtools) own their process or job and are
# left to finish.
abandon_futures <- function(futures, launching = FALSE) {
  futures <- Filter(Negate(is.null), futures)
  stale <- launching && inherits(future::plan(), "cluster")
  for (f in futures) {
    if (!inherits(f, "ClusterFuture")) next
    done <- tryCatch(isTRUE(future::resolved(f)), error = function(e) FALSE)
    if (done) {
      collected <- tryCatch({
        future::value(f)
        TRUE
      }, error = function(e) FALSE)
      if (collected) next
    }
    stale <- TRUE
    if (inherits(future::plan(), "multisession")) kill_worker(f)
  }
  if (stale) restart_workers()
  invisible()
}

# Ends the local process of the worker that runs a cluster future.
kill_worker <- function(f) {
  node <- tryCatch(f$workers[[f$node]], error = function(e) NULL)
  pid <- node$session_info$process$pid
  local <- isTRUE(attr(node$host, "localhost")) || identical(node$host, "localhost")
  if (local && is.numeric(pid) && length(pid) == 1L && !is.na(pid) && pid != Sys.getpid()) {
    tools::pskill(pid)
  }
  invisible()
}

# Starts the workers of a cluster plan afresh: setting the same plan again
# stops the old workers and launches new ones. Other plans need nothing.
restart_workers <- function() {
  if (inherits(future::plan(), "cluster")) {
    stack <- future::plan("list")
    future::plan(stack, substitute = FALSE, .skip = FALSE)
  }
  invisible()
}
