# The penalty sequence and the ends of a path: the pass limit, the capacity
# limit, dfmax, and data from which nothing can be fitted.

set.seed(21)
px <- matrix(rnorm(40 * 8), 40)
py <- drop(px %*% c(1, 2, -1, 0.5, 0, 0, 0.3, 0) + rnorm(40))

test_that("a generated sequence runs geometrically from lambda_max", {
  fit <- korvane(px, py, alpha = 1, standardize = FALSE, nlambda = 10, lambda.min.ratio = 0.01)
  lmax <- max(abs(crossprod(px, py - mean(py)))) / 40
  expect_equal(fit$lambda[1], lmax, tolerance = 1e-10)
  expect_equal(fit$lambda[10], 0.01 * lmax, tolerance = 1e-10)
  expect_equal(diff(log(fit$lambda)), rep(log(0.01) / 9, 9), tolerance = 1e-10)
  one <- korvane(px, py, nlambda = 1)
  expect_length(one$lambda, 1L)
  expect_identical(one$df, 0L)
  # the default ratio follows glmnet's: 1e-4 with more rows than columns
  expect_equal(min(korvane(px, py)$lambda) / korvane(px, py)$lambda[1], 1e-4)
})

test_that("the pass limit part-way along the path warns and keeps the fits before it", {
  lam <- c(1, 0.5, 0.2, 0.1, 0.05)
  one <- korvane(px, py, lambda = lam[1:2])
  expect_warning(fit <- korvane(px, py, lambda = lam, maxit = one$npasses),
                 "'maxit'", fixed = TRUE)
  expect_lt(length(fit$lambda), 5L)
  expect_error(korvane(px, py, lambda = 0.01, maxit = 1), "'maxit'", fixed = TRUE)
})

test_that("pmax and dfmax limit the groups of the path", {
  lam <- c(1.5, 1, 0.5, 0.2, 0.05, 0.01)
  g <- c(1, 1, 2, 2, 3, 3, 4, 4)
  expect_warning(fit <- korvane(px, py, group = g, lambda = lam, pmax = 2), "'pmax'",
                 fixed = TRUE)
  expect_lte(max(fit$dfgroup), 2L)
  full <- korvane(px, py, group = g, lambda = lam)
  expect_gt(max(full$dfgroup), 2L)
  expect_equal(fit$beta, full$beta[, seq_along(fit$lambda), drop = FALSE])
  d <- korvane(px, py, group = g, nlambda = 50, dfmax = 1)
  k <- length(d$lambda)
  expect_lt(k, 50L)
  expect_gt(d$dfgroup[k], 1L)
})

test_that("pmax counts the user's groups on a lasso path too", {
  lam <- c(1.5, 1, 0.5, 0.2, 0.05, 0.01)
  g <- c(1, 1, 2, 2, 3, 3, 4, 4)
  full <- korvane(px, py, group = g, lambda = lam, alpha = 1)
  # the first fit at which more than 2 groups have been nonzero ends the path
  first_over <- which(vapply(seq_along(lam), function(l) {
    length(unique(g[rowSums(full$beta[, seq_len(l), drop = FALSE] != 0) > 0])) > 2
  }, NA))[1]
  expect_false(is.na(first_over))
  expect_warning(fit <- korvane(px, py, group = g, lambda = lam, alpha = 1, pmax = 2),
                 "'pmax' (2)", fixed = TRUE)
  expect_identical(length(fit$lambda), first_over - 1L)
  expect_equal(fit$beta, full$beta[, seq_len(first_over - 1L), drop = FALSE])
  # an unpenalized column counts in no group, as on the other paths
  expect_warning(free <- korvane(px, py, group = g, lambda = lam, alpha = 1, pmax = 2,
                                 penalty.factor = c(0, rep(1, 7))), "'pmax'", fixed = TRUE)
  in_groups <- free$beta[-1, , drop = FALSE] != 0
  expect_lte(length(unique(g[-1][rowSums(in_groups) > 0])), 2L)
  expect_error(korvane(px, py, group = g, lambda = lam[5:6], alpha = 1, pmax = 1),
               "'pmax' (1)", fixed = TRUE)
})

