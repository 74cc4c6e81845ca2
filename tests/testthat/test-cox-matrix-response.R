# A Cox response given as glmnet takes it: a two-column matrix with columns
# "time" and "status", the same as Surv(time, status) everywhere.

skip_if_not_installed("survival")
library(survival)

test_that("a time/status matrix is Surv(time, status) for fits, folds, states and curves", {
  set.seed(21)
  n <- 80
  x <- matrix(rnorm(n * 4), n)
  time <- rexp(n, exp(x[, 1]))
  status <- rbinom(n, 1, 0.7)
  ym <- cbind(time = time, status = status)
  ys <- Surv(time, status)
  a <- korvane(x, ym, family = "cox", nlambda = 10)
  b <- korvane(x, ys, family = "cox", nlambda = 10)
  expect_equal(a$lambda, b$lambda)
  expect_equal(as.matrix(a$beta), as.matrix(b$beta))
  expect_equal(a$deviance, b$deviance)
  # the columns may come in either order
  a2 <- korvane(x, ym[, c("status", "time")], family = "cox", nlambda = 10)
  expect_equal(as.matrix(a2$beta), as.matrix(b$beta))
  foldid <- rep_len(1:4, n)
  expect_equal(cv_korvane(x, ym, family = "cox", foldid = foldid, nlambda = 10)$cvm,
               cv_korvane(x, ys, family = "cox", foldid = foldid, nlambda = 10)$cvm)
  sa <- korvane_step(korvane_state(x, ym, family = "cox"), b$lambda[5])
  sb <- korvane_step(korvane_state(x, ys, family = "cox"), b$lambda[5])
  expect_equal(coef(sa), coef(sb))
  expect_equal(survfit(a, s = a$lambda[5], x = x, y = ym)$surv,
               survfit(b, s = b$lambda[5], x = x, y = ys)$surv)
})

test_that("other matrices are still refused with a message naming 'y'", {
  set.seed(22)
  n <- 30
  x <- matrix(rnorm(n * 3), n)
  cases <- list(
    list(y = cbind(rexp(n), rbinom(n, 1, 0.5)), message = "survival::Surv object"),
    list(y = cbind(time = rexp(n), event = rbinom(n, 1, 0.5)), message = "survival::Surv object"),
    list(y = cbind(time = rexp(n), status = rep(2, n)), message = "\"status\" must hold 0"))
  for (cs in cases) {
    expect_error(korvane(x, cs$y, family = "cox"), cs$message, fixed = TRUE)
  }
})
