#' Fit many stocks with many models, in parallel
#'
#' Fits every stock of a long data frame with every model given, as futures
#' over the current [future::plan()]: one after another in this session
#' under `plan(sequential)` (the default), on this machine's cores under
#' `plan(multisession)`, or on a cluster through a future backend such as
#' \pkg{future.batchtools}, with the same code. Each fit is one call of
#' [fit_sr()] or [fit_sp()]; a fit that fails, warns or does not converge is
#' recorded and the others go on.
#'
#' @section Data:
#' `data` holds one row per stock and year. The columns used are, by role,
#' `rec` and `ssb` for the stock-recruitment models and `catch` and `index`
#' for `"sp"`, and `year` when the column is there: each stock's rows are
#' then put in year order (which the surplus-production model needs) and the
#' years label its [fit_sp()] fit. `columns` maps roles to other column
#' names, e.g. `columns = c(rec = "R", ssb = "SSB", year = "yr")`. A
#' stock's series must be complete, except for the leading missing values of
#' `index` before the index starts (see [fit_sp()]).
#'
#' @section Further arguments:
#' Arguments in `...` go to [fit_sr()] (for `r models_doc("sr")`) or
#' [fit_sp()] (for `r models_doc("sp")`), each to the models whose function
#' takes it; a model constant such as `spr0` goes only to the models that
#' need it (`r models_doc("sr", models = constant_models())`). A value may
#' differ between stocks: give a vector or list named by stock, with a value
#' for every stock, such as `spr0 = c(north = 0.02, south = 0.035)`. It may
#' also differ between models: give a list named by model, such as
#' `prior = list(bevholt = c(h_shape1 = 2, h_shape2 = 2))`; a model left
#' out of such a list gets the default. A per-stock list may hold per-model
#' lists.
#'
#' @section Result:
#' `$summary` is a data frame with one row per stock, model and parameter:
#' `stock`, `model`, `parameter` (the Beverton-Holt steepness reads
#' `h_steepness` and the hockey stick's corner half-width `h_halfwidth`, since
#' both are `h` in their fits), the posterior `median`, the 2.5 % and
#' 97.5 % quantiles `q2.5` and `q97.5`, `rhat`, `ess_bulk` and `ess_tail`
#' (the rank-normalised R-hat and the bulk and tail effective sample sizes
#' of Vehtari et al. 2021, from \pkg{posterior}, as the fit's verdict judged
#' them: on at most 1000 draws per chain, every k-th draw of a longer run, see
#' [adapt_control()]; [summary()][summary.quelbrin_fit] of a kept fit gives
#' those of all the draws), `status` (`"converged"`,
#' `"not converged"`, `"failed"` or `"lost"`), `verdict` (the fit's
#' convergence verdict, `fit$convergence$verdict`, the error message of a
#' failed fit or the backend's message for a lost one, which have a single
#' row with `parameter` `NA`) and `warnings` (the
#' warnings the fit gave, joined by `"; "`, or `NA`). A fit converges when
#' it meets the targets of its `control` ([adapt_control()]); with the
#' adaptive sampler and `niter = NULL` each fit runs until it does or its
#' budget runs out.
#'
#' `$fits` holds the fits, `fits[[stock]][[model]]` (`NULL` for a failed
#' fit). With `keep = "summary"` there is no `$fits`: each worker reduces
#' its fit to its summary rows before returning it, so that the memory of
#' this session grows with the number of stocks but not with the number of
#' draws kept per fit.
#'
#' When any fit fails, is lost, warns or does not converge, `fit_many()`
#' gives one warning that counts them.
#'
#' @section Chunks and lost chunks:
#' The fits are sent to the plan's workers in chunks, one future per chunk,
#' and each chunk is collected on its own as it resolves. A chunk whose
#' worker dies, whose job is cancelled or runs out of walltime, or that
#' fails in any way outside the fits themselves, costs only its own fits:
#' they are sent again at once, beside the chunks still running, up to
#' `retries` times, and those still missing after that get one row each with `status` `"lost"` and the backend's message in
#' `verdict`. Every other fit is kept. A lost worker of a multisession or
#' cluster plan is replaced (the plan's workers are started afresh once the
#' running chunks are in) before more chunks go out. A retried chunk gives
#' the fits it would have given the first time, since each fit's stream
#' depends only on the seed and the fit's place (see Reproducibility).
#'
#' Chunks cost their start: about 0.01 s for a local worker, a second or
#' more for a job of a batch scheduler. With neither `chunk_size` nor
#' `chunk_seconds`, a local plan (sequential, multisession, multicore,
#' cluster, callr) gets about four chunks per worker, so that workers whose
#' fits take different times still end together. A batch plan
#' (\pkg{future.batchtools}, or any plan with no bound on its workers) sizes
#' its chunks by time, `chunk_seconds = 60`: the first four fits are made in
#' this session to time a fit, and kept, and the other chunks hold as many
#' fits as take about `chunk_seconds`; when that gives fewer chunks than the
#' plan has workers, the chunks shrink so that each worker gets one, to no
#' less than a sixth of `chunk_seconds`. Give `chunk_seconds` to size any
#' plan's chunks by time, or `chunk_size` to fix the number of fits per
#' chunk. On Slurm, a chunk of one to a few minutes keeps the scheduler's
#' cost per job (submission, queueing, starting R and loading Quelbrin)
#' small next to the fitting, and tell future how many jobs may run at once
#' (`plan(batchtools_slurm, workers = )`, 100 by default), so that the work
#' is spread over that many jobs. On a laptop the default is right: a few
#' chunks per core.
#'
#' @section Checkpoints:
#' With `checkpoint = dir`, each finished chunk is written to the directory
#' `dir` as it arrives (to a temporary file first, then renamed, so that a
#' run killed at any moment leaves only whole files). A second call with the
#' same data, models, arguments and `keep`, after the same [set.seed()],
#' reads the fits found there and makes only the missing ones; its result is
#' `identical()` to that of a run that was never interrupted. The directory
#' records what the run fits and the stream its fits draw from, and a call
#' that differs in either is refused, so that the fits of two runs are never
#' mixed. Lost fits are not written, so a resumed run makes them again.
#' The chunking and the plan may differ between the calls.
#'
#' @section Reproducibility:
#' Every fit draws from its own parallel-safe L'Ecuyer-CMRG stream: the
#' i-th stream after one seeded by a single draw from the session's
#' generator when `fit_many()` is called. So the fits depend on the seed,
#' the generator kind ([RNGkind()]) and each fit's place in the table (stock
#' by stock, the models within each stock), and on nothing else: not on the
#' plan, the number of workers, the chunks, the retries or a resumed
#' checkpoint, as long as no fit is ended by its time budget
#' (`adapt_control(max_seconds = )`), which depends on the machine. Set the
#' plan before calling [set.seed()]: some backends change the session's
#' generator kind when their plan is set (`future.mirai::mirai_multisession`
#' switches it to L'Ecuyer-CMRG), and the same seed then gives other streams
#' than under the default kind, though the same ones under every plan set
#' before it.
#'
#' Inside `fit_many()` the chains of each fit run one after another in the
#' worker that runs the fit: the parallel work is the fits, and a short fit
#' would pay more to start its chains as futures than they cost. With
#' `nested = TRUE` the chains run as futures of the plan's next level, so
#' that `plan(list(tweak(batchtools_slurm, resources = list(ncpus = 3)),
#' tweak(multicore, workers = 3)))` runs the three chains of each fit in
#' parallel inside its job; the fits are the same either way.
#'
#' @section Progress:
#' `fit_many()` reports its progress through \pkg{progressr}, counting the
#' fits of each chunk as the chunk is collected. The updates come from the
#' calling session, so the bar moves in the same way under every backend:
#' fit by fit in chunks under `plan(sequential)`, chunk by chunk under
#' multisession, multicore, cluster and callr plans, and job by job under
#' \pkg{future.batchtools}; fits read from a checkpoint count at once. To see
#' a progress bar, wrap the call in [progressr::with_progress()], or turn
#' progress on for the session with `progressr::handlers(global = TRUE)`;
#' [progressr::handlers()] chooses how it is shown. In a non-interactive R
#' session (Rscript, a batch job) progressr shows nothing unless
#' `options(progressr.enable = TRUE)` is set.
#'
#' @section Interrupts:
#' An interrupt (Ctrl-C) ends the call. Under a multisession or cluster
#' plan the workers still computing for it are stopped (a local
#' multisession worker is killed) and the plan's workers are started afresh,
#' so that the next call finds them free and the next seeded call gives
#' what it would have given before. With a checkpoint, the chunks finished
#' before the interrupt are kept in its directory.
#'
#' @section On a cluster:
#' The code does not change; only the plan does. With \pkg{future.batchtools}
#' and a Slurm template (see `vignette("cluster", package = "Quelbrin")`):
#' ```
#' library(future.batchtools)
#' plan(batchtools_slurm, template = "slurm.tmpl", workers = 100,
#'      resources = list(walltime = 3600, memory = 2048))
#' set.seed(1)
#' res <- fit_many(stocks, c("bevholt", "ricker"), spr0 = spr0_by_stock,
#'                 keep = "summary", checkpoint = "fits-checkpoint")
#' ```
#' Each chunk of fits becomes one job. Quelbrin must be installed where the
#' jobs run. `plan(cluster, workers = c("node1", "node2"))` from \pkg{future}
#' does the same over SSH.
#'
#' @param data A data frame with a stock column and the series' columns,
#'   one row per stock and year; see Data.
#' @param models Models to fit to every stock: any of
#'   `r models_doc(c("sr", "sp"))`.
#' @param stock Name of the column of `data` that names the stock.
#' @param ... Further arguments of [fit_sr()] or [fit_sp()], the same for
#'   every stock or given per stock or per model; see Further arguments.
#' @param columns Named character vector mapping the roles `rec`, `ssb`,
#'   `catch`, `index` and `year` to columns of `data`, when they are named
#'   otherwise.
#' @param keep `"fits"` keeps every fit in `$fits`; `"summary"` keeps only
#'   the summary table.
#' @param chunk_size Fits sent to a worker at a time, as one future. `NULL`
#'   chooses; see Chunks and lost chunks.
#' @param chunk_seconds Seconds that a chunk should last, when `chunk_size`
#'   is `NULL`. `NULL` gives 60 under a batch plan and about four chunks per
#'   worker under a local plan; see Chunks and lost chunks.
#' @param retries How many times the fits of a lost chunk are sent again.
#' @param checkpoint `NULL`, or the path of a directory where each finished
#'   chunk is written and from which a repeated call resumes; see
#'   Checkpoints.
#' @param nested `FALSE` runs the chains of each fit one after another in
#'   the worker that runs the fit; `TRUE` runs them as futures of the
#'   plan's next level.
#' @return An object of class `quelbrin_many`: a list with `summary`, `fits`
#'   (unless `keep = "summary"`), `stocks`, `models`, `keep` and `call`.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Buerkner, P.-C. (2021). Rank-normalization, folding, and localization:
#'   an improved R-hat for assessing convergence of MCMC. *Bayesian
#'   Analysis* 16, 667-718.
#' @seealso [fit_sr()], [fit_sp()], [print.quelbrin_many()]
#' @examples
#' # Three stocks: two simulated series and a copy of one with a bad value.
#' stocks <- rbind(
#'   data.frame(stock = "north", sim_ricker),
#'   data.frame(stock = "south", sim_segreg),
#'   data.frame(stock = "bad", transform(sim_segreg, rec = replace(rec, 3, -1)))
#' )
#' set.seed(1)
#' res <- fit_many(stocks, c("ricker", "segreg"))
#' res
#' head(res$summary)
#' res$fits$north$ricker
#'
#' # Beverton-Holt needs spr0, which may differ between stocks.
#' two <- rbind(data.frame(stock = "a", sim_bevholt),
#'              data.frame(stock = "b", sim_bevholt))
#' set.seed(2)
#' bh <- fit_many(two, "bevholt", spr0 = c(a = 0.02, b = 0.025), keep = "summary")
#' bh$summary[bh$summary$parameter == "S0", ]
#'
#' \dontrun{
#' # On two local cores, with a progress bar:
#' future::plan(future::multisession, workers = 2)
#' progressr::with_progress(res <- fit_many(stocks, c("ricker", "segreg")))
#' future::plan(future::sequential)
#' }
#' @export
fit_many <- function(data, models, stock = "stock", ..., columns = NULL,
                     keep = c("fits", "summary"), chunk_size = NULL, chunk_seconds = NULL,
                     retries = 1L, checkpoint = NULL, nested = FALSE) {
  fn <- "fit_many"
  cl <- match.call()
  if (missing(data)) abort_arg(fn, "data", "is required: a data frame with a stock column")
  if (!is.data.frame(data)) {
    abort_arg(fn, "data", "must be a data frame, not ", describe_type(data))
  }
  if (nrow(data) == 0L) abort_arg(fn, "data", "has no rows")
  # A tibble or data.table indexes as a plain data frame from here on.
  data <- as.data.frame(data)
  if (missing(models)) {
    abort_arg(fn, "models", "is required: any of ",
              paste0("\"", many_model_names(), "\"", collapse = ", "))
  }
  models <- check_models(models, fn)
  if (!is.character(stock) || length(stock) != 1L || is.na(stock) || !stock %in% names(data)) {
    abort_arg(fn, "stock", "must name a column of `data`, not ", format_value(stock))
  }
  keep <- check_choice(keep, c("fits", "summary"), fn, "keep")
  if (!is.null(chunk_size)) chunk_size <- check_count(chunk_size, fn, "chunk_size", 1L)
  if (!is.null(chunk_seconds)) chunk_seconds <- check_number(chunk_seconds, fn, "chunk_seconds", 0)
  retries <- check_count(retries, fn, "retries", 0L)
  nested <- check_flag(nested, fn, "nested")
  if (!is.null(checkpoint) &&
      (!is.character(checkpoint) || length(checkpoint) != 1L || is.na(checkpoint) ||
       !nzchar(checkpoint))) {
    abort_arg(fn, "checkpoint", "must be the path of a directory, not ", format_value(checkpoint))
  }
  columns <- check_columns(columns, data, models, fn)

  ids <- data[[stock]]
  if (anyNA(ids)) {
    abort_arg(fn, "stock", "column `", stock, "` must not contain missing values; ",
              which_text(is.na(ids)), " missing")
  }
  stocks <- if (is.factor(ids)) levels(droplevels(ids)) else unique(as.character(ids))
  args <- check_many_args(list(...), stocks, models, fn)

  known <- many_model_names()
  routes <- model_routes(args, models, known)
  rows <- split(seq_len(nrow(data)), factor(as.character(ids), levels = stocks))
  tasks <- vector("list", length(stocks) * length(models))
  i <- 0L
  for (s in stocks) {
    series <- stock_series(data, rows[[s]], columns)
    for (m in models) {
      i <- i + 1L
      tasks[[i]] <- list(stock = s, model = m, data = series$data, error = series$error,
                         args = model_args(args, s, m, routes[[m]], known))
    }
  }

  # Each fit draws from its own stream, the i-th after the one drawn from
  # the session's generator, whatever chunk or worker runs it.
  streams <- chain_streams(length(tasks))
  store <- if (!is.null(checkpoint)) {
    open_checkpoint(checkpoint, list(tasks = tasks, keep = keep), streams[[1L]], fn)
  }
  results <- run_many(tasks, streams, keep, chunk_size, chunk_seconds, retries, nested, store)

  summary <- bind_rows(lapply(results, `[[`, "rows"))
  out <- list(summary = summary)
  if (keep == "fits") {
    # The tasks run stock by stock, the models within each stock.
    nm <- length(models)
    out$fits <- lapply(stats::setNames(seq_along(stocks), stocks), function(i) {
      stats::setNames(lapply(results[(i - 1L) * nm + seq_len(nm)], `[[`, "fit"), models)
    })
  }
  out <- c(out, list(stocks = stocks, models = models, keep = keep, call = cl))
  out <- structure(out, class = "quelbrin_many")
  warn_problems(out, fn)
  out
}

