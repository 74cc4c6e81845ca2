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
