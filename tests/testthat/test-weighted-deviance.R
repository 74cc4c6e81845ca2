# Fits see weights rescaled to sum n; deviances are reported with the
# weights as given, as glm() and glmnet report them.

test_that("deviances with weights are glmnet's in every family, weights all equal included", {
  skip_if_not_installed("glmnet")
  skip_if_not_installed("survival")
  set.seed(7)
  n <- 80
  x <- matrix(rnorm(n * 4), n)
  eta <- drop(x %*% c(0.6, -0.4, 0, 0.2))
  ys <- list(
    gaussian = eta + rnorm(n),
    binomial = rbinom(n, 1, plogis(eta)),
    poisson = rpois(n, exp(eta / 2)),
    cox = survival::Surv(rexp(n, exp(eta / 2)), rbinom(n, 1, 0.7)),
    multinomial = factor(sample(c("a", "b", "c"), n, TRUE)),
    mgaussian = cbind(eta + rnorm(n), rnorm(n))
  )
  weights <- list(uneven = runif(n, 0.2, 3), equal = rep(3, n))
  for (fam in names(ys)) for (wk in names(weights)) {
    w <- weights[[wk]]
    fit <- korvane(x, ys[[fam]], family = fam, alpha = 1, weights = w, nlambda = 8)
    ref <- glmnet::glmnet(x, ys[[fam]], family = fam, weights = w, lambda = fit$lambda,
                          thresh = 1e-14)
    what <- paste(fam, wk)
    expect_equal(fit$nulldev, ref$nulldev, tolerance = 1e-8, label = paste(what, "nulldev"))
    expect_equal(unname(deviance(fit)), unname(deviance(ref)), tolerance = 1e-6,
                 label = paste(what, "deviance"))
    expect_equal(fit$dev.ratio, ref$dev.ratio, tolerance = 1e-6, label = paste(what, "dev.ratio"))
    # a warm-start step reports the path's deviance
    st <- korvane_step(korvane_state(x, ys[[fam]], family = fam, alpha = 1, weights = w),
                       fit$lambda[4])
    expect_equal(st$deviance, deviance(fit)[4], tolerance = 1e-6, label = paste(what, "step"))
    expect_equal(st$nulldev, fit$nulldev, label = paste(what, "state nulldev"))
  }
})

test_that("a count response's row totals count in the multinomial deviance", {
  skip_if_not_installed("glmnet")
  set.seed(8)
  n <- 50
  x <- matrix(rnorm(n * 3), n)
  counts <- matrix(rpois(n * 3, 3), n) + 1
  w <- runif(n, 0.5, 2)
  fit <- korvane(x, counts, family = "multinomial", alpha = 1, weights = w, nlambda = 5)
  ref <- glmnet::glmnet(x, counts, family = "multinomial", weights = w, lambda = fit$lambda,
                        thresh = 1e-14)
  expect_equal(fit$nulldev, ref$nulldev, tolerance = 1e-8)
  expect_equal(unname(deviance(fit)), unname(deviance(ref)), tolerance = 1e-6)
})