# The stock-recruitment models, fitted by fit_sr(), then the production
# model, fitted by fit_sp().
many_model_names <- function() c(model_names("sr"), model_names("sp"))

many_function <- function(model) {
  if (identical(model_def(model)$kind, "sp")) "fit_sp" else "fit_sr"
}

# The roles of the data columns: the series of each kind of model, and the
# years.
many_roles <- c("rec", "ssb", "catch", "index", "year")
many_series <- list(sr = c("rec", "ssb"), sp = c("catch", "index"))

# Arguments of fit_sr() and fit_sp() that fit_many() sets itself.
many_reserved <- c("rec", "ssb", "catch", "index", "year", "model", "data")

check_models <- function(models, fn) {
  known <- many_model_names()
  if (!is.character(models) || length(models) == 0L || anyNA(models) ||
      !all(models %in% known)) {
    abort_arg(fn, "models", "must hold one or more of ",
              paste0("\"", known, "\"", collapse = ", "), ", not ",
              format_value(models))
  }
  if (anyDuplicated(models)) {
    abort_arg(fn, "models", "names \"", models[anyDuplicated(models)], "\" twice")
  }
  models
}

# The column of each role: the defaults, overridden by `columns`. The roles
# the models need must name columns of `data`; `year` is used only when its
# column is there, unless `columns` names it.
check_columns <- function(columns, data, models, fn) {
  out <- stats::setNames(many_roles, many_roles)
  if (!is.null(columns)) {
    if (!is.character(columns) || is.null(names(columns)) || anyNA(columns) ||
        !all(names(columns) %in% many_roles) || anyDuplicated(names(columns))) {
      abort_arg(fn, "columns", "must be a character vector named by any of ",
                paste(many_roles, collapse = ", "), ", not ", format_value(columns))
    }
    out[names(columns)] <- columns
  }
  kinds <- unique(vapply(models, function(m) model_def(m)$kind, ""))
  needed <- unlist(many_series[kinds], use.names = FALSE)
  for (role in needed) {
    if (!out[[role]] %in% names(data)) {
      abort_arg(fn, "data", "has no column \"", out[[role]], "\" for `", role, "`",
                if (is.null(columns) || !role %in% names(columns))
                  paste0(" (name it with `columns = c(", role, " = ...)`)"))
    }
    if (!is.numeric(data[[out[[role]]]])) {
      abort_arg(fn, "data", "column \"", out[[role]], "\" (`", role, "`) must be numeric, not ",
                describe_type(data[[out[[role]]]]))
    }
  }
  if (!out[["year"]] %in% names(data)) {
    if (!is.null(columns) && "year" %in% names(columns)) {
      abort_arg(fn, "data", "has no column \"", out[["year"]], "\" for `year`")
    }
    out <- out[names(out) != "year"]
  }
  out[c(needed, intersect("year", names(out)))]
}

