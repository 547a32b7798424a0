# Interrupts in a child R process (callr), for the tests that a long fit
# stops at SIGINT and leaves its session usable.

# Waits until the child `p` prints "ready"; a child that dies or does not get
# ready within `limit` seconds stops the test with its standard error.
wait_ready <- function(p, limit = 60) {
  started <- Sys.time()
  repeat {
    if (any(grepl("ready", p$read_output_lines()))) return(invisible(p))
    if (!p$is_alive() || Sys.time() - started > limit) {
      stop("the child R process did not get ready: ",
           paste(p$read_error_lines(), collapse = "\n"), call. = FALSE)
    }
    Sys.sleep(0.05)
  }
}

# Runs, in a child R process with the installed package attached, `small()`
# (a seeded fit), then `long()` (a fit that would run far longer than the
# test), sends SIGINT one second into `long()`, and returns list(class,
# delay, same): the class of the condition caught (or "finished"), the
# seconds from the signal to the condition, and whether `small()` run again
# after it gives an identical fit. Both functions are run with the global
# environment around them, so they name only the package's objects.
interrupt_long_fit <- function(small, long) {
  environment(small) <- environment(long) <- globalenv()
  child <- function(lib, small, long) {
    .libPaths(c(lib, .libPaths()))
    library(Quelbrin)
    before <- small()
    cat("ready\n")
    caught <- tryCatch({
      long()
      list(class = "finished")
    }, interrupt = function(e) list(class = class(e)))
    caught$time <- as.numeric(Sys.time())
    caught$same <- identical(before, small())
    caught
  }
  lib <- dirname(system.file(package = "Quelbrin"))
  p <- callr::r_bg(child, list(lib = lib, small = small, long = long), stdout = "|",
                   stderr = "|")
  on.exit(p$kill(), add = TRUE)
  wait_ready(p)
  Sys.sleep(1)
  sent <- as.numeric(Sys.time())
  p$interrupt()
  p$wait(30000)
  res <- p$get_result()
  list(class = res$class, delay = res$time - sent, same = res$same)
}

# The same for one compiled call, in a callr session: `short()` (a seeded
# call) runs first, then `long()`, which gets SIGINT one second in. Returns
# list(poll, result, same): the session's state within one more second
# ("ready" once the call has come back), what `long()` gave ("interrupted"
# for the condition), and whether `short()` then repeats its first value.
interrupt_long_call <- function(short, long) {
  environment(short) <- environment(long) <- globalenv()
  rs <- callr::r_session$new(options = callr::r_session_options(libpath = .libPaths()))
  on.exit(rs$close(), add = TRUE)
  rs$run(function(short) {
    suppressPackageStartupMessages(library(Quelbrin))
    short <<- short
    before <<- short()
    NULL
  }, list(short = short))
  rs$call(function(long) tryCatch(long(), interrupt = function(e) "interrupted"),
          list(long = long))
  Sys.sleep(1)
  rs$interrupt()
  poll <- rs$poll_process(1000)
  result <- rs$read()$result
  list(poll = poll, result = result, same = rs$run(function() identical(short(), before)))
}
