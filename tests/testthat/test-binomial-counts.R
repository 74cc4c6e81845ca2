# A binomial response as a two-column matrix of counts (failures, successes):
# the same model as one Bernoulli observation per trial, each weighing its
# row's weight.

counts_problem <- function(seed, n = 80, p = 6) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  x[, 2] <- x[, 2] + 0.6 * x[, 1]
  trials <- rpois(n, 4)
  trials[c(3, 11)] <- 0  # rows with no trials weigh nothing
  succ <- rbinom(n, trials, plogis(0.3 + x[, 1] - 0.8 * x[, 3]))
  y <- cbind(dead = trials - succ, alive = succ)
  list(x = x, y = y, w = runif(n, 0.2, 2), offset = rnorm(n, sd = 0.3))
}

# One 0/1 row per trial, weighing its row's weight.
expand_trials <- function(pb) {
  rows <- rep(seq_len(nrow(pb$y)), rowSums(pb$y))
  lab <- unlist(lapply(seq_len(nrow(pb$y)), function(i) rep(c(0, 1), pb$y[i, ])))
  list(x = pb$x[rows, , drop = FALSE], y = lab, w = pb$w[rows], offset = pb$offset[rows])
}

test_that("a count matrix fits as its trials, one Bernoulli row each (dense and sparse)", {
  pb <- counts_problem(1)
  ex <- expand_trials(pb)
  group <- c(1, 1, 2, 2, 3, 3)
  for (sparse in c(FALSE, TRUE)) {
    x <- if (sparse) Matrix::Matrix(pb$x * (abs(pb$x) > 0.4), sparse = TRUE) else pb$x
    xe <- if (sparse) Matrix::Matrix(ex$x * (abs(ex$x) > 0.4), sparse = TRUE) else ex$x
    fit <- korvane(x, pb$y, family = "binomial", group = group, weights = pb$w,
                   offset = pb$offset, nlambda = 12, lambda.min.ratio = 0.01)
    ref <- korvane(xe, ex$y, family = "binomial", group = group, weights = ex$w,
                   offset = ex$offset, lambda = fit$lambda)
    # standardization and lambda's scale follow the trials' weights, so the
    # two are one problem: the two solves agree to their tolerance
    expect_equal(as.matrix(coef(fit)), as.matrix(coef(ref)), tolerance = 1e-6,
                 label = if (sparse) "sparse" else "dense")
    # (their deviances differ: the trials' saturated model is not the rows')
    expect_equal(fit$classes, c("dead", "alive"))
  }
})

test_that("count-matrix lasso fits are no worse than glmnet's, with its deviances", {
  skip_if_not_installed("glmnet")
  pb <- counts_problem(2)
  tot <- rowSums(pb$y)
  prop <- ifelse(tot > 0, pb$y[, 2] / pmax(tot, 1), 0)
  ww <- pb$w * tot
  for (standardize in c(TRUE, FALSE)) {
    g <- glmnet::glmnet(pb$x, pb$y, family = "binomial", weights = pb$w, offset = pb$offset,
                        standardize = standardize, thresh = 1e-14, nlambda = 20)
    fit <- korvane(pb$x, pb$y, family = "binomial", alpha = 1, weights = pb$w,
                   offset = pb$offset, standardize = standardize, lambda = g$lambda)
    rm <- ref_model(pb$x, alpha = 1)
    rm$s <- rep(1, ncol(pb$x))  # the objective on the original scale: no factors
    for (l in seq_along(g$lambda)) {
      f_fit <- family_objective(fit$a0[l], fit$beta[, l], pb$x, prop, ww, pb$offset,
                                binomial(), rm, g$lambda[l])
      f_g <- family_objective(g$a0[l], g$beta[, l], pb$x, prop, ww, pb$offset,
                              binomial(), rm, g$lambda[l])
      expect_lte((f_fit - f_g) / abs(f_g), 1e-8)
    }
    expect_equal(fit$nulldev, g$nulldev, tolerance = 1e-10)
    expect_equal(fit$dev.ratio, g$dev.ratio, tolerance = 1e-6)
  }
  # classes from the columns, as glmnet's predict(type = "class") names them
  nx <- pb$x[1:5, ]
  no <- pb$offset[1:5]
  expect_equal(unname(predict(fit, nx, s = 0.01, type = "class", newoffset = no)),
               unname(predict(g, nx, s = 0.01, type = "class", newoffset = no)))
})

test_that("count matrices are checked, and follow the folds in cross-validation", {
  pb <- counts_problem(3, n = 60)
  expect_error(korvane(pb$x, cbind(-1, pb$y[, 2]), family = "binomial"), "non-negative")
  expect_error(korvane(pb$x, pb$y[1:10, ], family = "binomial"), "one row per row")
  expect_error(korvane(pb$x, 0 * pb$y, family = "binomial"), "some row with a count")
  bad <- pb$y
  bad[4, 1] <- NA
  expect_error(korvane(pb$x, bad, family = "binomial"), "NA")
  expect_error(korvane(pb$x, matrix(as.character(pb$y), ncol = 2), family = "binomial"),
               "numbers")
  # unnamed columns: the classes are the columns' numbers
  fit <- korvane(pb$x, unname(pb$y), family = "binomial", nlambda = 5)
  expect_equal(fit$classes, c("1", "2"))
  # cbind(total - k, k) names only its second column
  half <- cbind(pb$y[, 1], alive = pb$y[, 2])
  expect_equal(korvane(pb$x, half, family = "binomial", nlambda = 3)$classes, c("1", "alive"))
  # proportions with the trials as weights: the same fit
  tot <- rowSums(pb$y)
  prop <- ifelse(tot > 0, pb$y[, 2] / pmax(tot, 1), 0)
  same <- korvane(pb$x, prop, family = binomial(), weights = tot, lambda = fit$lambda)
  expect_equal(coef(same), coef(fit), tolerance = 1e-12)
  cv <- cv_korvane(pb$x, pb$y, family = "binomial", weights = pb$w, nfolds = 4,
                   foldid = rep(1:4, 15))
  expect_true(all(is.finite(cv$cvm)))
  expect_error(cv_korvane(pb$x, pb$y, family = "binomial", type.measure = "auc"), "measure")
})