# Checks the further arguments once for the whole call: every one is named,
# belongs to fit_sr() or fit_sp() for some model fitted, and, when given per
# stock or per model, names every stock and only models that are fitted.
check_many_args <- function(args, stocks, models, fn) {
  if (!length(args)) return(args)
  nm <- names(args)
  if (is.null(nm) || any(!nzchar(nm))) {
    abort_arg(fn, "...", "must hold named arguments of fit_sr() or fit_sp()")
  }
  if (anyDuplicated(nm)) abort_arg(fn, "...", "names `", nm[anyDuplicated(nm)], "` twice")
  known <- many_model_names()
  takers <- unique(vapply(models, many_function, ""))
  for (a in nm) {
    if (a %in% many_reserved) {
      abort_arg(fn, a, "is set by fit_many() from `data` and `columns`")
    }
    if (!any(vapply(takers, function(f) a %in% names(formals(f)), NA))) {
      abort_arg(fn, a, "is not an argument of ", paste0(takers, "()", collapse = " or "))
    }
  }
  # A model constant such as spr0 goes only to the models that declare it.
  for (a in intersect(nm, model_constants(known))) {
    if (!a %in% model_constants(models)) {
      users <- Filter(function(m) a %in% model_def(m)$constants, known)
      warning(fn, ": `", a, "` is used only by model = ",
              paste0("\"", users, "\"", collapse = ", "), "; ignored", call. = FALSE)
      args[[a]] <- NULL
    }
  }
  for (a in names(args)) {
    value <- args[[a]]
    if (by_name(value, stocks)) {
      miss <- setdiff(stocks, names(value))
      if (length(miss)) {
        abort_arg(fn, a, "is given per stock but has no value for stock ",
                  paste0("\"", utils::head(miss, 5L), "\"", collapse = ", "),
                  if (length(miss) > 5L) sprintf(" (and %d more)", length(miss) - 5L))
      }
      extra <- setdiff(names(value), stocks)
      if (length(extra) || anyDuplicated(names(value))) {
        abort_arg(fn, a, "is given per stock, so its names must be the stocks, each once; ",
                  "not ", format_value(if (length(extra)) extra else
                    names(value)[anyDuplicated(names(value))]))
      }
      for (s in stocks) check_per_model(value[[s]], models, known, fn, a)
    } else {
      check_per_model(value, models, known, fn, a)
    }
  }
  args
}

