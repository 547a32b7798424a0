# The declarations of the models, built when the package is built: one
# namespace object ".declared_<name>" per declare_<name>() of R/model-*.R,
# which model_def() finds. Building a declaration runs its factory and
# checks its prior table; done here, a session's first fit does neither.
# (This file comes last in the collation, after every factory and the
# helpers they call.)
#
# Each is stored in two parts (see model_core()): ".declared_<name>", what
# a fit by the adaptive sampler runs, and ".declared_<name>_rest", the
# elements that only the other samplers, the methods and the help pages
# read, with the order of the whole declaration's elements.
local({
  ns <- environment(model_def)
  for (maker in ls(ns, pattern = "^declare_[a-z0-9_]+$")) {
    def <- with_prior_table(get(maker, envir = ns)())
    name <- paste0(built_prefix, sub("^declare_", "", maker))
    rest <- names(def) %in% declaration_rest
    assign(name, def[!rest], envir = ns)
    assign(paste0(name, rest_suffix), list(elements = def[rest], order = names(def)),
           envir = ns)
  }
})

# The settings of adapt_control() and tune_control() called without
# arguments, the `control` and `tune` of every default fit: they depend on
# nothing but the functions' own defaults, so they are built here once.
default_adapt_control <- do.call(new_adapt_control, as.list(formals(adapt_control)))
default_tune_control <- do.call(new_tune_control, as.list(formals(tune_control)))
