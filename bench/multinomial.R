# Multinomial workloads (K = 5 classes), timed in this one process against
# glmnet: same data, same lambda values (100 from lambda_max down to 0.05
# lambda_max), default standardization, the fastest of KORVANE_REPS
# alternating runs (default 3).
#
#   M1  multinomial lasso ("ungrouped"), dense 1000 x 10000, correlated columns
#   M2  multinomial group lasso (groups of 5 columns over all classes), same data
#   M3  multinomial lasso of type "grouped" (each variable's row of K
#       coefficients under one Euclidean norm), against glmnet's same model
#
# glmnet fits no group penalty: M2 is timed against korvane's own lasso (M1)
# and glmnet's lasso on the same data and sequence length. Printed per
# workload: times, the ratio korvane / reference, and the largest relative
# difference of the documented objective korvane - glmnet along the path
# (negative: korvane lower; M1 only).
#
#   Rscript bench/multinomial.R

suppressPackageStartupMessages({
  library(korvane)
  library(glmnet)
})

# the shared timing helpers, from this script's folder
source(sub("[^/]*$", "timing.R", c(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                            value = TRUE)), "bench/")[1]))
reps <- bench_reps()
set.seed(11)
n <- 1000
p <- 10000
K <- 5
z <- matrix(rnorm(n * 50), n)
x <- matrix(rnorm(n * p), n) + z[, rep_len(1:50, p)] * 0.7  # columns in 50 correlated families
B <- matrix(0, p, K)
B[sample.int(p, 30), ] <- rnorm(30 * K, sd = 0.5)
eta <- x %*% B
y <- factor(apply(eta + matrix(-log(-log(runif(n * K))), n), 1, which.max))

lam <- korvane(x, y, family = "multinomial", alpha = 1, nlambda = 100,
               lambda.min.ratio = 0.05)$lambda
s <- sqrt(colMeans(sweep(x, 2, colMeans(x))^2))  # the columns' standard deviations
objective <- function(a0, Bm, lambda) {
  e <- sweep(x %*% Bm, 2, a0, "+")
  top <- apply(e, 1, max)
  lp <- e - top - log(rowSums(exp(e - top)))
  -mean(lp[cbind(seq_len(n), as.integer(y))]) + lambda * sum(abs(Bm * s))
}

t <- fastest(list(
  korvane = function() korvane(x, y, family = "multinomial", alpha = 1, lambda = lam),
  glmnet = function() glmnet(x, y, family = "multinomial", lambda = lam),
  group = function() korvane(x, y, family = "multinomial", group = rep(seq_len(p / 5), each = 5),
                             alpha = 0, lambda = lam * 2),
  rows = function() korvane(x, y, family = "multinomial", type.multinomial = "grouped",
                            alpha = 1, lambda = lam),
  glmnet_rows = function() glmnet(x, y, family = "multinomial", type.multinomial = "grouped",
                                  lambda = lam)), keep = TRUE)
tk <- t[["korvane"]]
tg <- t[["glmnet"]]
tgr <- t[["group"]]
fk <- attr(t, "values")$korvane
fg <- attr(t, "values")$glmnet
gap <- max(vapply(seq_along(lam), function(l) {
  ok <- objective(fk$a0[, l], sapply(fk$beta, function(b) b[, l]), lam[l])
  og <- objective(fg$a0[, l], sapply(fg$beta, function(b) as.matrix(b)[, l]), lam[l])
  relative_gap(ok, og)
}, 1))
cat(sprintf("M1 multinomial lasso   korvane %.2fs  glmnet %.2fs  ratio %.2f  max rel objective gap %.2e\n",
            tk, tg, tk / tg, gap))
row_objective <- function(a0, Bm, lambda) {
  e <- sweep(x %*% Bm, 2, a0, "+")
  top <- apply(e, 1, max)
  lp <- e - top - log(rowSums(exp(e - top)))
  -mean(lp[cbind(seq_len(n), as.integer(y))]) + lambda * sum(sqrt(rowSums((Bm * s)^2)))
}
fr <- attr(t, "values")$rows
fgr <- attr(t, "values")$glmnet_rows
row_gap <- max(vapply(seq_along(lam), function(l) {
  ok <- row_objective(fr$a0[, l], sapply(fr$beta, function(b) b[, l]), lam[l])
  og <- row_objective(fgr$a0[, l], sapply(fgr$beta, function(b) as.matrix(b)[, l]), lam[l])
  relative_gap(ok, og)
}, 1))
cat(sprintf("M2 multinomial group   korvane %.2fs  korvane lasso %.2fs  ratio %.2f  (glmnet lasso ratio %.2f)\n",
            tgr, tk, tgr / tk, tgr / tg))
cat(sprintf("M3 multinomial rows    korvane %.2fs  glmnet %.2fs  ratio %.2f  max rel objective gap %.2e\n",
            t[["rows"]], t[["glmnet_rows"]], t[["rows"]] / t[["glmnet_rows"]], row_gap))