# A plain vector or list whose names include a stock (or a model) holds one
# value per stock (or model). Classed objects such as tune_control() never do.
by_name <- function(value, keys) {
  is.null(oldClass(value)) && !is.null(names(value)) && any(names(value) %in% keys)
}

is_per_model <- function(value, known) {
  is.list(value) && by_name(value, known) && all(names(value) %in% known)
}

check_per_model <- function(value, models, known, fn, arg) {
  if (is_per_model(value, known) && !all(names(value) %in% models)) {
    abort_arg(fn, arg, "gives values for models that are not fitted: ",
              format_value(setdiff(names(value), models)))
  }
}

model_constants <- function(models) {
  unique(unlist(lapply(models, function(m) model_def(m)$constants), use.names = FALSE))
}

# The further arguments of one fit: per-stock and per-model values resolved,
# and only the arguments the model's function takes.
# `takes` names the arguments the model takes (from model_routes()).
model_args <- function(args, stock, model, takes, known) {
  out <- list()
  for (a in intersect(names(args), takes)) {
    value <- args[[a]]
    if (by_name(value, stock)) value <- value[[stock]]
    if (is_per_model(value, known)) value <- value[[model]]
    if (!is.null(value)) out[[a]] <- value
  }
  out
}

# The names of the further arguments each model takes: those of its fitting
# function, less the constants of other models.
model_routes <- function(args, models, known) {
  others <- model_constants(known)
  lapply(stats::setNames(models, models), function(m) {
    takes <- setdiff(names(formals(many_function(m))), setdiff(others, model_def(m)$constants))
    intersect(names(args), takes)
  })
}

