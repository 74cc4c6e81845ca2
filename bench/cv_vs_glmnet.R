# Cross-validation as a glmnet user runs it: cv_korvane() against cv.glmnet()
# on the same folds and the same penalty values (glmnet's generated path on
# all the data), lasso (alpha = 1) with the defaults (standardized columns,
# an intercept), on a dense design with correlated columns, least squares
# and logistic regression. Times are the fastest of `runs` alternating runs in
# this process, folds fitted one after another; prints the ratio of the two,
# with korvane at its default tolerance and at thresh = 1e-7 (glmnet's
# default value), and the largest relative differences of cvm and cvsd (both
# packages fit to a tight tolerance for the comparison).
# With KORVANE_BASE_LIB set (see bench/install_baseline.sh), the build of an
# earlier commit is timed as well, on its own measure names.
#
#   Rscript bench/cv_vs_glmnet.R [n] [p] [nfolds] [runs] [seed]

suppressPackageStartupMessages({
  library(korvane)
  library(glmnet)
})

# the shared timing helpers, from this script's folder
source(sub("[^/]*$", "timing.R", c(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                            value = TRUE)), "bench/")[1]))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 2000
p <- if (length(args) >= 2) args[2] else 400
nfolds <- if (length(args) >= 3) args[3] else 10
runs <- if (length(args) >= 4) args[4] else 3
seed <- if (length(args) >= 5) args[5] else 1

set.seed(seed)
# Columns sharing a few latent factors: correlations up to about 0.5.
z <- matrix(rnorm(n * 5), n)
x <- matrix(rnorm(n * p), n) + z %*% matrix(rnorm(5 * p, sd = 0.5), 5)
beta <- numeric(p)
beta[sample.int(p, 25)] <- rnorm(25)
eta <- drop(x %*% beta)
ys <- list(gaussian = eta + rnorm(n, sd = sd(eta)),
           binomial = factor(rbinom(n, 1, 1 / (1 + exp(-eta / sd(eta) * 2)))))
foldid <- sample(rep_len(seq_len(nfolds), n))
base_lib <- Sys.getenv("KORVANE_BASE_LIB")
has_base <- nzchar(base_lib) && requireNamespace("korvanebase", lib.loc = base_lib,
                                                 quietly = TRUE)

for (fam in names(ys)) {
  y <- ys[[fam]]
  lam <- glmnet(x, y, family = fam)$lambda
  fns <- list(
    korvane = function() cv_korvane(x, y, family = fam, alpha = 1, lambda = lam,
                                    foldid = foldid),
    korvane_1e7 = function() cv_korvane(x, y, family = fam, alpha = 1, lambda = lam,
                                        foldid = foldid, thresh = 1e-7),
    glmnet = function() cv.glmnet(x, y, family = fam, lambda = lam, foldid = foldid))
  if (has_base) {
    fns$base <- function() korvanebase::cv_korvane(x, y, family = fam, alpha = 1,
                                                   lambda = lam, foldid = foldid)
  }
  t <- fastest(fns, runs, collect = FALSE)
  k <- cv_korvane(x, y, family = fam, alpha = 1, lambda = lam, foldid = foldid,
                  thresh = 1e-20)
  g <- cv.glmnet(x, y, family = fam, lambda = lam, foldid = foldid, thresh = 1e-20)
  cat(sprintf(paste0("%-8s n = %d, p = %d, %d folds, %d values: cv_korvane %.3f s, ",
                     "cv.glmnet %.3f s, ratio %.2f; cv_korvane(thresh = 1e-7) %.3f s, ",
                     "ratio %.2f%s\n"),
              fam, n, p, nfolds, length(lam), t[["korvane"]], t[["glmnet"]],
              t[["korvane"]] / t[["glmnet"]], t[["korvane_1e7"]],
              t[["korvane_1e7"]] / t[["glmnet"]],
              if (has_base) sprintf("; earlier build %.3f s, ratio %.2f", t[["base"]],
                                    t[["korvane"]] / t[["base"]]) else ""))
  cat(sprintf("         largest relative difference: cvm %.1e, cvsd %.1e; lambda.min %s\n",
              max(abs(k$cvm / g$cvm - 1)), max(abs(k$cvsd / g$cvsd - 1)),
              if (identical(k$lambda.min, g$lambda.min)) "the same" else "differs"))
}
