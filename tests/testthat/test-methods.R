# coef, predict, print and plot of a fitted path.

set.seed(31)
mx <- matrix(rnorm(50 * 6), 50, dimnames = list(NULL, paste0("c", 1:6)))
my <- drop(mx %*% c(1, 0, 2, 0, -1, 0) + rnorm(50))
mfit <- korvane(mx, my, group = c(1, 2, 2, 3, 3, 3), subgroup = c(NA, NA, NA, NA, "a", "a"),
                nlambda = 12)

test_that("coef and predict agree with each other and with the stored path", {
  b <- coef(mfit)
  expect_identical(dim(b), c(7L, 12L))
  expect_identical(rownames(b), c("(Intercept)", paste0("c", 1:6)))
  expect_identical(unname(b[1, ]), unname(mfit$a0))
  expect_identical(unname(b[-1, ]), unname(mfit$beta))
  newx <- mx[1:7, ]
  expect_equal(predict(mfit, newx), cbind(1, newx) %*% b, ignore_attr = TRUE)
  expect_equal(unname(drop(predict(mfit, mx[3, ], s = mfit$lambda[4]))), sum(c(1, mx[3, ]) * b[, 4]))
})

test_that("coef at path values is exact, between them linear in lambda, clamped outside", {
  b <- coef(mfit)
  lam <- mfit$lambda
  expect_identical(unname(coef(mfit, s = lam[c(5, 2)])), unname(b[, c(5, 2)]))
  s <- 0.3 * lam[6] + 0.7 * lam[7]
  expect_equal(unname(coef(mfit, s = s)[, 1]), unname(0.3 * b[, 6] + 0.7 * b[, 7]), tolerance = 1e-12)
  expect_identical(unname(coef(mfit, s = 10 * lam[1])[, 1]), unname(b[, 1]))
  expect_identical(unname(coef(mfit, s = 0)[, 1]), unname(b[, 12]))
  p <- predict(mfit, mx, s = c(s, lam[3]))
  expect_equal(unname(p), unname(cbind(1, mx) %*% coef(mfit, s = c(s, lam[3]))))
})

test_that("methods reject bad arguments by name", {
  expect_error(coef(mfit, s = -1), "'s'", fixed = TRUE)
  expect_error(coef(mfit, s = NA), "'s'", fixed = TRUE)
  expect_error(predict(mfit), "'newx'", fixed = TRUE)
  expect_error(predict(mfit, mx[, 1:5]), "'newx'", fixed = TRUE)
  expect_error(predict(mfit, letters), "'newx'", fixed = TRUE)
})

test_that("print shows Df, %Dev and Lambda per fit, and plot draws without error", {
  out <- capture.output(print(mfit))
  expect_true(any(grepl("Df +%Dev +Lambda", out)))
  expect_length(grep("^ *[0-9]+ +[0-9]+ +[0-9.]+ +[0-9.e-]+$", out), 12L)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(mfit))
  expect_silent(plot(mfit, label = TRUE, main = "path"))
})