# One stock's series under the role names, in year order when there are
# years. A repeated year is that stock's error, not the whole call's.
stock_series <- function(data, rows, columns) {
  d <- data[rows, columns, drop = FALSE]
  names(d) <- names(columns)
  rownames(d) <- NULL
  error <- NULL
  if ("year" %in% names(d)) {
    dup <- anyDuplicated(d$year[!is.na(d$year)])
    if (dup) {
      error <- sprintf("fit_many: the stock has year %s more than once",
                       format(d$year[!is.na(d$year)][dup]))
    }
    d <- d[order(d$year), , drop = FALSE]
    rownames(d) <- NULL
  }
  list(data = d, error = error)
}

# The fits of all tasks, in task order, each a list of its summary rows and
# its fit (NULL unless kept). The tasks are cut into chunks, one future each,
# over the current plan; a chunk is resolved on its own, so a chunk whose
# worker dies or whose job vanishes costs only its own fits: they are sent
# again up to `retries` times, and rows with status "lost" and the backend's
# message stand for those still missing after that. With a checkpoint
# (`store`), each chunk is written as it arrives and the fits found there are
# not made again. Progress counts the fits of each chunk as the chunk
# resolves, here in the calling session, so it shows under every backend.
run_many <- function(tasks, streams, keep, chunk_size, chunk_seconds, retries, nested, store) {
  n <- length(tasks)
  results <- vector("list", n)
  if (!is.null(store)) {
    found <- read_checkpoint(store, n)
    results[found$index] <- found$results
  }
  progress <- progressr::progressor(steps = n)
  done <- sum(!vapply(results, is.null, NA))
  if (done) progress(amount = done, message = sprintf("%d of %d fits (checkpoint)", done, n))
  hook <- getOption("Quelbrin.many_hook")
  pending <- which(vapply(results, is.null, NA))

  # Keeps the fits of a finished chunk, writes them to the checkpoint and
  # counts them. A chunk runs the fits of its tasks, each from its own
  # stream (many_chunk()).
  keep_chunk <- function(index, value) {
    results[index] <<- value
    if (!is.null(store)) write_chunk(store, index, value)
    done <<- done + length(index)
    progress(amount = length(index), message = sprintf("%d of %d fits", done, n))
  }
  chunk_payload <- function(index) list(index = index, tasks = tasks[index], seeds = streams[index])

  workers <- future::nbrOfWorkers()
  batch <- batch_plan()
  if (is.null(chunk_seconds) && batch) chunk_seconds <- 60
  if (is.null(chunk_size) && !is.null(chunk_seconds) && length(pending)) {
    # The cost of a fit, from the first few fitted here, one at a time: they
    # are kept, and the chunks are sized so that a future lasts about
    # `chunk_seconds`. The first fit pays for loading and compiling what the
    # fits use, so it counts only when it is the only one.
    first <- pending[seq_len(min(4L, length(pending)))]
    times <- numeric(length(first))
    for (k in seq_along(first)) {
      started <- proc.time()[["elapsed"]]
      value <- with_user_stream(many_chunk(chunk_payload(first[k]), keep, nested, hook))
      times[k] <- proc.time()[["elapsed"]] - started
      keep_chunk(first[k], value)
    }
    cost <- max(mean(if (length(times) > 1L) times[-1L] else times), 1e-3)
    pending <- setdiff(pending, first)
    chunk_size <- chunk_by_time(length(pending), workers, cost, chunk_seconds)
  }
  if (is.null(chunk_size)) {
    # A few chunks per worker: the load evens out between workers whose fits
    # take different times, at the cost of a future per chunk.
    chunk_size <- max(1L, as.integer(ceiling(length(pending) / (4 * workers))))
  }

  # The chunks, and the attempts each has had; a lost chunk goes to the end
  # of the queue at once while it has attempts left, so that it runs beside
  # the others rather than after them.
  chunks <- split(pending, ceiling(seq_along(pending) / chunk_size))
  names(chunks) <- NULL
  attempts <- rep(1L, length(chunks))
  lost <- list()
  with_user_stream(run_futures(function() length(chunks), launch = function(i) {
    payload <- chunk_payload(chunks[[i]])
    future::future(quote(many_chunk_job(payload, keep, nested, hook)), substitute = FALSE,
                   globals = list(many_chunk_job = many_chunk_job, payload = payload,
                                  keep = keep, nested = nested, hook = hook),
                   packages = "Quelbrin", seed = payload$seeds[[1L]],
                   label = sprintf("Quelbrin-fits-%d-%d", chunks[[i]][1L], length(chunks[[i]])))
  }, settle = function(i, value) {
    if (!inherits(value, "condition")) {
      keep_chunk(chunks[[i]], value$value)
      return(FALSE)
    }
    if (attempts[i] <= retries) {
      chunks[[length(chunks) + 1L]] <<- chunks[[i]]
      attempts[length(chunks)] <<- attempts[i] + 1L
    } else {
      lost[[length(lost) + 1L]] <<- list(index = chunks[[i]], message = conditionMessage(value))
    }
    inherits(value, "FutureError")
  }, limit = if (is.finite(workers)) workers else Inf, max_wait = if (batch) 1 else 0.1))
  for (l in lost) {
    for (i in l$index) {
      results[[i]] <- list(rows = problem_rows(tasks[[i]], "lost", l$message, character()),
                           fit = NULL)
    }
  }
  results
}

