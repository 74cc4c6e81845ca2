# Least squares on a design tall against its columns is fitted through the
# whole cross-product matrix: the fits must be those of the fit through
# products with the design (the diagnostic option korvane.full_gram = FALSE
# turns the matrix off) and, on the lasso, reach glmnet's objective.

tall_problem <- function(seed, n = 2000, p = 20) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) %*% chol(0.6^abs(outer(1:p, 1:p, "-")))
  x <- sweep(x, 2, exp(seq(-1, 1, length.out = p)), "*") + rep(rnorm(p, sd = 5), each = n)
  beta <- c(1, -1, 0.8, 0, 0.5, -0.3, rep(0, p - 7), 0.2)
  y <- drop(3 + x %*% beta + rnorm(n) * 2)
  list(x = x, y = y)
}

without_full_gram <- function(expr) {
  old <- options(korvane.full_gram = FALSE)
  on.exit(options(old))
  expr
}

tall_cases <- expand.grid(standardize = c(TRUE, FALSE), sparse = c(FALSE, TRUE),
                          stringsAsFactors = FALSE)

for (k in seq_len(nrow(tall_cases))) {
  cs <- tall_cases[k, ]
  test_that(sprintf("a tall lasso path agrees with glmnet and with the path through the design (standardize = %s, %s)",
                    cs$standardize, if (cs$sparse) "sparse" else "dense"), {
    skip_if_not_installed("glmnet")
    pb <- tall_problem(40 + k)
    x <- if (cs$sparse) Matrix::Matrix(pb$x, sparse = TRUE) else pb$x
    fit <- korvane(x, pb$y, alpha = 1, standardize = cs$standardize, nlambda = 40,
                   lambda.min.ratio = 1e-3)
    ref <- without_full_gram(korvane(x, pb$y, alpha = 1, standardize = cs$standardize,
                                     nlambda = 40, lambda.min.ratio = 1e-3))
    expect_equal(fit$lambda, ref$lambda)
    expect_equal(as.matrix(fit$beta), as.matrix(ref$beta), tolerance = 1e-7)
    expect_equal(fit$a0, ref$a0, tolerance = 1e-7)
    expect_equal(fit$dev.ratio, ref$dev.ratio, tolerance = 1e-9)
    expect_identical(fit$df, ref$df)
    g <- glmnet::glmnet(x, pb$y, lambda = fit$lambda, standardize = cs$standardize,
                        thresh = 1e-16, maxit = 1e7)
    s <- ref_scales(pb$x, cs$standardize, TRUE)
    obj <- function(a0, b) {
      b <- as.matrix(b)
      colMeans((pb$y - sweep(pb$x %*% b, 2, a0, "+"))^2) / 2 + fit$lambda * colSums(abs(b * s))
    }
    ours <- obj(fit$a0, fit$beta)
    theirs <- obj(g$a0, g$beta)
    expect_lt(max((ours - theirs) / theirs), 1e-9)
    expect_lt(max(abs(fit$dev.ratio - g$dev.ratio)), 1e-7)
    # the deviance reported is that of the coefficients returned
    rss <- colSums((pb$y - sweep(pb$x %*% as.matrix(fit$beta), 2, fit$a0, "+"))^2)
    expect_equal(fit$deviance, unname(rss), tolerance = 1e-9)
  })
}

test_that("tall sparse-group paths with boxes and no intercept agree with the path through the design", {
  pb <- tall_problem(57, n = 1500, p = 24)
  grp <- rep(1:6, each = 4)
  for (icpt in c(TRUE, FALSE)) {
    args <- list(pb$x, pb$y, group = grp, alpha = 0.5, intercept = icpt, nlambda = 25,
                 lower.limits = -0.6, upper.limits = 2)
    # (both ends of the path, and no pass limit on the way)
    fit <- expect_no_warning(do.call(korvane, args))
    ref <- expect_no_warning(without_full_gram(do.call(korvane, args)))
    expect_length(fit$lambda, 25)
    expect_equal(as.matrix(fit$beta), as.matrix(ref$beta), tolerance = 1e-7)
    expect_equal(fit$a0, ref$a0, tolerance = 1e-7)
    expect_equal(fit$dev.ratio, ref$dev.ratio, tolerance = 1e-9)
    expect_true(all(as.matrix(fit$beta) >= -0.6 - 1e-12))
  }
})
