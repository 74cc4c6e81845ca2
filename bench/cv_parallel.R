# Cross-validation of a lasso path (alpha = 1, a generated 100-value path) on a
# dense Gaussian design, by default 2000 x 20000 with 10 folds: cv_korvane()
# with the folds run one after another (future's sequential plan) against the
# same call on two workers, timed in the same run, alternating, the fastest
# run of each counting. Two kinds of workers: two R processes started once,
# before the timings, as a long-lived cluster would be (future's cluster
# plan; each run sends them the design), and two forked copies of this
# session (the multicore plan, which shares the design without sending it).
# Prints the times, the ratios, and whether the results are identical; and,
# in each run, how much faster two forked processes get through fold fits
# than one: the fold fits are bound by memory bandwidth, which the two cores
# share, so it stays well below 2.
#
#   Rscript bench/cv_parallel.R [n] [p] [nfolds] [runs] [seed]

suppressPackageStartupMessages({
  library(korvane)
  library(future)
})

args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 2000
p <- if (length(args) >= 2) args[2] else 20000
nfolds <- if (length(args) >= 3) args[3] else 10
runs <- if (length(args) >= 4) args[4] else 5
seed <- if (length(args) >= 5) args[5] else 1

set.seed(seed)
x <- matrix(rnorm(n * p), n, p)
beta <- numeric(p)
beta[sample.int(p, 20)] <- rnorm(20, sd = 2)
y <- drop(x %*% beta) + rnorm(n)
foldid <- sample(rep_len(seq_len(nfolds), n))

# The design is larger than future's default limit on the data sent to a
# worker (500 MiB) for the larger sizes.
options(future.globals.maxSize = 4 * 1024^3)
cv_run <- function() cv_korvane(x, y, alpha = 1, foldid = foldid)

workers <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())

# How much of two cores this job gets right now: a busy loop run on both
# workers at once against the same loop on one. About 2 on an idle machine;
# on a shared one the scheduler may give the job less (the other sessions'
# work takes the rest), and no plan can then run the folds faster.
capacity <- function() {
  burn <- quote({ s <- 0; for (i in 1:2e7) s <- s + i; s })
  one <- system.time(parallel::clusterCall(workers[1], eval, burn))[["elapsed"]]
  two <- system.time(parallel::clusterCall(workers, eval, burn))[["elapsed"]]
  2 * one / two
}

# How much faster two processes fit folds than one: folds 1-2 and folds 3-4
# (on the design sorted by fold, as cv_korvane() fits them) one after the
# other in this session, against folds 1-2 and 3-4 in two forked copies at
# once. The fold fits are bound by memory bandwidth (each reads the design
# about 25 times) and the two cores share it. Short and noisy: a rough
# measure of what two workers can gain on the folds, not a bound to the
# digit.
ns <- asNamespace("korvane")
fold_lambda <- ns$cv_planned_lambda(x, y, list(), 1, FALSE)
ord <- order(foldid)
x_sorted <- ns$take_rows(x, ord)
y_sorted <- y[ord]
f_sorted <- foldid[ord]
fit_folds <- function(folds) {
  for (k in folds) {
    held <- which(f_sorted == k)
    ns$korvane_fit(x_sorted, y_sorted[-held], alpha = 1, lambda = fold_lambda,
                   hole = list(first = held[1L], len = length(held)))
  }
  invisible(NULL)
}
fold_scaling <- function() {
  one <- system.time({
    fit_folds(1:2)
    fit_folds(3:4)
  })[["elapsed"]]
  two <- system.time(parallel::mccollect(list(parallel::mcparallel(fit_folds(1:2)),
                                              parallel::mcparallel(fit_folds(3:4)))))[["elapsed"]]
  one / two
}

forks <- future::supportsMulticore()
t_full <- system.time(korvane(x, y, alpha = 1))[["elapsed"]]
t_seq <- t_par <- t_fork <- cap <- bw <- rep(NA_real_, runs)
for (r in seq_len(runs)) {
  cap[r] <- capacity()
  if (forks) bw[r] <- fold_scaling()
  plan(sequential)
  t_seq[r] <- system.time(cv_seq <- cv_run())[["elapsed"]]
  plan(cluster, workers = workers)
  t_par[r] <- system.time(cv_par <- cv_run())[["elapsed"]]
  if (forks) {
    plan(multicore, workers = 2L)
    t_fork[r] <- system.time(cv_fork <- cv_run())[["elapsed"]]
  } else cv_fork <- cv_par
  cat(sprintf(paste("run %d: sequential %.1f s, 2 processes %.1f s (%.2fx), 2 forks %.1f s",
                    "(%.2fx); cores available %.2f; fold fits in 2 forks at once %.2fx\n"),
              r, t_seq[r], t_par[r], t_seq[r] / t_par[r], t_fork[r], t_seq[r] / t_fork[r],
              cap[r], bw[r]))
}
plan(sequential)

same <- function(a, b) {
  identical(a$cvm, b$cvm) && identical(a$cvsd, b$cvsd) && identical(a$lambda_min, b$lambda_min)
}
best <- function(t) min(t, na.rm = TRUE)
cat(sprintf("\n%d x %d lasso, %d folds, %d penalty values\n", n, p, nfolds,
            length(cv_seq$lambda)))
cat(sprintf("path on all the data (in the calling session, meanwhile in the parallel runs): %.1f s\n",
            t_full))
cat(sprintf("fastest of %d: sequential %.2f s; 2 processes %.2f s, speed-up %.3fx; ", runs,
            best(t_seq), best(t_par), best(t_seq) / best(t_par)))
cat(sprintf("2 forks %.2f s, speed-up %.3fx\n", best(t_fork), best(t_seq) / best(t_fork)))
if (forks) {
  cat(sprintf(paste("two forks fitting folds at once get through them %.2fx faster than one",
                    "(median of %d): the folds share the memory bandwidth\n"),
              stats::median(bw), runs))
}
cat(sprintf("CV curves and lambda_min identical: %s\n",
            same(cv_seq, cv_par) && same(cv_seq, cv_fork)))
parallel::stopCluster(workers)