# Fits per chunk when a chunk should last about `seconds`: `cost` seconds a
# fit. When that leaves workers idle (fewer chunks than workers), the chunks
# shrink so that every worker gets one, but to no less than a sixth of
# `seconds`, since each future costs its start (a second or more for a job
# of a batch scheduler).
chunk_by_time <- function(n, workers, cost, seconds) {
  size <- max(1, floor(seconds / cost))
  if (is.finite(workers) && ceiling(n / size) < workers) {
    size <- min(size, max(ceiling(n / workers), floor(seconds / (6 * cost)), 1))
  }
  as.integer(size)
}

# A plan whose futures are jobs of a batch scheduler (future.batchtools), or
# one with no bound on its workers: its futures are costly to start.
batch_plan <- function() {
  inherits(future::plan(), "batchtools") || !is.finite(future::nbrOfWorkers())
}

# The function each chunk's future runs. Its environment is the base
# environment, so that future ships only the globals given to it (see
# chain_job()); the worker loads Quelbrin and finds many_chunk() there.
many_chunk_job <- function(chunk, keep, nested, hook) {
  run <- get("many_chunk", envir = asNamespace("Quelbrin"))
  run(chunk, keep, nested, hook)
}
environment(many_chunk_job) <- baseenv()

# The fits of one chunk, each from its own stream. `hook`, when a function
# (the option Quelbrin.many_hook where fit_many() was called), is called
# first with the chunk's task indices, where the chunk runs; the tests use
# it to stop a worker or a session at a known point.
many_chunk <- function(chunk, keep, nested, hook = NULL) {
  if (is.function(hook)) hook(chunk$index)
  if (!nested) {
    op <- options(Quelbrin.chains_inline = TRUE)
    on.exit(options(op), add = TRUE)
  }
  lapply(seq_along(chunk$tasks), function(j) {
    assign(".Random.seed", chunk$seeds[[j]], envir = globalenv())
    many_task(chunk$tasks[[j]], keep)
  })
}

