# Timing shared by the benchmark scripts, which source this file from their
# own folder (see their first lines).
#
# Times are elapsed seconds in this one process. Every function is run `reps`
# times, the functions taking turns, and each keeps its fastest run: a slow
# spell of the shared machine then falls on all of them alike.

## Number of runs: KORVANE_REPS in the environment, or `default`.
bench_reps <- function(default = 3L) as.integer(Sys.getenv("KORVANE_REPS", default))

## Fastest elapsed time of each function in the named list `fns`, named like
## it. With keep = TRUE the values of the last run of each function are kept
## in attr(, "values"); otherwise no value outlives its run.
fastest <- function(fns, reps = bench_reps(), keep = FALSE, collect = TRUE) {
  t <- rep(Inf, length(fns))
  values <- vector("list", length(fns))
  for (r in seq_len(reps)) {
    for (k in seq_along(fns)) {
      if (collect) gc(FALSE)
      t[k] <- min(t[k], system.time(v <- fns[[k]]())[["elapsed"]])
      if (keep) values[[k]] <- v
      rm(v)
    }
  }
  t <- stats::setNames(t, names(fns))
  if (keep) attr(t, "values") <- stats::setNames(values, names(fns))
  t
}

## Relative objective differences (ours - reference) / |reference|: negative
## where ours is lower.
relative_gap <- function(ours, reference) (ours - reference) / abs(reference)
