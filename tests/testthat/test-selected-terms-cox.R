# selected_terms() of a Cox fit, which has no intercept row: the terms and
# columns read are those whose coefficients are nonzero at s.

skip_if_not_installed("survival")
library(survival)

test_that("selected_terms reads a Cox fit's coefficients, formula or matrix", {
  set.seed(10)
  n <- 100
  d <- data.frame(a = rnorm(n), b = rnorm(n), f = factor(sample(c("u", "v", "w"), n, TRUE)))
  d$time <- rexp(n, exp(d$a + (d$f == "w")))
  d$status <- rbinom(n, 1, 0.8)
  ff <- korvane(Surv(time, status) ~ a + b + f, data = d, family = "cox", nlambda = 30)
  x <- model.matrix(ff, d)
  fm <- korvane(x, Surv(d$time, d$status), family = "cox", nlambda = 30)
  for (fit in list(ff, fm)) {
    for (l in c(1, 10, 30)) {
      s <- fit$lambda[l]
      sel <- selected_terms(fit, s = s)
      b <- as.matrix(coef(fit, s = s))[, 1]
      expect_identical(sel$columns, names(b)[b != 0])
      expect_identical(sum(sel$table$nonzero), sum(b != 0))
      expect_identical(sum(sel$table$columns), length(b))
    }
  }
  sel <- selected_terms(ff, s = ff$lambda[30])
  expect_setequal(sel$terms, c("a", "b", "f")[c("a", "b", "f") %in%
                                                sub("^f.*", "f", sel$columns)])
})