# A checkpoint directory: "run.rds" records what the run fits (the tasks
# with their data and arguments, and `keep`) and the stream of its first fit,
# which follows from the seed; each finished chunk is a file named by its
# first task and its number of tasks. A directory that records another run
# is refused, so that fits of two runs are never mixed.
open_checkpoint <- function(dir, key, seed, fn) {
  if (file.exists(dir) && !dir.exists(dir)) {
    abort_arg(fn, "checkpoint", "must be a directory, but \"", dir, "\" is a file")
  }
  if (!dir.exists(dir) && !dir.create(dir, recursive = TRUE, showWarnings = FALSE)) {
    abort_arg(fn, "checkpoint", "names a directory that cannot be created: \"", dir, "\"")
  }
  run <- file.path(dir, "run.rds")
  if (file.exists(run)) {
    old <- tryCatch(readRDS(run), error = function(e) NULL)
    if (!is.list(old) || !identical(names(old), c("key", "seed"))) {
      abort_arg(fn, "checkpoint", "directory \"", dir, "\" holds a \"run.rds\" that is not ",
                "a checkpoint of fit_many(); use another directory")
    }
    if (!identical(old$key, key)) {
      abort_arg(fn, "checkpoint", "directory \"", dir, "\" holds fits of a run with other ",
                "data or arguments; use another directory, or repeat that run's call")
    }
    if (!identical(old$seed, seed)) {
      abort_arg(fn, "checkpoint", "directory \"", dir, "\" holds fits of a run from another ",
                "seed; call set.seed() as before that run, or use another directory")
    }
  } else {
    write_atomic(list(key = key, seed = seed), run)
  }
  list(dir = dir)
}

# The fits a checkpoint holds: their task indices and results. A file that
# cannot be read (it cannot be half written, see write_atomic()) is left out,
# and its fits are made again.
read_checkpoint <- function(store, n) {
  files <- list.files(store$dir, pattern = "^fits-[0-9]+-[0-9]+\\.rds$", full.names = TRUE)
  index <- integer()
  results <- list()
  for (f in files) {
    chunk <- tryCatch(readRDS(f), error = function(e) NULL)
    if (!is.list(chunk) || !is.numeric(chunk$index) || length(chunk$index) !=
        length(chunk$results) || any(chunk$index < 1 | chunk$index > n)) next
    index <- c(index, chunk$index)
    results <- c(results, chunk$results)
  }
  list(index = index, results = results)
}

write_chunk <- function(store, index, value) {
  path <- file.path(store$dir, sprintf("fits-%07d-%07d.rds", index[1L], length(index)))
  tryCatch(write_atomic(list(index = index, results = value), path), error = function(e) {
    warning("fit_many: could not write the checkpoint file \"", path, "\": ",
            conditionMessage(e), call. = FALSE)
  })
}

# Writes an object to `path` through a temporary file in the same directory
# and a rename, so that a run killed while writing leaves either the whole
# file or none.
write_atomic <- function(object, path) {
  tmp <- tempfile(".tmp-", tmpdir = dirname(path), fileext = ".rds")
  on.exit(if (file.exists(tmp)) unlink(tmp), add = TRUE)
  saveRDS(object, tmp)
  if (!file.rename(tmp, path)) stop("cannot rename the temporary file", call. = FALSE)
  invisible(path)
}

# The work of one fit: fits one stock with one model, records its warnings
# and reduces it to its summary rows (and the fit, when kept).
many_task <- function(task, keep) {
  warnings <- character()
  fit <- tryCatch(
    withCallingHandlers(
      {
        if (!is.null(task$error)) stop(task$error, call. = FALSE)
        many_fit(task)
      },
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }),
    error = function(e) e)
  failed <- inherits(fit, "error")
  rows <- if (failed) {
    problem_rows(task, "failed", conditionMessage(fit), warnings)
  } else {
    fit_rows(task, fit, warnings)
  }
  list(rows = rows, fit = if (keep == "fits" && !failed) fit)
}

# Calls fit_sr() or fit_sp() on the stock's data frame, with the series
# named by column. Every value is written into the call, so that the fit's
# recorded call stands on its own: update(fit, prior = ...) refits it from
# wherever it is called, as for a fit made at the prompt.
many_fit <- function(task) {
  kind <- model_def(task$model)$kind
  series <- c(many_series[[kind]], intersect("year", names(task$data)))
  call_args <- stats::setNames(lapply(series, as.name), series)
  if (kind == "sr") call_args$model <- task$model
  call_args$data <- task$data
  call_args[names(task$args)] <- task$args
  fun <- call("::", as.name("Quelbrin"), as.name(many_function(task$model)))
  eval(as.call(c(fun, call_args)), baseenv())
}

# The summary rows of a fit, as a list of equal-length columns (bound into a
# data frame once, for all fits, by bind_rows()). R-hat and the ESS are those
# the verdict judged, so that each row agrees with its status, and a fit
# costs no more here than its run: those of all the draws of a default fit
# (3 chains of 10000) would take about three times as long as the fit.
fit_rows <- function(task, fit, warnings) {
  tab <- draws_table(fit$draws, fit$convergence$table)
  k <- nrow(tab)
  list(stock = rep(task$stock, k), model = rep(task$model, k),
       parameter = many_parameter_names(task$model, rownames(tab)),
       median = tab[["50%"]], q2.5 = tab[["2.5%"]], q97.5 = tab[["97.5%"]],
       rhat = tab$rhat, ess_bulk = tab$ess_bulk, ess_tail = tab$ess_tail,
       status = rep(if (isTRUE(fit$convergence$converged)) "converged" else "not converged", k),
       verdict = rep(fit$convergence$verdict, k), warnings = rep(join_warnings(warnings), k))
}

