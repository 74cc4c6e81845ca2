# What the user sees is the user's model: fit 1 is the null model, columns
# come back in the user's order with the user's names and scale, nothing the
# translation adds is visible, and odd columns are handled.

set.seed(41)
mx <- matrix(rnorm(80 * 9), 80, dimnames = list(NULL, paste0("c", 1:9)))
mx <- sweep(mx, 2, c(1, 10, 0.1, 1, 1, 100, 1, 1, 1), "*")
my <- drop(1 + mx %*% c(1, 0.1, 10, 0, 0, 0.01, 0, -1, 0) + rnorm(80))
mgroup <- c("g1", "g2", "g1", "g3", "g2", "g3", "g1", "g2", "g3")

test_that("fit 1 is the null model and is optimal at its lambda", {
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "binomial") my > 1 else my
    fit <- korvane(mx, y, family = family, group = mgroup, nlambda = 10)
    expect_identical(fit$df[1], 0L)
    expect_true(all(fit$beta[, 1] == 0))
    null_a0 <- if (family == "binomial") qlogis(mean(y)) else mean(y)
    expect_equal(unname(fit$a0[1]), null_a0, tolerance = 1e-9)
    expect_equal(fit$dev.ratio[1], 0, tolerance = 1e-9)
    expect_gt(fit$df[2], 0L)
    # just below lambda_max something enters: the first value is the largest useful one
    rm <- ref_model(mx, mgroup)
    expect_path_optimal(fit, mx, y, rm, idx = 1:2)
  }
})

test_that("free columns are fitted at the null model and never penalized", {
  pf <- c(0, rep(1, 8))
  fit <- korvane(mx, my, group = mgroup, penalty.factor = pf, nlambda = 8)
  ls <- lm.fit(cbind(1, mx[, 1]), my)$coefficients
  expect_equal(unname(c(fit$a0[1], fit$beta[1, 1])), unname(ls), tolerance = 1e-9)
  expect_true(all(fit$beta[-1, 1] == 0))
  expect_true(all(fit$beta[1, ] != 0))
  expect_path_optimal(fit, mx, my, ref_model(mx, mgroup, penalty.factor = pf))
  # a group of weight 0 is a group of free columns
  gfit <- korvane(mx, my, group = mgroup, group.weight = c(g1 = 0, g2 = 1, g3 = 1), nlambda = 4)
  expect_true(all(gfit$beta[mgroup == "g1", ] != 0))
})

test_that("coefficients come back in the user's order, names and scale", {
  perm <- c(4, 9, 1, 7, 2, 6, 3, 8, 5)
  a <- korvane(mx, my, group = mgroup, nlambda = 10)
  b <- korvane(mx[, perm], my, group = mgroup[perm], nlambda = 10)
  expect_identical(rownames(b$beta), colnames(mx)[perm])
  expect_equal(b$beta, a$beta[perm, ], tolerance = 1e-7)
  expect_equal(b$lambda, a$lambda)
  # predictions on the raw design
  expect_equal(unname(predict(a, mx)), unname(sweep(as.matrix(mx %*% a$beta), 2, a$a0, "+")))
  # a path without names gets V1, V2, ...
  c0 <- korvane(unname(mx), my, nlambda = 3)
  expect_identical(rownames(c0$beta), paste0("V", 1:9))
  expect_identical(colnames(c0$beta), c("s0", "s1", "s2"))
})

test_that("counts are coefficients and groups of the user's model", {
  fit <- korvane(mx, my, group = mgroup, nlambda = 20)
  nz <- as.matrix(fit$beta) != 0
  expect_identical(fit$df, as.integer(colSums(nz)))
  expect_identical(fit$dfgroup, as.integer(colSums(rowsum(nz * 1, mgroup) > 0)))
  expect_identical(nobs(fit), 80L)
  res <- my - predict(fit, mx)
  expect_equal(deviance(fit), unname(colSums(res^2)), tolerance = 1e-9)
  expect_equal(fit$dev.ratio, 1 - deviance(fit) / sum((my - mean(my))^2), tolerance = 1e-12)
})

test_that("constant and zero columns get coefficient 0 and cost nothing", {
  z <- cbind(mx, const = 5, zero = 0)
  g <- c(mgroup, "g4", "g5")
  for (sparse in c(FALSE, TRUE)) {
    xx <- if (sparse) Matrix::Matrix(z, sparse = TRUE) else z
    for (std in c(TRUE, FALSE)) {
      fit <- korvane(xx, my, group = g, standardize = std, nlambda = 10)
      expect_true(all(fit$beta[c("const", "zero"), ] == 0))
      ref <- korvane(mx, my, group = mgroup, standardize = std, lambda = fit$lambda)
      expect_equal(fit$beta[1:9, ], ref$beta, tolerance = 1e-7)
    }
  }
})

test_that("a lasso (alpha = 1) does not depend on the groups", {
  a <- korvane(mx, my, group = mgroup, subgroup = rep(c("s", NA, "t"), 3), alpha = 1,
               nlambda = 10)
  b <- korvane(mx, my, alpha = 1, nlambda = 10)
  expect_equal(a$beta, b$beta, tolerance = 1e-7)
  # singleton groups make every alpha a lasso
  c5 <- korvane(mx, my, alpha = 0.5, nlambda = 10)
  expect_equal(c5$beta, b$beta, tolerance = 1e-7)
})

test_that("standardization is reported on the original scale and a sparse design agrees", {
  xs <- mx * (abs(mx) > 0.5 * rep(apply(abs(mx), 2, median), each = 80))
  d <- korvane(xs, my, group = mgroup, subgroup = rep(c("s", "t", NA), 3), nlambda = 15)
  s <- korvane(Matrix::Matrix(xs, sparse = TRUE), my, group = mgroup,
               subgroup = rep(c("s", "t", NA), 3), nlambda = 15)
  expect_equal(s$lambda, d$lambda, tolerance = 1e-12)
  expect_equal(s$beta, d$beta, tolerance = 1e-6)
  expect_equal(s$a0, d$a0, tolerance = 1e-6)
  # rescaling a column rescales its coefficient and nothing else
  x2 <- xs
  x2[, 3] <- x2[, 3] * 1000
  d2 <- korvane(x2, my, group = mgroup, subgroup = rep(c("s", "t", NA), 3), lambda = d$lambda)
  expect_equal(d2$beta[3, ] * 1000, d$beta[3, ], tolerance = 1e-6)
  expect_equal(d2$beta[-3, ], d$beta[-3, ], tolerance = 1e-6)
})

test_that("limits bound every coefficient of their group on the user's scale", {
  fit <- korvane(mx, my, group = mgroup, lower.limits = c(g1 = -0.05, g2 = -Inf, g3 = 0),
                 upper.limits = c(g1 = 0.5, g2 = Inf, g3 = Inf), nlambda = 20)
  expect_true(all(fit$beta[mgroup == "g1", ] >= -0.05 - 1e-12))
  expect_true(all(fit$beta[mgroup == "g1", ] <= 0.5 + 1e-12))
  expect_true(all(fit$beta[mgroup == "g3", ] >= 0))
  expect_true(any(abs(fit$beta[mgroup == "g1", ] - 0.5) < 1e-12))
})
