# A sparse design is fitted in compressed-column form by its own routine; the
# fits must be those of the same design held dense.

sparse_case <- function() {
  d <- korvane_example
  x <- d$x * (abs(d$x) > 0.7)
  x[, 9] <- 0  # a column that stores nothing
  list(xd = x, xs = Matrix::Matrix(x, sparse = TRUE), y = d$y, group = d$group,
       subgroup = d$subgroup)
}

test_that("dense and compressed-column designs give the same path", {
  skip_if_not_installed("Matrix")
  k <- sparse_case()
  expect_s4_class(k$xs, "dgCMatrix")
  settings <- list(
    list(nlambda = 25, intercept = TRUE),
    list(nlambda = 25, intercept = FALSE),
    list(lambda = c(0.5, 0.2, 0.1, 0.05), intercept = TRUE)
  )
  for (st in settings) {
    args <- c(list(group = k$group, subgroup = k$subgroup, subgroup_factor = 0.5,
                   element_factor = 0.3), st)
    fd <- do.call(korvane, c(list(k$xd, k$y), args))
    fs <- do.call(korvane, c(list(k$xs, k$y), args))
    expect_equal(fs$lambda, fd$lambda, tolerance = 1e-12)
    expect_equal(fs$beta, fd$beta, tolerance = 1e-9)
    expect_equal(fs$a0, fd$a0, tolerance = 1e-9)
    expect_equal(fs$mse, fd$mse, tolerance = 1e-9)
    expect_identical(fs$df, fd$df)
    expect_true(all(fs$beta[9, ] == 0))
  }
})

test_that("predictions from a sparse newx match the dense ones", {
  skip_if_not_installed("Matrix")
  k <- sparse_case()
  fit <- korvane(k$xs, k$y, group = k$group, subgroup = k$subgroup, nlambda = 10)
  expect_equal(predict(fit, k$xs), predict(fit, k$xd), tolerance = 1e-12)
})

test_that("other sparse storage is converted to compressed columns", {
  skip_if_not_installed("Matrix")
  k <- sparse_case()
  xt <- methods::as(k$xs, "TsparseMatrix")
  f1 <- korvane(xt, k$y, group = k$group, subgroup = k$subgroup, nlambda = 8)
  f2 <- korvane(k$xs, k$y, group = k$group, subgroup = k$subgroup, nlambda = 8)
  expect_identical(f1$beta, f2$beta)
})

test_that("a sparse design takes one subgroup and one element factor for the path", {
  skip_if_not_installed("Matrix")
  k <- sparse_case()
  expect_error(korvane(k$xs, k$y, group = k$group, subgroup = k$subgroup, nlambda = 3,
                       subgroup_factor = c(1, 2, 3)), "'subgroup_factor'")
  expect_error(korvane(k$xs, k$y, group = k$group, subgroup = k$subgroup, nlambda = 3,
                       element_factor = c(1, 1, 2)), "'element_factor'")
  fit <- korvane(k$xs, k$y, group = k$group, subgroup = k$subgroup, nlambda = 3,
                 element_factor = c(0.4, 0.4, 0.4))
  expect_length(fit$lambda, 3L)
  bad <- k$xs
  bad@x[3] <- NA
  expect_error(korvane(bad, k$y, group = k$group, subgroup = k$subgroup), "'x'")
})
