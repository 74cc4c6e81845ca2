# A lasso path on a dense Gaussian design (by default 1000 x 10000):
# korvane(alpha = 1) fitting a generated 100-value path against glmnet on the
# same lambda values (standardize = FALSE), timed in the same run. Prints the time
# ratio and the largest relative objective difference, so that the accuracy of
# the two fits is seen to be comparable. KORVANE_FAMILY=binomial fits logistic
# paths on labels drawn from the same linear predictor.
#
#   Rscript bench/path_vs_glmnet.R [n] [p] [nlambda] [seed]

suppressPackageStartupMessages({
  library(korvane)
  library(glmnet)
})

args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1000
p <- if (length(args) >= 2) args[2] else 10000
nlambda <- if (length(args) >= 3) args[3] else 100
seed <- if (length(args) >= 4) args[4] else 1
lambda_min_ratio <- 0.05

set.seed(seed)
x <- matrix(rnorm(n * p), n, p)
beta <- numeric(p)
beta[sample.int(p, 20)] <- rnorm(20, sd = 2)
family <- Sys.getenv("KORVANE_FAMILY", "gaussian")
eta <- drop(x %*% beta)
y <- if (family == "binomial") ifelse(runif(n) < 1 / (1 + exp(-eta / 4)), 1, -1) else eta + rnorm(n)

tol <- as.numeric(Sys.getenv("KORVANE_TOL", "1e-9"))

# Each fit runs `reps` times, the two alternating, and the fastest run of each
# counts: the first run of either pays for warming the memory of the design.
reps <- as.integer(Sys.getenv("KORVANE_REPS", "3"))
fit_korvane <- function() {
  # The user function: argument checks, translation, curvatures and the path.
  korvane(x, y, family = family, alpha = 1, standardize = FALSE, nlambda = nlambda,
          lambda.min.ratio = lambda_min_ratio, tol = tol)
}
fit <- fit_korvane()
nfit <- length(fit$lambda)
lambda <- fit$lambda
ka <- fit$a0
kb <- fit$beta

fit_glmnet <- function() {
  glmnet(x, if (family == "binomial") factor(y) else y, family = family,
         lambda = lambda, standardize = FALSE, thresh = 1e-10, maxit = 1e7)
}
t_korvane <- t_glmnet <- Inf
for (rep in seq_len(reps)) {
  t_korvane <- min(t_korvane, system.time(fit_korvane())[["elapsed"]])
  t_glmnet <- min(t_glmnet, system.time(gfit <- fit_glmnet())[["elapsed"]])
}

objective <- function(a0, b, lam) {
  eta <- a0 + drop(x %*% b)
  loss <- if (family == "binomial") mean(log1p(exp(-y * eta))) else sum((y - eta)^2) / (2 * n)
  loss + lam * sum(abs(b))
}
gb <- as.matrix(gfit$beta)
idx <- seq_len(nfit)
rel <- sapply(idx, function(l) {
  ok <- objective(ka[l], kb[, l], lambda[l])
  og <- objective(gfit$a0[l], gb[, l], lambda[l])
  (ok - og) / og
})

cat(sprintf("%s, design %d x %d, singleton groups, %d lambda values (%d fitted)\n", family, n,
            p, nlambda, nfit))
cat(sprintf("fastest of %d runs: korvane %.3f s (%d passes), glmnet %.3f s\n", reps, t_korvane,
            fit$npasses, t_glmnet))
cat(sprintf("time ratio korvane / glmnet: %.3f\n", t_korvane / t_glmnet))
cat(sprintf("objective, (korvane - glmnet) / glmnet: max %.2e, min %.2e\n", max(rel), min(rel)))
