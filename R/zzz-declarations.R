# The declarations of the models, built when the package is built: one
# namespace object ".declared_<name>" per declare_<name>() of R/model-*.R,
# which model_def() finds. Building a declaration runs its factory and
# checks its prior table; done here, a session's first fit does neither.
# (This file comes last in the collation, after every factory and the
# helpers they call.)
local({
  ns <- environment(model_def)
  for (maker in ls(ns, pattern = "^declare_[a-z0-9_]+$")) {
    def <- with_prior_table(get(maker, envir = ns)())
    assign(paste0(built_prefix, sub("^declare_", "", maker)), def, envir = ns)
  }
})
