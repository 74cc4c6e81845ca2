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
  expect_equal(predict(mfit, newx), as.matrix(cbind(1, newx) %*% b), ignore_attr = TRUE)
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
  expect_equal(unname(p), unname(as.matrix(cbind(1, mx) %*% coef(mfit, s = c(s, lam[3])))))
})

test_that("methods reject bad arguments by name", {
  expect_error(coef(mfit, s = -1), "'s'", fixed = TRUE)
  expect_error(coef(mfit, s = NA), "'s'", fixed = TRUE)
  expect_error(predict(mfit), "'newx'", fixed = TRUE)
  expect_error(predict(mfit, mx[, 1:5]), "'newx'", fixed = TRUE)
  expect_error(predict(mfit, letters), "'newx'", fixed = TRUE)
})

test_that("a logical newx is read as korvane() reads a logical x", {
  lx <- mx > 0
  lfit <- korvane(lx, my, nlambda = 6)
  st <- korvane_step(korvane_state(lx, my), 0.1)
  for (newx in list(lx[1:4, ], lx[2, ])) {
    num <- newx + 0  # TRUE as 1, FALSE as 0
    expect_identical(predict(lfit, newx), predict(lfit, num))
    expect_identical(predict(st, newx), predict(st, num))
  }
  expect_error(predict(lfit, matrix(letters[1:6], 1)), "'newx'", fixed = TRUE)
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

# The x range a plot set up, without the 4% margins R adds on each side.
plotted_x <- function() {
  u <- graphics::par("usr")[1:2]
  w <- diff(u) / 1.08
  c(u[1] + 0.04 * w, u[2] - 0.04 * w)
}

draw_png <- function(code) {
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 800, height = 560)
  tryCatch(force(code), finally = grDevices::dev.off())
  expect_gt(file.size(file), 5000)
  file
}

test_that("the path is drawn against log(lambda), the L1 norm or the deviance explained", {
  xs <- list(lambda = log(mfit$lambda), norm = colSums(abs(mfit$beta)), dev = mfit$dev.ratio)
  for (xvar in names(xs)) {
    draw_png({
      expect_identical(plot(mfit, xvar = xvar), mfit)
      expect_equal(plotted_x(), range(xs[[xvar]]), tolerance = 1e-9, label = xvar)
    })
  }
  ## Labels get room at the small-lambda end of the path.
  draw_png({
    plot(mfit, label = TRUE)
    expect_lt(plotted_x()[1], min(xs$lambda) - 0.1 * diff(range(xs$lambda)))
    plot(mfit, xvar = "dev", label = TRUE)
    expect_gt(plotted_x()[2], max(xs$dev) + 0.1 * diff(range(xs$dev)))
  })
  expect_error(plot(mfit, xvar = "step"), "'xvar' must be one of \"lambda\", \"norm\", \"dev\"")
  expect_error(plot(mfit, legend = NA), "'legend'")
})

test_that("many groups keep distinct styles in order of entry, later ones in grey", {
  set.seed(41)
  x <- matrix(rnorm(120 * 90), 120)
  y <- drop(x[, seq(1, 90, by = 3)] %*% rnorm(30)) + rnorm(120)
  group <- rep(sprintf("g%02d", 1:30), each = 3)
  fit <- korvane(x, y, group = group, nlambda = 30)
  ge <- korvane:::group_entry(fit)
  entered <- !is.na(ge$first)
  expect_gt(sum(entered), 21)
  st <- korvane:::path_styles(30, ge$order, entered)
  styled <- ge$order[seq_len(21)]
  expect_identical(st$styled, styled)
  expect_false(anyDuplicated(paste(st$col[styled], st$lty[styled])) > 0)
  expect_true(all(st$col[-styled] == "grey70"))
  ## Entry order: no styled group enters after a grey one.
  expect_lte(max(ge$first[styled]), min(ge$first[-styled], na.rm = TRUE))
  draw_png(plot(fit, label = TRUE))
})

test_that("the CV plot spans log(lambda) and the error bars", {
  set.seed(43)
  cv <- cv_korvane(mx, my, group = c(1, 2, 2, 3, 3, 3), nlambda = 15, foldid = rep(1:5, 10))
  draw_png({
    expect_identical(plot(cv), cv)
    expect_equal(plotted_x(), range(log(cv$lambda)), tolerance = 1e-9)
    u <- graphics::par("usr")[3:4]
    h <- diff(u) / 1.08
    expect_equal(c(u[1] + 0.04 * h, u[2] - 0.04 * h), range(cv$cvlo, cv$cvup), tolerance = 1e-9)
  })
  grid <- cv_korvane(mx, my, nlambda = 15, foldid = rep(1:5, 10), alpha = c(0.2, 1))
  draw_png(plot(grid))
})

test_that("summary lists the groups in the order they enter the path", {
  sm <- summary(mfit)
  g <- sm$groups
  expect_identical(g$group, c("1", "2", "3")[order(g$entry_step)])
  first_nz <- function(rows) which(colSums(mfit$beta[rows, , drop = FALSE] != 0) > 0)[1]
  expect_identical(g$entry_step[g$group == "3"], unname(first_nz(4:6)))
  expect_identical(g$entry_lambda, mfit$lambda[g$entry_step])
  expect_identical(g$columns[g$group == "2"], 2L)
  expect_output(print(sm), "groups in order of entry")
})

test_that("broom's tidiers return the fit's own coefficients and CV curve", {
  skip_if_not_installed("generics")
  b <- coef(mfit)
  td <- generics::tidy(mfit, return_zeros = TRUE)
  expect_identical(names(td), c("term", "step", "estimate", "lambda", "dev.ratio"))
  expect_identical(nrow(td), length(b))
  back <- matrix(NA_real_, nrow(b), ncol(b), dimnames = list(rownames(b), NULL))
  back[cbind(match(td$term, rownames(b)), td$step)] <- td$estimate
  expect_identical(unname(back), unname(as.matrix(b)))
  expect_identical(td$lambda, mfit$lambda[td$step])
  expect_identical(td$dev.ratio, mfit$dev.ratio[td$step])
  nz <- generics::tidy(mfit)
  expect_identical(nrow(nz), sum(b != 0))
  expect_true(all(nz$estimate != 0))
  gl <- generics::glance(mfit)
  expect_identical(names(gl), c("nulldev", "npasses", "nobs"))
  expect_identical(gl$nobs, 50L)
  expect_identical(gl$nulldev, mfit$nulldev)

  cv <- cv_korvane(mx, my, nlambda = 10, foldid = rep(1:5, 10))
  tc <- generics::tidy(cv)
  expect_identical(names(tc), c("lambda", "estimate", "std.error", "conf.low", "conf.high",
                                "nzero"))
  expect_identical(tc$estimate, unname(cv$cvm))
  expect_identical(tc$conf.high, unname(cv$cvm + cv$cvsd))
  expect_identical(tc$nzero, cv$fit$df)
  gc <- generics::glance(cv)
  expect_identical(c(gc$lambda.min, gc$lambda.1se), c(cv$lambda_min, cv$lambda_1se))
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(cv), tc)
})
