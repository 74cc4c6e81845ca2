# strata() terms in the formula of a Cox model stratify the baseline hazard,
# as in coxph(): they are no columns of the design, and the fit is the one
# of the matrix interface with `strata`.

skip_if_not_installed("survival")
library(survival)

strata_data <- function(n = 120, seed = 8) {
  set.seed(seed)
  d <- data.frame(a = rnorm(n), b = rnorm(n), f = factor(sample(c("u", "v", "w"), n, TRUE)),
                  st = rep(c("x", "y", "z"), length.out = n), e = runif(n, 0.5, 2))
  d$time <- rexp(n, exp(d$a - 0.5 * d$b + (d$st == "z")))
  d$start <- d$time * runif(n, 0, 0.5)
  d$status <- rbinom(n, 1, 0.75)
  d
}

test_that("a strata() term gives the stratified fit of the matrix interface", {
  d <- strata_data()
  x <- cbind(a = d$a, b = d$b)
  cases <- list(
    list(formula = Surv(time, status) ~ a + b + strata(st), y = Surv(d$time, d$status),
         offset = NULL),
    list(formula = Surv(start, time, status) ~ strata(st) + a + b,
         y = Surv(d$start, d$time, d$status), offset = NULL),
    list(formula = Surv(time, status) ~ a + offset(log(e)) + strata(st) + b,
         y = Surv(d$time, d$status), offset = log(d$e)))
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    ff <- korvane(cs$formula, data = d, family = "cox", nlambda = 15)
    fm <- korvane(x, cs$y, family = "cox", strata = d$st, offset = cs$offset, nlambda = 15)
    expect_identical(rownames(ff$beta), c("a", "b"), info = i)
    expect_equal(ff$lambda, fm$lambda, tolerance = 1e-12, info = i)
    expect_equal(as.matrix(ff$beta), as.matrix(fm$beta), tolerance = 1e-10, ignore_attr = TRUE,
                 info = i)
    expect_equal(ff$dev.ratio, fm$dev.ratio, tolerance = 1e-10, info = i)
    # new rows need no stratum for their linear predictor
    nd <- d[1:4, setdiff(names(d), "st")]
    pm <- predict(fm, x[1:4, ], s = ff$lambda[8], newoffset = cs$offset[1:4])
    expect_equal(predict(ff, nd, s = ff$lambda[8]), pm, ignore_attr = TRUE, info = i)
  }
  # two strata() terms: their levels crossed
  d$g <- rep(1:2, each = 60)
  ff <- korvane(Surv(time, status) ~ a + b + strata(st) + strata(g), data = d, family = "cox",
                nlambda = 10)
  fm <- korvane(x, Surv(d$time, d$status), family = "cox", strata = interaction(d$st, d$g),
                nlambda = 10)
  expect_equal(as.matrix(ff$beta), as.matrix(fm$beta), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("cross-validation and warm starts take the strata of the formula", {
  d <- strata_data(seed = 9)
  x <- cbind(a = d$a, b = d$b)
  y <- Surv(d$time, d$status)
  foldid <- rep_len(1:4, nrow(d))
  cf <- cv_korvane(Surv(time, status) ~ a + b + strata(st), data = d, family = "cox",
                   foldid = foldid, nlambda = 10)
  cm <- cv_korvane(x, y, family = "cox", strata = d$st, foldid = foldid, nlambda = 10)
  expect_equal(cf$cvm, cm$cvm, tolerance = 1e-9)
  st <- korvane_step(korvane_state(Surv(time, status) ~ a + b + strata(st), data = d,
                                   family = "cox"), cm$lambda[5])
  sm <- korvane_step(korvane_state(x, y, family = "cox", strata = d$st), cm$lambda[5])
  expect_equal(as.matrix(coef(st)), as.matrix(coef(sm)), tolerance = 1e-9, ignore_attr = TRUE)
})

test_that("misplaced strata() terms are errors that say why", {
  d <- strata_data(n = 60)
  d$y <- rnorm(60)
  cases <- list(
    list(call = quote(korvane(y ~ a + strata(st), data = d)), message = "family = \"cox\""),
    list(call = quote(korvane(Surv(time, status) ~ a + strata(st):b, data = d,
                              family = "cox")), message = "a term of its own"),
    list(call = quote(korvane(Surv(time, status) ~ a + strata(st), data = d, family = "cox",
                              strata = d$st)), message = "not both"),
    list(call = quote(korvane(Surv(time, status) ~ strata(st), data = d, family = "cox")),
         message = "no term to penalize"))
  for (cs in cases) expect_error(eval(cs$call), cs$message, fixed = TRUE)
})
