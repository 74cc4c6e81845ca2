# Least-squares path on a dense 1000 x 10000 Gaussian design with singleton
# groups: korvane's generated 100-value path against glmnet on the same lambda
# values (standardize = FALSE), timed in the same run. Prints the time ratio and
# the largest relative objective difference, so that the accuracy of the two
# fits is seen to be comparable.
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
y <- drop(x %*% beta + rnorm(n))

tol <- as.numeric(Sys.getenv("KORVANE_TOL", "1e-9"))
fit_korvane <- function() {
  G <- p
  .Fortran("sparse_four",
    n_groups = as.integer(G), group_size = rep(1L, G), group_first = seq_len(G),
    group_last = seq_len(G), group_curvature = colSums(x^2) / n,
    n_obs = as.integer(n), n_vars = as.integer(p), design = x, response = y,
    group_weight = rep(1, G), var_weight = rep(1, p),
    max_nonzero_groups = as.integer(G), max_active_groups = as.integer(G),
    n_lambda = as.integer(nlambda), lambda_ratio = lambda_min_ratio,
    user_lambda = double(nlambda), tolerance = tol, max_passes = 1000000L,
    fit_intercept = 1L, n_fitted = 0L, intercept_path = double(nlambda),
    coef_path = double(p * nlambda), active_groups = integer(G),
    n_active_path = integer(nlambda), lambda_path = double(nlambda),
    n_passes = 0L, error_code = 0L, mse_path = double(nlambda),
    subgroup_factor = rep(1, nlambda), element_factor = rep(1, nlambda),
    lower_bound = rep(-Inf, G), upper_bound = rep(Inf, G), n_subgroups = 0L,
    subgroup_first = integer(0), subgroup_last = integer(0),
    group_sub_first = rep(1L, G), group_sub_last = rep(0L, G),
    PACKAGE = "korvane", NAOK = TRUE)
}

t_korvane <- system.time(res <- fit_korvane())[["elapsed"]]
stopifnot(res$error_code == 0L)
nfit <- res$n_fitted
lambda <- res$lambda_path[seq_len(nfit)]

# Column 1 is never penalized by korvane; glmnet rescales penalty factors to
# sum to p, so its lambda is korvane's times (p - 1) / p.
pf <- c(0, rep(1, p - 1))
glm_lambda <- lambda * sum(pf) / p
t_glmnet <- system.time(
  gfit <- glmnet(x, y, family = "gaussian", lambda = glm_lambda, standardize = FALSE,
                 penalty.factor = pf, thresh = 1e-10, maxit = 1e7)
)[["elapsed"]]

objective <- function(a0, b, lam) {
  r <- y - a0 - drop(x %*% b)
  sum(r^2) / (2 * n) + lam * sum(abs(b[-1]))
}
kb <- matrix(res$coef_path, p)[, seq_len(nfit), drop = FALSE]
ka <- res$intercept_path[seq_len(nfit)]
gb <- as.matrix(gfit$beta)
idx <- 2:nfit  # index 1 of a generated path is the all-zero model
rel <- sapply(idx, function(l) {
  ok <- objective(ka[l], kb[, l], lambda[l])
  og <- objective(gfit$a0[l], gb[, l], lambda[l])
  (ok - og) / og
})

cat(sprintf("design %d x %d, singleton groups, %d lambda values (%d fitted)\n", n, p, nlambda, nfit))
cat(sprintf("korvane: %.3f s (%d passes)   glmnet: %.3f s\n", t_korvane, res$n_passes, t_glmnet))
cat(sprintf("time ratio korvane / glmnet: %.3f\n", t_korvane / t_glmnet))
cat(sprintf("objective, (korvane - glmnet) / glmnet: max %.2e, min %.2e\n", max(rel), min(rel)))