test_that("a penalty factor too small to divide by is refused, not fitted at lambda = Inf", {
  g <- c(1, 1, 2, 2, 3, 3, 4, 4)
  tiny <- 1e-310  # subnormal: a gradient divided by it is infinite
  for (args in list(list(group = g, group.weight = c(tiny, 1, 1, 1)),
                    list(alpha = 1, penalty.factor = c(tiny, rep(1, 7))),
                    list(group = g, group.weight = rep(tiny, 4)))) {
    expect_error(do.call(korvane, c(list(px, py), args)),
                 "'penalty.factor' or 'group.weight' values are too small", fixed = TRUE)
    expect_error(do.call(cv_korvane, c(list(px, py), args)), "too small", fixed = TRUE)
    expect_error(do.call(korvane_state, c(list(px, py), args)), "too small", fixed = TRUE)
  }
  # with penalty values given the fit runs: the tiny factor's column is in
  # effect unpenalized, the others are fitted as usual
  fit <- korvane(px, py, alpha = 1, penalty.factor = c(tiny, rep(1, 7)), lambda = c(0.5, 0.1))
  expect_true(all(is.finite(fit$beta)))
  free <- korvane(px, py, alpha = 1, penalty.factor = c(0, rep(1, 7)), lambda = c(0.5, 0.1))
  expect_equal(fit$beta, free$beta, tolerance = 1e-6)
})

test_that("a constant response or a design of zeros gives the null model with a warning", {
  expect_warning(fit <- korvane(px, rep(3, 40)), "null model")
  expect_identical(fit$lambda, 0)
  expect_true(all(fit$beta == 0))
  expect_equal(unname(fit$a0), 3)
  expect_equal(unname(coef(fit, s = 0.5)[, 1]), c(3, rep(0, 8)))
  expect_equal(unname(predict(fit, px[1:2, ], s = 1)[, 1]), c(3, 3))
  expect_warning(z <- korvane(matrix(0, 10, 3), rnorm(10)), "null model")
  expect_true(all(z$beta == 0))
})

test_that("a single group starts its path at its own lambda_max", {
  fit <- korvane(px, py, group = rep(1, 8), alpha = 0, nlambda = 5)
  expect_identical(fit$df[1], 0L)
  expect_identical(fit$df[2], 8L)
  s <- ref_scales(px, TRUE, TRUE)
  g <- crossprod(sweep(px, 2, colMeans(px)) %*% diag(1 / s), py) / 40
  expect_equal(fit$lambda[1], sqrt(sum(g^2)) / sqrt(8), tolerance = 1e-9)
})

test_that("the gradient at the null model is formed once: the path reuses it, same fits", {
  k <- asNamespace("korvane")
  pr <- nested_problem(21, n = 70)
  for (fam in c("gaussian", "binomial")) {
    y <- if (fam == "binomial") pr$y > median(pr$y) else pr$y
    a <- k$korvane_args(pr$x, y, fam, pr$group, pr$subgroup, 0.7, NULL, NULL, 1, -Inf, Inf,
                        TRUE, TRUE, 1e-12, 1e6)
    m <- a$model
    nm <- k$null_model(a$x, m)
    g <- k$null_gradient(a$x, m, nm)
    lmax <- k$lambda_max(a$x, m, nm, g)
    lam <- lmax * c(1, 0.5, 0.2, 0.1, 0.05)
    lim <- k$path_limits(m, a$groups, NULL, NULL)
    start <- k$solver_start(m, nm$a0, nm$beta)
    start[1L] <- m$null_fit$a0
    run <- function(sg) k$engine_path(a$x, m, lam, lambda_before = lmax, tol = 1e-12,
                                      maxit = 1e6, max_nonzero = lim$max_nonzero,
                                      capacity = lim$capacity, start = start,
                                      start_gradient = sg)
    own <- run(NULL)
    given <- run(g)
    expect_equal(given$beta, own$beta, tolerance = 1e-10, label = fam)
    expect_equal(given$a0, own$a0, tolerance = 1e-10, label = fam)
    ## one sweep fewer, at the first value
    expect_equal(own$sweeps[1] - given$sweeps[1], 1, tolerance = 1e-12, label = fam)
  }
})
