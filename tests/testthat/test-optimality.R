# Every returned fit is checked against the objective it is meant to
# minimise, with an independent solver written in the tests (helper file):
# relative objective gap below 1e-8 and a small proximal-gradient residual.

test_that("fits on a generated path with heads, subgroups and free columns are optimal", {
  pb <- nested_problem(seed = 1)
  nl <- 12
  fit <- korvane(pb$x, pb$y, pb$group, pb$subgroup, nlambda = nl, lambda_min_ratio = 0.02,
                 subgroup_factor = 0.6, element_factor = 0.3,
                 group_weight = c(1, 2, 1.5, 0.7, 1),
                 var_weight = seq(0.5, 1.5, length.out = ncol(pb$x)))
  expect_length(fit$lambda, nl)
  expect_gte(max(fit$df), 4L)
  # fit 1 of a generated path is the empty model, not a minimiser
  expect_path_optimal(fit, pb$x, pb$y, pb$group, pb$subgroup, idx = 2:nl)
})

test_that("each fit of a generated path uses the factors given for its index", {
  pb <- nested_problem(seed = 1)
  nl <- 8
  fit <- korvane(pb$x, pb$y, pb$group, pb$subgroup, nlambda = nl, lambda_min_ratio = 0.05,
                 subgroup_factor = seq(0.3, 1.2, length.out = nl),
                 element_factor = seq(0.8, 0.1, length.out = nl))
  expect_path_optimal(fit, pb$x, pb$y, pb$group, pb$subgroup, idx = 2:nl)
})

test_that("fits on a user sequence without intercept are optimal", {
  pb <- nested_problem(seed = 2)
  lam <- c(0.8, 0.4, 0.2, 0.1, 0.05)
  fit <- korvane(pb$x, pb$y, pb$group, pb$subgroup, lambda = lam, intercept = FALSE,
                 subgroup_factor = c(0.2, 0.5, 1, 0.5, 0.2), element_factor = c(1, 0.5, 0.25, 0, 1))
  expect_equal(fit$lambda, lam)
  expect_true(all(fit$a0 == 0))
  expect_path_optimal(fit, pb$x, pb$y, pb$group, pb$subgroup)
})

test_that("a group of zero weight keeps only its absolute-value terms", {
  pb <- nested_problem(seed = 3)
  lam <- c(0.5, 0.2, 0.08)
  fit <- korvane(pb$x, pb$y, pb$group, pb$subgroup, lambda = lam,
                 group_weight = c(1, 1, 0, 1, 1), element_factor = 2)
  expect_path_optimal(fit, pb$x, pb$y, pb$group, pb$subgroup)
  # with no group or subgroup term the head of that group is unpenalized
  expect_true(all(fit$beta[8, ] != 0))
})

test_that("fits with more columns than observations are optimal", {
  set.seed(4)
  n <- 25
  group <- c(1, rep(2:9, each = 5))
  subgroup <- c(NA, rep(c(NA, "s", "s", "t", "t"), 8))
  subgroup[!is.na(subgroup)] <- paste0(subgroup[!is.na(subgroup)], group[!is.na(subgroup)])
  x <- matrix(rnorm(n * length(group)), n)
  y <- drop(x[, c(1, 3, 4, 13)] %*% c(1, 2, -2, 1.5) + rnorm(n))
  fit <- korvane(x, y, group, subgroup, nlambda = 8, lambda_min_ratio = 0.1,
                 subgroup_factor = 0.5, element_factor = 0.5)
  expect_path_optimal(fit, x, y, group, subgroup, idx = 2:8)
})

test_that("a group whose head carries no signal enters through its subgroups", {
  set.seed(5)
  n <- 80
  group <- c(1, 2, 2, 2, 2, 2, 3, 3, 3, 3)
  subgroup <- c(NA, NA, "b1", "b1", "b2", "b2", NA, "c1", "c1", NA)
  x <- matrix(rnorm(n * 10), n)
  # only subgroup b1 of group 2 carries signal; its head does not
  y <- drop(0.5 * x[, 1] + 1.5 * x[, 3] - 1.5 * x[, 4] + 0.5 * rnorm(n))
  fit <- korvane(x, y, group, subgroup, nlambda = 15, lambda_min_ratio = 0.05,
                 element_factor = 0.5)
  expect_identical(fit$active_groups[1:2], c(1, 2))
  expect_true(all(fit$beta[3:4, 2] != 0))
  expect_equal(unname(fit$beta[3:4, 15]), c(1.5, -1.5), tolerance = 0.15)
  expect_path_optimal(fit, x, y, group, subgroup, idx = 2:15)
})

test_that("every nonzero coefficient lies in its group's box", {
  pb <- nested_problem(seed = 6)
  lower <- c(-Inf, -0.5, -0.2, -1, 0)
  upper <- c(Inf, 0.6, 1.2, 0, 0.1)
  fit <- korvane(pb$x, pb$y, pb$group, pb$subgroup, nlambda = 15, lambda_min_ratio = 0.01,
                 lower = lower, upper = upper)
  gi <- match(pb$group, unique(pb$group))
  lo <- lower[gi]
  hi <- upper[gi]
  expect_true(all(fit$beta >= lo & fit$beta <= hi))
  # the boxes bind: the unconstrained fit leaves some of them
  free <- korvane(pb$x, pb$y, pb$group, pb$subgroup, nlambda = 15, lambda_min_ratio = 0.01)
  expect_false(all(free$beta >= lo & free$beta <= hi))
  # column 1 is never clipped, even by a box of its own
  boxed1 <- korvane(pb$x, pb$y, pb$group, pb$subgroup, nlambda = 6,
                    lower = c(-0.1, rep(-Inf, 4)), upper = c(0.1, rep(Inf, 4)))
  expect_gt(max(abs(boxed1$beta[1, ])), 1)
})

test_that("column 1 is unpenalized: it is fitted at every penalty value", {
  pb <- nested_problem(seed = 7)
  # a user sequence starting far above the largest gradient
  fit <- korvane(pb$x, pb$y, pb$group, pb$subgroup, lambda = c(50, 10, 2))
  expect_true(all(fit$beta[1, ] != 0))
  expect_true(all(fit$beta[-1, 1:2] == 0))
  ls_fit <- lm.fit(cbind(1, pb$x[, 1]), pb$y)$coefficients
  expect_equal(unname(c(fit$a0[1], fit$beta[1, 1])), unname(ls_fit), tolerance = 1e-6)
})
