# Cox workloads, timed in this one process against glmnet: same data, same
# lambda values (100 from lambda_max down to 0.05 lambda_max), default
# standardization and tolerance, Breslow ties, the fastest of KORVANE_REPS
# alternating runs (default 3).
#
#   X1  cox lasso, dense 1000 x 10000, right-censored
#   X2  cox group lasso, dense 1000 x 10000, 2000 groups of 5 (against
#       korvane's own lasso on the same data: glmnet fits no group penalty)
#   X3  cox lasso, dense 100 000 x 50, strata and tied times (large n)
#   E   one evaluation of the partial likelihood, its gradient and diagonal
#       weights at n = 1e4, 1e5, 1e6 (entry and exit times, 10 strata): the
#       time per observation stays flat, the evaluation is O(n)
#
# Printed per workload: the times, the ratio korvane / reference, and the
# largest relative difference of the objective (korvane - glmnet) along the
# path, computed here from glmnet's own deviance function (negative: korvane
# lower).
#
#   Rscript bench/cox.R [X1 X3 E ...]

suppressPackageStartupMessages({
  library(korvane)
  library(glmnet)
  library(survival)
})

# the shared timing helpers, from this script's folder
source(sub("[^/]*$", "timing.R", c(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                            value = TRUE)), "bench/")[1]))
reps <- bench_reps()
only <- commandArgs(trailingOnly = TRUE)

survival_data <- function(n, p, seed, nonzero = 20, signal = 0.5, round_to = NULL) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  b <- numeric(p)
  b[sample.int(p, min(nonzero, p))] <- rnorm(min(nonzero, p), sd = signal)
  time <- rexp(n, exp(drop(x %*% b)))
  if (!is.null(round_to)) time <- ceiling(time / round_to) * round_to
  list(x = x, y = Surv(time, rbinom(n, 1, 0.7)))
}

## The lasso objective with standardize = TRUE: the partial-likelihood
## deviance over 2n plus lambda times the L1 norm of the standardized
## coefficients.
lasso_objective <- function(x, y, beta, lambda) {
  beta <- as.matrix(beta)
  s <- sqrt(colMeans(sweep(x, 2, colMeans(x))^2))
  dev <- glmnet::coxnet.deviance(x = x, y = y, beta = beta)
  dev / (2 * nrow(x)) + lambda * colSums(abs(beta * s))
}

lambdas <- function(x, y, alpha = 1, group = NULL) {
  lmax <- korvane(x, y, family = "cox", alpha = alpha, group = group, nlambda = 1)$lambda_max
  lmax * 0.05^seq(0, 1, length.out = 100)
}

report <- function(name, t, ref_name, gap = NA) {
  cat(sprintf("%-3s korvane %7.2f s  %-14s %7.2f s  ratio %5.2f  objective gap %s\n", name,
              t[["korvane"]], ref_name, t[[2L]], t[["korvane"]] / t[[2L]],
              if (is.na(gap)) "-" else sprintf("%.2e", gap)))
}

run_lasso <- function(name, d) {
  lam <- lambdas(d$x, d$y)
  fk <- function() korvane(d$x, d$y, family = "cox", alpha = 1, lambda = lam)
  fg <- function() glmnet::glmnet(d$x, d$y, family = "cox", lambda = lam)
  t <- fastest(list(korvane = fk, glmnet = fg))
  a <- fk()
  g <- fg()
  m <- min(length(a$lambda), length(g$lambda))
  ok <- seq_len(m)
  ok <- ok[unique(round(seq(1, m, length.out = 10)))]
  fa <- lasso_objective(d$x, d$y, a$beta[, ok], lam[ok])
  fgl <- lasso_objective(d$x, d$y, g$beta[, ok], lam[ok])
  report(name, t, "glmnet", max(relative_gap(fa, fgl)))
}

if (!length(only) || "X1" %in% only) run_lasso("X1", survival_data(1000, 10000, 1))

if (!length(only) || "X2" %in% only) {
  d <- survival_data(1000, 10000, 2)
  group <- rep(1:2000, each = 5)
  lam_g <- lambdas(d$x, d$y, alpha = 0, group = group)
  lam_l <- lambdas(d$x, d$y)
  t <- fastest(list(
    korvane = function() korvane(d$x, d$y, family = "cox", alpha = 0, group = group,
                                 lambda = lam_g),
    lasso = function() korvane(d$x, d$y, family = "cox", alpha = 1, lambda = lam_l)))
  report("X2", t, "korvane lasso")
}

if (!length(only) || "X3" %in% only) {
  d <- survival_data(100000, 50, 3, nonzero = 10, round_to = 0.01)
  run_lasso("X3", d)
}

if (!length(only) || "E" %in% only) {
  for (n in c(1e4, 1e5, 1e6)) {
    set.seed(4)
    stop_t <- rexp(n) + 0.01
    start_t <- stop_t * runif(n, 0, 0.9)
    surv <- list(cox_stop = stop_t, cox_start = start_t,
                 cox_status = as.integer(rbinom(n, 1, 0.7)),
                 cox_strata = as.integer(sample.int(10, n, TRUE) - 1L), cox_efron = 0L)
    eta <- rnorm(n)
    one <- system.time(korvane:::cox_eval(surv, NULL, eta))[["elapsed"]]
    many <- system.time(korvane:::cox_eval(surv, NULL, eta, evaluations = 21L))[["elapsed"]]
    per <- (many - one) / 20
    cat(sprintf("E   n = %7.0f  sort and first evaluation %.3f s, then %.4f s per evaluation, %.1f ns per observation\n",
                n, one, per, 1e9 * per / n))
  }
}
