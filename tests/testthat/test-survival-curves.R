# Survival curves of a stratified Cox fit, drawn the way a user of coxph
# expects them: without new rows, one curve per stratum at the mean linear
# predictor; with new rows, each in its own stratum's baseline.

skip_if_not_installed("survival")
library(survival)

test_that("a stratified fit gives one curve per stratum when no rows are given", {
  set.seed(31)
  n <- 120
  x <- matrix(rnorm(n * 3), n)
  st <- rep(c("north", "south"), length.out = n)
  time <- round(rexp(n, exp(x[, 1] - 0.5 * x[, 2] + (st == "south"))) * 20 + 1) / 20
  status <- rbinom(n, 1, 0.8)
  y <- Surv(time, status)
  fit <- korvane(x, y, family = "cox", strata = st, penalty.factor = c(0, 0, 1),
                 lambda = c(1, 1e-12), tol = 1e-14)
  sf <- survfit(fit, s = 1e-12, x = x, y = y, strata = st)
  expect_s3_class(sf, "survfit")
  expect_equal(names(sf$strata), c("north", "south"))

  # coxph with the same strata: Breslow's baseline of each stratum, at the
  # mean linear predictor
  ref <- coxph(y ~ x + strata(st), ties = "breslow", control = coxph.control(eps = 1e-10))
  expect_equal(unname(fit$beta[, 2]), unname(coef(ref)), tolerance = 1e-6)
  bh <- basehaz(ref, centered = FALSE)
  eta_mean <- mean(drop(x %*% coef(ref)))
  for (k in 1:2) {
    h <- bh[bh$strata == c("north", "south")[k] & bh$time %in% sf[k]$time, ]
    expect_equal(sf[k]$time, h$time)
    expect_equal(sf[k]$surv, exp(-h$hazard * exp(eta_mean)), tolerance = 1e-6)
  }

  # with new rows, each row still needs its stratum
  expect_error(survfit(fit, s = 1e-12, x = x, y = y, strata = st, newx = x[1:2, ]),
               "'newstrata'")
  two <- survfit(fit, s = 1e-12, x = x, y = y, strata = st, newx = x[1:2, ],
                 newstrata = c("south", "north"))
  expect_equal(names(two$strata), c("row1: south", "row2: north"))
})
