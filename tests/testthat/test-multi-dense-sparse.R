## Multinomial lasso fits on the same data stored dense and compressed: the
## dense design's single columns take their whole-Hessian steps from the
## column itself, the compressed one's from rows kept per model; both must
## reach the same optimum, on the whole data and on cross-validation folds
## (whose dense training sets leave a block of rows out in place).

multi_pair <- function(seed, n = 120, p = 14, K = 4) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) * (runif(n * p) > 0.4)
  x[, 3] <- x[, 3] + 2  # a column far from centred
  eta <- x[, 1:3] %*% matrix(rnorm(3 * K), 3)
  y <- factor(apply(eta + matrix(-log(-log(runif(n * K))), n), 1, which.max))
  list(x = x, xs = Matrix::Matrix(x, sparse = TRUE), y = y, w = runif(n, 0.3, 2))
}

test_that("dense and compressed multinomial lasso paths agree (weights, standardize)", {
  for (seed in 1:2) {
    d <- multi_pair(seed)
    for (std in c(TRUE, FALSE)) {
      fd <- korvane(d$x, d$y, family = "multinomial", alpha = 1, weights = d$w,
                    standardize = std, nlambda = 30, lambda.min.ratio = 0.01, thresh = 1e-12)
      fs <- korvane(d$xs, d$y, family = "multinomial", alpha = 1, weights = d$w,
                    standardize = std, lambda = fd$lambda, thresh = 1e-12)
      for (k in seq_along(fd$beta)) {
        expect_equal(as.matrix(fd$beta[[k]]), as.matrix(fs$beta[[k]]), tolerance = 1e-6,
                     info = sprintf("seed %d, standardize %s, class %d", seed, std, k))
      }
      expect_equal(fd$a0, fs$a0, tolerance = 1e-6)
      expect_equal(fd$dev.ratio, fs$dev.ratio, tolerance = 1e-9)
    }
  }
})

test_that("dense and compressed multinomial cross-validation agree fold by fold", {
  d <- multi_pair(3)
  foldid <- rep_len(1:4, nrow(d$x))
  cd <- cv_korvane(d$x, d$y, family = "multinomial", alpha = 1, foldid = foldid,
                   nlambda = 15, thresh = 1e-12)
  cs <- cv_korvane(d$xs, d$y, family = "multinomial", alpha = 1, foldid = foldid,
                   lambda = cd$lambda, thresh = 1e-12)
  expect_equal(cd$cvm, cs$cvm, tolerance = 1e-7)
})
