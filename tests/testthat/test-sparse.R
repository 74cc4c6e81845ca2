# Sparse designs: predictions, other storage, and slots that do not agree.

sparse_case <- function(seed = 61, n = 70, p = 12) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) * (matrix(runif(n * p), n) < 0.3)
  y <- drop(x[, 1:3] %*% c(2, -1, 1) + rnorm(n))
  list(xd = x, xs = Matrix::Matrix(x, sparse = TRUE), y = y, group = rep(1:4, each = 3))
}

test_that("predictions from a sparse newx match the dense ones", {
  k <- sparse_case()
  fit <- korvane(k$xs, k$y, group = k$group, nlambda = 10)
  expect_equal(predict(fit, k$xs), predict(fit, k$xd), tolerance = 1e-12)
})

test_that("other sparse storage is converted to compressed columns", {
  k <- sparse_case()
  xt <- methods::as(k$xs, "TsparseMatrix")
  f1 <- korvane(xt, k$y, group = k$group, nlambda = 8)
  f2 <- korvane(k$xs, k$y, group = k$group, nlambda = 8)
  expect_identical(f1$beta, f2$beta)
})

test_that("a sparse matrix whose slots were edited is refused, not read past its end", {
  k <- sparse_case()
  bad <- k$xs
  bad@i <- bad@i[-1L]
  expect_error(korvane(bad, k$y), "'x'", fixed = TRUE)
  bad <- k$xs
  bad@p[length(bad@p)] <- bad@p[length(bad@p)] + 100L
  expect_error(korvane(bad, k$y), "'x'", fixed = TRUE)
})

test_that("a sparse group too large for its Gram matrix is fitted with a bounded curvature", {
  # 880 overlapping columns on 4000 rows: their Gram matrices would exceed
  # the work budget, so the curvature is the Gershgorin bound; the fit must
  # still reach the optimum the dense design (exact curvature) reaches.
  set.seed(8)
  n <- 4000
  p <- 900
  xs <- Matrix::rsparsematrix(n, p, density = 0.01)
  y <- as.vector(xs[, 1:20] %*% rnorm(20)) + rnorm(n)
  group <- c(rep(1L, p - 20), 1L + seq_len(20))
  fs <- korvane(xs, y, group = group, alpha = 0.3, nlambda = 8)
  fd <- korvane(as.matrix(xs), y, group = group, alpha = 0.3, lambda = fs$lambda)
  expect_equal(predict(fs, xs), predict(fd, xs), tolerance = 1e-6)
})
