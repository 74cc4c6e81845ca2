# Class labels of a logistic fit and what predictions return.

test_that("class labels of every kind are coded alike and predictions follow them", {
  set.seed(51)
  x <- matrix(rnorm(120 * 6), 120)
  cls <- ifelse(drop(x %*% c(1, -1, 0.5, 0, 0, 0)) + rnorm(120) > 0, 1, -1)
  lab <- factor(ifelse(cls > 0, "yes", "no"), levels = c("no", "yes"))
  fits <- list(
    korvane(x, lab, family = "binomial", nlambda = 6),
    korvane(x, cls > 0, family = "binomial", nlambda = 6),
    korvane(x, (cls + 1) / 2, family = "binomial", nlambda = 6),
    korvane(x, as.character(lab), family = "binomial", nlambda = 6)
  )
  for (f in fits[-1L]) expect_identical(f$beta, fits[[1L]]$beta)
  expect_identical(fits[[1L]]$classes, c("no", "yes"))
  f <- fits[[1L]]
  link <- predict(f, x[1:5, ])
  expect_equal(predict(f, x[1:5, ], type = "response"), 1 / (1 + exp(-link)))
  pred <- predict(f, x[1:5, ], type = "class")
  expect_identical(pred, matrix(ifelse(link > 0, "yes", "no"), 5, ncol(link),
                                dimnames = dimnames(link)))
  # deviance: twice the negative log-likelihood of the 0/1 labels
  mu <- 1 / (1 + exp(-predict(f, x)))
  y01 <- (cls + 1) / 2
  expect_equal(deviance(f), unname(-2 * colSums(y01 * log(mu) + (1 - y01) * log(1 - mu))),
               tolerance = 1e-9)
  # a least-squares fit has no classes; its response is its linear predictor
  ls_fit <- korvane(x, cls, nlambda = 4)
  expect_error(predict(ls_fit, x, type = "class"), "'type'")
  expect_identical(predict(ls_fit, x, type = "response"), predict(ls_fit, x))
  expect_error(korvane(x, rep(1, 120), family = "binomial"), "'y'")
  expect_error(korvane(x, c(NA, cls[-1L]), family = "binomial"), "'y'")
  expect_error(korvane(x, rep(1:3, length.out = 120), family = "binomial"), "'y'")
})

test_that("logistic paths reach the optimum on noisy and on nearly separable labels", {
  # Noisy labels (a weak signal, a third of them flipped) keep many columns
  # in play down the path; nearly separable ones push the fitted
  # probabilities to 0 and 1, where the second derivative of the loss
  # vanishes. Dense and compressed-column designs, group lasso and lasso.
  set.seed(61)
  n <- 90
  x <- matrix(rnorm(n * 12), n)
  eta <- drop(x %*% c(2, -2, 1.5, rep(0, 9)))
  labels <- list(
    noisy = ifelse(runif(n) < 1 / 3, -1, 1) * sign(eta + rnorm(n)),
    separable = sign(8 * eta + rnorm(n)))
  group <- rep(1:4, each = 3)
  for (kind in names(labels)) {
    y <- labels[[kind]]
    for (alpha in c(0, 1)) {
      rm <- ref_model(x, group = group, alpha = alpha, standardize = FALSE)
      dense <- korvane(x, y, family = "binomial", group = group, alpha = alpha,
                       standardize = FALSE, nlambda = 12, lambda.min.ratio = 0.02)
      expect_path_optimal(dense, x, y, rm, gap = 1e-9)
      xs <- Matrix::Matrix(x * (abs(x) > 0.3), sparse = TRUE)
      rms <- ref_model(as.matrix(xs), group = group, alpha = alpha, standardize = FALSE)
      sparse <- korvane(xs, y, family = "binomial", group = group, alpha = alpha,
                        standardize = FALSE, nlambda = 12, lambda.min.ratio = 0.02)
      expect_path_optimal(sparse, as.matrix(xs), y, rms, gap = 1e-9)
    }
  }
})
