# The lasso special case (alpha = 1, every column penalized, the first one
# included) against glmnet on the same lambda values. Objectives are compared
# in the model both packages minimise: with standardize = TRUE the absolute
# values are those of the standardized coefficients.

lasso_problem <- function(seed, n, p) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) %*% chol(0.4^abs(outer(1:p, 1:p, "-")))
  x <- sweep(x, 2, exp(seq(-1, 1, length.out = p)), "*") + rep(rnorm(p), each = n)
  beta <- c(1, -1, 0.8, 0, 0.5, -0.3, rep(0, p - 6))
  y <- drop(3 + x %*% beta + rnorm(n))
  list(x = x, y = y)
}

lasso_objective <- function(a0, b, x, y, lambda, s, family) {
  b <- as.matrix(b)
  eta <- sweep(as.matrix(x) %*% b, 2, a0, "+")
  loss <- if (family == "gaussian") colMeans((y - eta)^2) / 2 else
    colMeans(log1p(exp(-ifelse(y > 0, 1, -1) * eta)))
  loss + lambda * colSums(abs(b * s))
}

glmnet_cases <- expand.grid(standardize = c(FALSE, TRUE), family = c("gaussian", "binomial"),
                            sparse = c(FALSE, TRUE), stringsAsFactors = FALSE)

for (k in seq_len(nrow(glmnet_cases))) {
  cs <- glmnet_cases[k, ]
  test_that(sprintf("lasso agrees with glmnet (%s, standardize = %s, %s)", cs$family,
                    cs$standardize, if (cs$sparse) "sparse" else "dense"), {
    skip_if_not_installed("glmnet")
    pb <- lasso_problem(11 + k, 100, 30)
    y <- if (cs$family == "binomial") pb$y > median(pb$y) else pb$y
    x <- if (cs$sparse) Matrix::Matrix(pb$x, sparse = TRUE) else pb$x
    fit <- korvane(x, y, family = cs$family, alpha = 1, standardize = cs$standardize,
                   nlambda = 30, lambda.min.ratio = 0.02)
    g <- glmnet::glmnet(x, y, family = cs$family, lambda = fit$lambda,
                        standardize = cs$standardize, thresh = 1e-16, maxit = 1e7)
    s <- if (cs$standardize) ref_scales(pb$x, TRUE, TRUE) else rep(1, 30)
    ours <- lasso_objective(fit$a0, fit$beta, pb$x, y, fit$lambda, s, cs$family)
    theirs <- lasso_objective(g$a0, as.matrix(g$beta), pb$x, y, fit$lambda, s, cs$family)
    expect_lt(max(abs(ours - theirs) / theirs), 1e-8)
    # lambda_max is where glmnet starts too, and the fraction of deviance agrees
    expect_equal(fit$lambda[1], max(glmnet::glmnet(x, y, family = cs$family,
                                                   standardize = cs$standardize)$lambda),
                 tolerance = 1e-6)
    expect_lt(max(abs(fit$dev.ratio - g$dev.ratio)), 1e-6)
    expect_identical(fit$df[1], 0L)
    expect_gt(mean(fit$df == g$df), 0.9)
  })
}

test_that("penalty factors and a user sequence without intercept agree with glmnet", {
  skip_if_not_installed("glmnet")
  pb <- lasso_problem(13, 60, 12)
  # glmnet rescales its factors to sum to the number of columns: give it such
  pf <- c(0, rep(12 / 11, 11))
  lam <- c(1, 0.5, 0.25, 0.1, 0.03)
  for (icpt in c(TRUE, FALSE)) {
    fit <- korvane(pb$x, pb$y, alpha = 1, lambda = lam, intercept = icpt, standardize = FALSE,
                   penalty.factor = pf)
    g <- glmnet::glmnet(pb$x, pb$y, lambda = lam, intercept = icpt, standardize = FALSE,
                        penalty.factor = pf, thresh = 1e-16, maxit = 1e7)
    expect_lt(max(abs(unname(as.matrix(coef(fit))) - unname(as.matrix(coef(g))))), 1e-5)
    expect_true(all(fit$beta[1, ] != 0))
  }
})

test_that("sign limits agree with glmnet's lower.limits", {
  skip_if_not_installed("glmnet")
  pb <- lasso_problem(14, 80, 10)
  fit <- korvane(pb$x, pb$y, alpha = 1, lower.limits = 0, nlambda = 15)
  g <- glmnet::glmnet(pb$x, pb$y, lambda = fit$lambda, lower.limits = 0, thresh = 1e-16,
                      maxit = 1e7)
  expect_true(all(fit$beta >= 0))
  expect_lt(max(abs(unname(fit$beta) - unname(as.matrix(g$beta)))), 1e-6)
})
