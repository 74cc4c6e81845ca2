# Logistic paths: optimality against the reference solver, the lasso case
# against glmnet, dense against compressed-column designs, and the handling of
# class labels.

logistic_problem <- function(seed = 1, n = 120) {
  pr <- nested_problem(seed, n)
  eta <- drop(scale(pr$x %*% c(1, 0, 1, -1, 0, 0, 0, 0, 1.2, 1, 0, 0, 0.8, rep(0, 5)),
                    scale = FALSE))
  set.seed(seed + 100)
  pr$cls <- ifelse(runif(n) < 1 / (1 + exp(-eta)), 1, -1)
  pr
}

test_that("every fit of a logistic path is optimal", {
  pr <- logistic_problem()
  cases <- list(
    list(nlambda = 12, intercept = TRUE, subgroup_factor = 0.5, element_factor = 0.3),
    list(nlambda = 8, intercept = FALSE, subgroup_factor = 1, element_factor = 0.2),
    list(lambda = c(0.08, 0.04, 0.02, 0.01), intercept = TRUE,
         subgroup_factor = c(0.2, 0.5, 1, 2), element_factor = c(1, 0.5, 0.3, 0.1))
  )
  for (cs in cases) {
    fit <- do.call(korvane, c(list(pr$x, pr$cls, group = pr$group, subgroup = pr$subgroup,
                                   family = "binomial", tol = 1e-16), cs))
    expect_identical(fit$family, "binomial")
    expect_null(fit$mse)
    idx <- if (is.null(cs$lambda)) seq_along(fit$lambda)[-1L] else seq_along(fit$lambda)
    expect_path_optimal(fit, pr$x, pr$cls, pr$group, pr$subgroup, idx = idx)
  }
})

test_that("a group whose head is silent enters a logistic path through its subgroups", {
  pr <- logistic_problem(2)
  fit <- korvane(pr$x, pr$cls, group = pr$group, subgroup = pr$subgroup, family = "binomial",
                 nlambda = 20, subgroup_factor = 0.3, element_factor = 0.2)
  entered <- which(colSums(fit$beta[8:11, , drop = FALSE] != 0) > 0)
  expect_gt(length(entered), 0L)
  expect_true(all(fit$beta[9:10, entered[1L]] != 0))  # the subgroup that carries the signal
})

test_that("the logistic lasso agrees with glmnet", {
  skip_if_not_installed("glmnet")
  set.seed(7)
  n <- 150
  p <- 12
  x <- matrix(rnorm(n * p), n)
  y <- ifelse(runif(n) < 1 / (1 + exp(-(x[, 2] - 1.5 * x[, 4] + 0.3))), 1, -1)
  fit <- korvane(x, y, family = "binomial", nlambda = 15, lambda_min_ratio = 0.02,
                 tol = 1e-18)
  pf <- c(0, rep(1, p - 1))
  lam <- fit$lambda[-1L]
  g <- glmnet::glmnet(x, factor(y), family = "binomial", lambda = lam * sum(pf) / p,
                      standardize = FALSE, penalty.factor = pf, thresh = 1e-16, maxit = 1e7)
  obj <- function(a0, b, l) mean(log1p(exp(-y * drop(a0 + x %*% b)))) + l * sum(abs(b[-1L]))
  for (l in seq_along(lam)) {
    fk <- obj(fit$a0[l + 1L], fit$beta[, l + 1L], lam[l])
    fg <- obj(g$a0[l], g$beta[, l], lam[l])
    expect_lt((fk - fg) / fg, 1e-9)
    expect_lt(max(abs(fit$beta[, l + 1L] - g$beta[, l])), 1e-5)
  }
})

test_that("dense and compressed-column designs give the same logistic path", {
  skip_if_not_installed("Matrix")
  pr <- logistic_problem(3)
  x <- pr$x * (abs(pr$x) > 0.6)
  xs <- Matrix::Matrix(x, sparse = TRUE)
  fd <- korvane(x, pr$cls, group = pr$group, subgroup = pr$subgroup, family = "binomial",
                nlambda = 15, subgroup_factor = 0.5, element_factor = 0.3)
  fs <- korvane(xs, pr$cls, group = pr$group, subgroup = pr$subgroup, family = "binomial",
                nlambda = 15, subgroup_factor = 0.5, element_factor = 0.3)
  expect_equal(fs$lambda, fd$lambda, tolerance = 1e-12)
  expect_equal(fs$beta, fd$beta, tolerance = 1e-8)
  expect_equal(fs$a0, fd$a0, tolerance = 1e-8)
})

test_that("class labels of every kind are coded alike and predictions follow them", {
  pr <- logistic_problem(4)
  lab <- factor(ifelse(pr$cls > 0, "yes", "no"), levels = c("no", "yes"))
  fits <- list(
    korvane(pr$x, lab, family = "binomial", nlambda = 6),
    korvane(pr$x, pr$cls > 0, family = "binomial", nlambda = 6),
    korvane(pr$x, (pr$cls + 1) / 2, family = "binomial", nlambda = 6),
    korvane(pr$x, as.character(lab), family = "binomial", nlambda = 6)
  )
  for (f in fits[-1L]) expect_identical(f$beta, fits[[1L]]$beta)
  expect_identical(fits[[1L]]$classes, c("no", "yes"))
  f <- fits[[1L]]
  link <- predict(f, pr$x[1:5, ])
  expect_equal(predict(f, pr$x[1:5, ], type = "response"), 1 / (1 + exp(-link)))
  cls <- predict(f, pr$x[1:5, ], type = "class")
  expect_identical(cls, matrix(ifelse(link > 0, "yes", "no"), 5, ncol(link),
                               dimnames = dimnames(link)))
  expect_error(predict(korvane(pr$x, pr$y, nlambda = 4), pr$x, type = "response"), "'type'")
  expect_error(korvane(pr$x, rep(1, nrow(pr$x)), family = "binomial"), "'y'")
  expect_error(korvane(pr$x, c(NA, pr$cls[-1L]), family = "binomial"), "'y'")
  expect_error(korvane(pr$x, rep(1:3, length.out = nrow(pr$x)), family = "binomial"), "'y'")
})
