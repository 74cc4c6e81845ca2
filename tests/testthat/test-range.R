# Never a silent wrong answer: columns in large units, values near the ends
# of double precision, and data from which nothing can be fitted. Each case
# ends in a full path or in an error that says what is out of range.

set.seed(71)
rx <- matrix(rnorm(100 * 10), 100)
ry <- drop(rx[, 1:3] %*% c(1, 2, 3) + rnorm(100))

scaled_col <- function(s, j = 1) {
  x <- rx
  x[, j] <- x[, j] * s + 3 * s
  x
}

lasso_obj <- function(fit, x, y, pf) {
  sapply(seq_along(fit$lambda), function(l) {
    eta <- fit$a0[l] + drop(x %*% fit$beta[, l])
    loss <- if (fit$family == "binomial") mean(log1p(exp(-ifelse(y, 1, -1) * eta))) else
      sum((y - eta)^2) / (2 * length(y))
    loss + fit$lambda[l] * sum(pf * abs(fit$beta[, l]))
  })
}

test_that("a column in large units fits the whole path, as on rescaled data", {
  for (s in c(1e4, 1e5, 1e6, 1e8)) {
    for (sparse in c(FALSE, TRUE)) for (family in c("gaussian", "binomial")) {
      y <- if (family == "binomial") ry > 0 else ry
      xb <- scaled_col(s)
      xx <- if (sparse) Matrix::Matrix(xb, sparse = TRUE) else xb
      nl <- if (family == "binomial") 30 else 100
      big <- korvane(xx, y, family = family, alpha = 1, standardize = FALSE, nlambda = nl,
                     lambda.min.ratio = if (family == "binomial") 0.05 else 0.01)
      expect_length(big$lambda, nl)
      # the same problem on the column in its own units, its penalty factor 1 / s
      pf <- c(1 / s, rep(1, 9))
      small <- korvane(scaled_col(1), y, family = family, alpha = 1, standardize = FALSE,
                       penalty.factor = pf, lambda = big$lambda)
      back <- small
      back$beta[1, ] <- small$beta[1, ] / s
      back$a0 <- small$a0 - 3 * small$beta[1, ] + 3 * s * back$beta[1, ]
      f_big <- lasso_obj(big, xb, y, rep(1, 10))
      f_ref <- lasso_obj(back, xb, y, rep(1, 10))
      expect_lt(max(abs(f_big - f_ref) / f_ref), 1e-8,
                label = paste("scale", s, family, if (sparse) "sparse" else "dense"))
      # standardized, the units do not matter at all: the same objective,
      # on the scale of the standardized columns
      std <- korvane(xx, y, family = family, nlambda = 20)
      ref <- korvane(scaled_col(1), y, family = family, lambda = std$lambda)
      back <- std
      back$beta[1, ] <- std$beta[1, ] * s
      back$a0 <- std$a0 + 3 * s * std$beta[1, ] - 3 * back$beta[1, ]
      sd1 <- ref_scales(scaled_col(1), TRUE, TRUE)
      f_std <- lasso_obj(back, scaled_col(1), y, sd1)
      f_ref <- lasso_obj(ref, scaled_col(1), y, sd1)
      expect_lt(max(abs(f_std - f_ref) / f_ref), 1e-8)
    }
  }
  # mixed scales together
  xm <- rx
  xm[, 1] <- xm[, 1] * 1e8
  xm[, 2] <- xm[, 2] * 1e-8
  for (std in c(TRUE, FALSE)) {
    for (family in c("gaussian", "binomial")) {
      y <- if (family == "binomial") ry > 0 else ry
      fit <- korvane(xm, y, family = family, standardize = std, nlambda = 50,
                     lambda.min.ratio = 0.05)
      expect_length(fit$lambda, 50L)
      expect_true(all(is.finite(fit$beta)))
    }
  }
})

range_cases <- list(
  list(name = "one column x 1e155", x = function() { x <- rx; x[, 1] <- x[, 1] * 1e155; x },
       std = "path", raw = "too large to be squared"),
  list(name = "x x 1e-160", x = function() rx * 1e-160,
       std = "path", raw = "too small to be squared"),
  list(name = "x x 1e-300", x = function() rx * 1e-300,
       std = "path", raw = "too small to be squared"),
  list(name = "y x 1e155", y = function() ry * 1e155, std = "path", raw = "path"),
  list(name = "y x 1e200", y = function() ry * 1e200, std = "path", raw = "path"),
  list(name = "x, y x 1e160", x = function() rx * 1e160, y = function() ry * 1e160,
       std = "path", raw = "too large to be squared")
)

for (cs in range_cases) {
  test_that(sprintf("%s: a correct fit or a clear error", cs$name), {
    x <- if (is.null(cs$x)) rx else cs$x()
    y <- if (is.null(cs$y)) ry else cs$y()
    # standardized, the fraction of deviance explained does not see the units
    ref <- korvane(rx, ry, nlambda = 10)
    for (sparse in c(FALSE, TRUE)) {
      xx <- if (sparse) Matrix::Matrix(x, sparse = TRUE) else x
      for (std in c(TRUE, FALSE)) {
        want <- if (std) cs$std else cs$raw
        if (want == "path") {
          fit <- korvane(xx, y, standardize = std, nlambda = 10)
          expect_length(fit$lambda, 10L)
          expect_true(all(is.finite(fit$beta)) && all(is.finite(fit$a0)))
          expect_gt(max(fit$df), 5L)
          if (std) {
            # the same model as on data in ordinary units, scaled back
            expect_equal(fit$dev.ratio, ref$dev.ratio, tolerance = 1e-6)
          }
        } else {
          expect_error(korvane(xx, y, standardize = std, nlambda = 10), want, fixed = TRUE)
        }
      }
    }
  })
}

test_that("a constant response or a design of zeros gives the null model, and its methods work", {
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "binomial") rep(c(TRUE, FALSE), 50) else rep(2.5, 100)
    x <- if (family == "binomial") rx * 0 else rx
    expect_warning(fit <- korvane(x, y, family = family), "null model")
    expect_length(fit$lambda, 1L)
    expect_true(all(fit$beta == 0))
    expect_true(all(is.finite(coef(fit, s = c(1, 0.1)))))
    expect_true(all(is.finite(predict(fit, rx[1:3, ], s = 0.5))))
  }
})
