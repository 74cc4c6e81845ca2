# Passes and time on groups that make block coordinate descent crawl, dense
# against the same data as a compressed-column matrix:
#   two groups of n / 2 columns with n = p (n = 300, 600, 1000), 5 values;
#   one column multiplied by 1, 10, 100 inside a group of 3, standardize = FALSE,
#   the default path;
#   one logistic group far wider than the data (n = 20, p = 46 341; and a
#   compressed 100 x 10 000 group at 5 % filled), 5 values.
# Each fit is timed once per run (they are long, and the point is the passes);
# run the script three times for three figures.
#
#   Rscript bench/hard_groups.R [sizes of the two-group case, default 300 600 1000]
suppressPackageStartupMessages({
  library(korvane)
  library(Matrix)
})
args <- commandArgs(trailingOnly = TRUE)
sizes <- if (length(args)) as.integer(args) else c(300L, 600L, 1000L)

timed <- function(expr) {
  t <- system.time(v <- suppressWarnings(expr))[["elapsed"]]
  list(fit = v, time = t)
}
show <- function(label, dense, sparse = NULL) {
  line <- sprintf("%-44s dense %8.3f s %9d passes %3d fits", label, dense$time,
                  as.integer(dense$fit$npasses), length(dense$fit$lambda))
  if (!is.null(sparse)) {
    line <- paste0(line, sprintf(" | sparse %8.3f s %9d passes %3d fits", sparse$time,
                                 as.integer(sparse$fit$npasses), length(sparse$fit$lambda)))
  }
  cat(line, "\n", sep = "")
}

cat("two groups of n/2 columns, n = p, 5 values (goal: n = 1000 under 5 s)\n")
for (n in sizes) {
  set.seed(1)
  x <- matrix(rnorm(n * n), n)
  y <- drop(x[, 1:5] %*% rep(1, 5)) + rnorm(n)
  g <- rep(1:2, each = n / 2)
  d <- timed(korvane(x, y, group = g, nlambda = 5))
  s <- timed(korvane(Matrix(x, sparse = TRUE), y, group = g, nlambda = 5))
  show(sprintf("n = %d", n), d, s)
}

cat("\none column x m inside a group of 3, standardize = FALSE (goal: the passes of m = 1)\n")
set.seed(2)
n <- 200
x <- matrix(rnorm(n * 9), n)
y <- drop(x %*% rnorm(9)) + rnorm(n)
g <- rep(1:3, each = 3)
for (m in c(1, 10, 100)) {
  xm <- x
  xm[, 2] <- xm[, 2] * m
  d <- timed(korvane(xm, y, group = g, standardize = FALSE))
  s <- timed(korvane(Matrix(xm, sparse = TRUE), y, group = g, standardize = FALSE))
  show(sprintf("m = %g", m), d, s)
}

cat("\none logistic group far wider than the data, 5 values\n")
set.seed(3)
x <- matrix(rnorm(20 * 46341), 20)
y <- rep(c(TRUE, FALSE), 10)
d <- timed(korvane(x, y, family = "binomial", group = rep(1, ncol(x)), nlambda = 5))
show("n = 20, p = 46 341 (dense)", d)
rm(x)
xs <- rsparsematrix(100, 10000, 0.05)
y <- rep(c(TRUE, FALSE), 50)
s <- timed(korvane(xs, y, family = "binomial", group = rep(1, 10000), nlambda = 5))
d <- timed(korvane(as.matrix(xs), y, family = "binomial", group = rep(1, 10000), nlambda = 5))
show("n = 100, p = 10 000, 5 % filled", d, s)
