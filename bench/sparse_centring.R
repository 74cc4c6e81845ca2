# Compressed-column designs with columns far from centred, and standardized
# sparse fits, timed in this one process: the fastest of KORVANE_REPS
# alternating runs (default 3) of each fit.
#
#   1. An uncentred column: 200 sparse indicator columns (5 % filled) and one
#      column offset + 0..20 (a year), 1000 rows, as a dgCMatrix and as the
#      same matrix dense, default path, both families, offsets 0, 10, 100 and
#      1000. Printed: passes and time of each, and the ratios sparse / dense.
#      Goal: the sparse passes within 20 % of the dense ones.
#   2. Standardized sparse lasso fits (alpha = 1) against glmnet on the same lambda
#      values (korvane's default path; standardize = TRUE in both):
#        wide: 1000 x 200 000, 1e5 stored values, pure-noise response;
#        W5:   the sparse 10 000 x 20 000 workload of bench/workloads.R,
#              100 values down to 0.1 lambda_max.
#      Goal: korvane / glmnet at most 0.5.
#
#   Rscript bench/sparse_centring.R [uncentred] [wide] [W5]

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
run_part <- function(name) !length(only) || name %in% only

cat(sprintf("sparse centring: fastest of %d alternating runs\n", reps))
goals <- character(0)

## ---- 1. the uncentred column -------------------------------------------

if (run_part("uncentred")) {
  cat("\nuncentred column (1000 x 201, default path)\n")
  cat(sprintf("%-9s %7s | %9s %8s | %9s %8s | %12s %10s\n", "family", "offset", "dense",
              "time", "sparse", "time", "passes s/d", "time s/d"))
  worst <- 0
  for (family in c("gaussian", "binomial")) {
    for (offset in c(0, 10, 100, 1000)) {
      set.seed(14)
      n <- 1000
      ind <- rsparsematrix(n, 200, density = 0.05, rand.x = function(k) rep(1, k))
      year <- offset + sample(0:20, n, TRUE)
      xs <- cbind(ind, year = year)
      xd <- as.matrix(xs)
      eta <- drop(as.matrix(ind[, 1:5]) %*% c(1, -1, 0.5, 0.5, -0.5)) + 0.1 * (year - offset - 10)
      y <- if (family == "binomial") as.numeric(runif(n) < plogis(eta)) else eta + rnorm(n)
      fd <- korvane(xd, y, family = family)
      fs <- korvane(xs, y, family = family, lambda = fd$lambda)
      t <- fastest(list(dense = function() korvane(xd, y, family = family, lambda = fd$lambda),
                        sparse = function() korvane(xs, y, family = family, lambda = fd$lambda)))
      ratio <- fs$npasses / fd$npasses
      worst <- max(worst, ratio)
      cat(sprintf("%-9s %7g | %9d %7.3fs | %9d %7.3fs | %12.3f %10.2f%s\n", family, offset,
                  fd$npasses, t[["dense"]], fs$npasses, t[["sparse"]], ratio,
                  t[["sparse"]] / t[["dense"]],
                  if (length(fs$lambda) < length(fd$lambda)) "  (sparse path cut short)" else ""))
    }
  }
  goals <- c(goals, sprintf("  uncentred column: sparse / dense passes at most %.3f <= 1.2: %s",
                            worst, if (worst <= 1.2) "met" else "NOT met"))
}

## ---- 2. standardized sparse fits against glmnet ---------------------------

versus_glmnet <- function(name, x, y, lambda) {
  fk <- korvane(x, y, alpha = 1, lambda = lambda, standardize = TRUE)
  t <- fastest(list(korvane = function() korvane(x, y, alpha = 1, lambda = lambda,
                                                           standardize = TRUE),
                    glmnet = function() glmnet(x, y, lambda = lambda, standardize = TRUE)))
  ratio <- t[["korvane"]] / t[["glmnet"]]
  # The objective each reaches (standardized lasso, glmnet's scale), relative
  # gap korvane - glmnet: the worst over the path and the median.
  fg <- glmnet(x, y, lambda = lambda, standardize = TRUE)
  sx <- sqrt(pmax(Matrix::colMeans(x^2) - Matrix::colMeans(x)^2, 0))
  objective <- function(a0, beta) {
    r <- y - as.matrix(x %*% beta) - matrix(a0, length(y), length(lambda), byrow = TRUE)
    colMeans(r^2) / 2 + lambda * Matrix::colSums(abs(beta) * sx)
  }
  og <- objective(fg$a0, fg$beta)
  gap <- (objective(fk$a0, fk$beta) - og) / og
  cat(sprintf("%-5s korvane %7.3f s (%d passes, %d fits) | glmnet %7.3f s (%d passes) | ratio %.3f | objective gap worst %.1e median %.1e\n",
              name, t[["korvane"]], fk$npasses, length(fk$lambda), t[["glmnet"]], fg$npasses,
              ratio, max(gap), median(gap)))
  goals <<- c(goals, sprintf("  %-5s standardized korvane / glmnet %.3f <= 0.5: %s", name, ratio,
                             if (ratio <= 0.5) "met" else "NOT met"))
}

if (run_part("wide") || run_part("W5")) cat("\nstandardized sparse lasso, same lambda values\n")
if (run_part("wide")) {
  set.seed(11)
  x <- rsparsematrix(1000, 200000, nnz = 1e5)
  y <- rnorm(1000)
  versus_glmnet("wide", x, y, korvane(x, y, alpha = 1, standardize = TRUE)$lambda)
  rm(x)
}
if (run_part("W5")) {
  set.seed(5)
  x <- rsparsematrix(10000, 20000, density = 0.005, rand.x = function(k) rnorm(k))
  b <- numeric(20000)
  b[sample.int(20000, 20)] <- rnorm(20, sd = 2)
  y <- as.vector(x %*% b) + rnorm(10000)
  lmax <- korvane(x, y, alpha = 1, standardize = TRUE, nlambda = 1)$lambda_max
  versus_glmnet("W5", x, y, lmax * 0.1^seq(0, 1, length.out = 100))
  rm(x)
}

cat("\ngoals\n", paste(goals, collapse = "\n"), "\n", sep = "")
