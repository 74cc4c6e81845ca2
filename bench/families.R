# Poisson workloads with observation weights and an offset, timed in this one
# process against glmnet: same data, same lambda values (100 from lambda_max
# down to 0.05 lambda_max), default standardization, the fastest of
# KORVANE_REPS alternating runs (default 3).
#
#   P1  poisson lasso, dense 1000 x 10000
#   P2  poisson group lasso, dense 1000 x 10000, 2000 groups of 5
#   P3  poisson lasso, sparse 10000 x 20000, 0.5 % filled
#   P4  poisson group lasso, sparse 10000 x 20000, 4000 groups of 5
#
# glmnet fits no group penalty: P2 and P4 are timed against glmnet's lasso on
# the same data and sequence length (the work a user would otherwise do), and
# their objective is that of the group lasso alone. Printed per workload: the
# times, the ratio korvane / glmnet, and the largest relative difference of
# the documented objective korvane - glmnet along the path (negative:
# korvane lower).
#
#   Rscript bench/families.R [P1 P3 ...]

suppressPackageStartupMessages({
  library(korvane)
  library(glmnet)
  library(Matrix)
})

# the shared timing helpers, from this script's folder
source(sub("[^/]*$", "timing.R", c(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                            value = TRUE)), "bench/")[1]))
reps <- bench_reps()
only <- commandArgs(trailingOnly = TRUE)

counts_data <- function(x, seed, nonzero = 20, signal = 0.3) {
  set.seed(seed)
  n <- nrow(x)
  p <- ncol(x)
  b <- numeric(p)
  b[sample.int(p, nonzero)] <- rnorm(nonzero, sd = signal)
  exposure <- runif(n, 0.5, 3)
  offset <- log(exposure)
  eta <- as.vector(x %*% b) + offset - 0.5
  list(x = x, y = rpois(n, exp(eta)), weights = runif(n, 0.5, 1.5), offset = offset)
}

dense <- function(seed) {
  set.seed(seed)
  counts_data(matrix(rnorm(1000 * 10000), 1000), seed + 100)
}
sparse <- function(seed) {
  set.seed(seed)
  x <- Matrix::rsparsematrix(10000, 20000, density = 0.005, rand.x = function(k) rnorm(k))
  counts_data(x, seed + 100, signal = 0.6)
}

workloads <- list(
  P1 = list(data = function() dense(1), group = NULL, alpha = 1),
  P2 = list(data = function() dense(2), group = rep(1:2000, each = 5), alpha = 0),
  P3 = list(data = function() sparse(3), group = NULL, alpha = 1),
  P4 = list(data = function() sparse(4), group = rep(1:4000, each = 5), alpha = 0)
)
if (length(only)) workloads <- workloads[intersect(names(workloads), only)]
glmnet_goal <- 0.5

## The documented objective with standardize = TRUE: half the weighted mean
## Poisson deviance plus the penalty of the coefficients scaled by the
## weighted standard deviations of their columns.
objective <- function(d, group, alpha, a0, beta, lambda) {
  beta <- as.matrix(beta)
  w <- d$weights / sum(d$weights)
  x <- d$x
  mu <- Matrix::colSums(w * x)
  s <- sqrt(pmax(Matrix::colSums(w * x^2) - mu^2, 0))
  eta <- as.matrix(x %*% beta) + rep(a0, each = nrow(x)) + d$offset
  loss <- colSums(w * (exp(eta) - d$y * eta))
  cs <- beta * s
  g <- if (is.null(group)) seq_len(nrow(beta)) else group
  gw <- sqrt(tabulate(g))
  pen <- (1 - alpha) * colSums(gw * sqrt(rowsum(cs^2, g, reorder = TRUE))) +
    alpha * colSums(abs(cs))
  loss + lambda * pen
}

cat(sprintf("korvane poisson workloads: fastest of %d alternating runs\n", reps))
for (name in names(workloads)) {
  wl <- workloads[[name]]
  d <- wl$data()
  fit_k <- function(nl = 100, lambda = NULL) {
    korvane(d$x, d$y, family = "poisson", group = wl$group, alpha = wl$alpha,
            weights = d$weights, offset = d$offset, nlambda = nl, lambda.min.ratio = 0.05,
            lambda = lambda)
  }
  lmax <- fit_k(1)$lambda_max
  lambda <- lmax * 0.05^seq(0, 1, length.out = 100)
  ## glmnet's own lasso path on the same data (its lambda_max when groups are fitted)
  glambda <- if (is.null(wl$group)) lambda else NULL
  fns <- list(
    korvane = function() fit_k(lambda = lambda),
    glmnet = function() glmnet(d$x, d$y, family = "poisson", weights = d$weights,
                               offset = d$offset, lambda = glambda, nlambda = 100,
                               lambda.min.ratio = 0.05))
  t <- fastest(fns)
  fk <- fns$korvane()
  ratio <- t[["korvane"]] / t[["glmnet"]]
  line <- sprintf("%s korvane %7.3f s | glmnet %7.3f s, ratio %.3f (goal <= %.2f), %d passes", name,
                  t[["korvane"]], t[["glmnet"]], ratio, glmnet_goal, fk$npasses)
  if (is.null(wl$group)) {
    g <- fns$glmnet()
    ok <- objective(d, NULL, 1, fk$a0, fk$beta, fk$lambda)
    og <- objective(d, NULL, 1, g$a0, g$beta, g$lambda)
    gap <- relative_gap(ok, og)
    line <- paste0(line, sprintf(", objective gap %+.1e (median %+.1e)", max(gap), median(gap)))
  } else {
    line <- paste0(line, sprintf(" [glmnet: lasso]; %d of %d groups nonzero at the end",
                                 fk$dfgroup[length(fk$lambda)], length(unique(wl$group))))
  }
  cat(line, "\n")
}
