# Coefficient types of predict() on a formula fit: as with a matrix fit's
# newx, new data may be passed along and are then not read.

test_that("type = coefficients and nonzero take new data and ignore it", {
  set.seed(12)
  n <- 80
  d <- data.frame(age = rnorm(n, 50, 10), dose = runif(n),
                  region = factor(sample(c("N", "S", "E"), n, TRUE)))
  eta <- 0.05 * (d$age - 50) + d$dose + (d$region == "S")
  d$y <- eta + rnorm(n)
  d$yb <- rbinom(n, 1, plogis(eta))
  d$ym <- factor(sample(c("lo", "mid", "hi"), n, TRUE))
  cases <- list(list(family = "gaussian", formula = y ~ age + dose + region),
                list(family = "binomial", formula = yb ~ age + dose + region),
                list(family = "multinomial", formula = ym ~ age + dose + region))
  for (cs in cases) {
    fit <- korvane(cs$formula, data = d, family = cs$family, nlambda = 20)
    s <- fit$lambda[c(4, 12)]
    for (type in c("coefficients", "nonzero")) {
      info <- paste(cs$family, type)
      with_data <- predict(fit, d[1:3, ], s = s, type = type)
      expect_equal(with_data, predict(fit, s = s, type = type), info = info)
    }
    expect_equal(predict(fit, d[1:3, ], s = s, type = "coefficients"), coef(fit, s = s),
                 info = cs$family)
  }
})