# A parameter whose plain name means different things in different models
# (`h`, the steepness of the Beverton-Holt curve and the half-width of the
# hockey stick's corner) gets, in a table of many models, the name its
# model's declaration gives it (many_names).
many_parameter_names <- function(model, names) {
  renamed <- model_def(model)$many_names
  hit <- names %in% names(renamed)
  names[hit] <- renamed[names[hit]]
  names
}

# The single row of a fit that failed (`status` "failed", the error's
# message) or was lost with its chunk ("lost", the backend's message).
problem_rows <- function(task, status, message, warnings) {
  list(stock = task$stock, model = task$model, parameter = NA_character_,
       median = NA_real_, q2.5 = NA_real_, q97.5 = NA_real_, rhat = NA_real_,
       ess_bulk = NA_real_, ess_tail = NA_real_, status = status, verdict = message,
       warnings = join_warnings(warnings))
}

join_warnings <- function(warnings) {
  if (length(warnings)) paste(unique(warnings), collapse = "; ") else NA_character_
}

bind_rows <- function(rows) {
  cols <- names(rows[[1L]])
  out <- lapply(stats::setNames(cols, cols), function(col) {
    unlist(lapply(rows, `[[`, col), use.names = FALSE)
  })
  as.data.frame(out, stringsAsFactors = FALSE, optional = TRUE)
}

warn_problems <- function(x, fn) {
  fits <- unique(x$summary[c("stock", "model", "status", "warnings")])
  n_failed <- sum(fits$status == "failed")
  n_lost <- sum(fits$status == "lost")
  n_slow <- sum(fits$status == "not converged")
  n_warned <- sum(!is.na(fits$warnings))
  if (n_failed + n_lost + n_slow + n_warned == 0L) return(invisible())
  what <- c(if (n_failed) sprintf("%d failed", n_failed),
            if (n_lost) sprintf("%d were lost with their chunk (run again to fit them)", n_lost),
            if (n_slow) sprintf("%d did not converge", n_slow),
            if (n_warned) sprintf("%d gave warnings", n_warned))
  warning(sprintf("%s: of %d fits, %s; see `status`, `verdict` and `warnings` in $summary",
                  fn, nrow(fits), paste(what, collapse = ", ")), call. = FALSE)
}

#' Print the fits of many stocks
#'
#' Shows how many stocks and models were fitted, how many fits converged,
#' did not converge or failed, what went wrong with the first few that did
#' not converge or failed, and the first rows of the summary table.
#'
#' @param x A result of [fit_many()].
#' @param n Number of summary rows and of problems shown.
#' @param digits Significant digits of the numbers shown.
#' @param ... Unused.
#' @return `x`, invisibly.
#' @examples
#' set.seed(1)
#' stocks <- rbind(data.frame(stock = "a", sim_ricker),
#'                 data.frame(stock = "b", sim_ricker))
#' res <- fit_many(stocks, "ricker", keep = "summary")
#' print(res, n = 3)
#' @export
print.quelbrin_many <- function(x, n = 6, digits = 3, ...) {
  sm <- x$summary
  fits <- unique(sm[c("stock", "model", "status", "verdict", "warnings")])
  cat(sprintf("Quelbrin fits: %d stock%s x %d model%s (%s), %d fits\n", length(x$stocks),
              if (length(x$stocks) == 1L) "" else "s", length(x$models),
              if (length(x$models) == 1L) "" else "s", paste(x$models, collapse = ", "),
              nrow(fits)))
  counts <- table(factor(fits$status, c("converged", "not converged", "failed", "lost")))
  if (!counts[["lost"]]) counts <- counts[names(counts) != "lost"]
  cat(sprintf("  %s: %d", names(counts), as.vector(counts)), sep = "\n")
  if (any(!is.na(fits$warnings))) {
    cat(sprintf("  with warnings: %d\n", sum(!is.na(fits$warnings))))
  }
  cat(if (x$keep == "fits") "  fits kept in $fits\n" else "  summary only (keep = \"summary\")\n")
  bad <- fits[fits$status != "converged" | !is.na(fits$warnings), , drop = FALSE]
  if (nrow(bad)) {
    cat("\nFits to look at:\n")
    shown <- utils::head(bad, n)
    lines <- sprintf("  %s, %s: %s%s", shown$stock, shown$model, shown$verdict,
                     ifelse(is.na(shown$warnings), "", paste0(" [warnings: ", shown$warnings, "]")))
    cat(lines, sep = "\n")
    if (nrow(bad) > n) cat(sprintf("  ... and %d more\n", nrow(bad) - n))
  }
  cat(sprintf("\n$summary: %d rows; the first %d:\n", nrow(sm), min(n, nrow(sm))))
  top <- utils::head(sm, n)
  nums <- top[c("median", "q2.5", "q97.5", "rhat", "ess_bulk")]
  head_rows <- data.frame(top[c("stock", "model", "parameter")], format_summary(nums, digits),
                          check.names = FALSE)
  print(head_rows, row.names = FALSE, right = TRUE)
  invisible(x)
}
