# The biomass trajectories of a production fit, recomputed on demand.
#
# A production fit keeps the parameters of its draws only: the biomass
# K B_t of every year follows from (r, K, dep0) and the catches by the
# model's recursion, and storing it would cost a column per year per draw
# (about 400 MB for 1,000 years). sp_biomass() is the one way every output
# (status, plots, predict, project, loo, summary(biomass = TRUE),
# as_draws_*(biomass = TRUE), as.mcmc.list) reaches it. It recomputes the
# trajectories in compiled code (spBiomass) from the draws' r, dep0 (the
# column, when estimated, else the fixed value), p (likewise) and their K on the entry's
# scale (fit$K_internal), with the entry's internal catches, and forms the
# product in the sampling entries' order, so that the values are identical()
# to those the entries would have stored. A fit that holds `biomass` itself
# (made before, or by a production model that stores its trajectories) is
# read as it is.
#
# rows: indices into the pooled draws (do.call(rbind, fit$draws)), NULL for
# all; by_chain = TRUE gives a list of one matrix per chain instead (rows
# then unused). Columns are named by year.
sp_biomass <- function(fit, rows = NULL, by_chain = FALSE) {
  if (!is.null(fit$biomass)) {
    if (by_chain) return(fit$biomass)
    bio <- do.call(rbind, fit$biomass)
    return(if (is.null(rows)) bio else bio[rows, , drop = FALSE])
  }
  if (by_chain) {
    return(lapply(seq_along(fit$draws), function(i) {
      sp_trajectories(fit, fit$draws[[i]], fit$K_internal[[i]][, 1L])
    }))
  }
  draws <- do.call(rbind, fit$draws)
  K <- unlist(lapply(fit$K_internal, function(k) k[, 1L]), use.names = FALSE)
  if (!is.null(rows)) {
    draws <- draws[rows, , drop = FALSE]
    K <- K[rows]
  }
  sp_trajectories(fit, draws, K)
}

sp_trajectories <- function(fit, draws, K) {
  dep0 <- if (is.na(fit$args$dep0)) draws[, "dep0"] else fit$args$dep0
  bio <- .Call(C_spBiomass, as.double(draws[, "r"]), as.double(K), as.double(dep0),
               fit$args$catch, as.double(sp_draw_shape(fit, draws)), fit$scale[["catch"]])
  dimnames(bio) <- list(NULL, format(fit$data$year, trim = TRUE))
  bio
}

# The rows of `total` pooled draws that ndraws keeps: all, or ndraws spread
# evenly over them.
pooled_rows <- function(total, ndraws) {
  if (is.null(ndraws) || total <= ndraws) return(seq_len(total))
  unique(round(seq(1, total, length.out = ndraws)))
}
