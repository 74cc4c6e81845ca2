# Formula fits refitted at new penalty values (exact = TRUE) and walked one
# value at a time (korvane_state on a formula); glmnet's remaining habits:
# cv$glmnet.fit, exclude as a function, thresh and exclude for states; and
# the seal that spares an untouched warm-start state its full check.

refit_data <- function(seed = 21, n = 120) {
  set.seed(seed)
  d <- data.frame(a = factor(sample(c("u", "v", "w"), n, TRUE)), x = rnorm(n),
                  z = runif(n), b = sample(c(TRUE, FALSE), n, TRUE))
  d$y <- c(u = 0, v = 1, w = -1)[as.character(d$a)] + 0.8 * d$x + rnorm(n)
  d$w <- runif(n, 0.5, 2)
  d
}

test_that("exact = TRUE refits a formula fit at s, finding its data as the call names them", {
  d <- refit_data()
  # each call is evaluated here, in the test's own frame: the refit must find
  # `d` there, not in the global environment
  cases <- list(
    list(quote(korvane(y ~ a + x + z, data = d, nlambda = 12)), NULL),
    list(quote(korvane(y ~ a + x + b, data = d, nlambda = 12, subset = z > 0.2,
                       weights = w, groups = list(s = ~ a + b))), quote(z > 0.2)))
  for (cs in cases) {
    fit <- eval(cs[[1]])
    s <- mean(fit$lambda[5:6])
    ex <- coef(fit, s = s, exact = TRUE)
    cl <- cs[[1]]
    cl$nlambda <- NULL
    cl$lambda <- sort(c(fit$lambda, s), decreasing = TRUE)
    ref <- eval(cl)
    expect_equal(ex, coef(ref, s = s), tolerance = 1e-10)
    expect_gt(max(abs(ex - coef(fit, s = s))), 1e-6)  # not the interpolation
    rows <- if (is.null(cs[[2]])) d[1:7, ] else d[eval(cs[[2]], d), ][1:7, ]
    expect_equal(predict(fit, rows, s = s, exact = TRUE), predict(ref, rows, s = s),
                 tolerance = 1e-10)
    expect_equal(predict(fit, s = s, type = "coefficients", exact = TRUE), ex,
                 tolerance = 1e-12)
    # penalty values of the path itself need no refit
    expect_identical(coef(fit, s = fit$lambda[3], exact = TRUE), coef(fit, s = fit$lambda[3]))
  }

  fit <- korvane(y ~ a + x, data = d, nlambda = 10)
  s <- mean(fit$lambda[4:5])
  ex <- coef(fit, s = s, exact = TRUE)
  # the data under another name, given again
  kept <- d
  rm(d)
  expect_error(coef(fit, s = s, exact = TRUE), "pass the data as 'data'", fixed = TRUE)
  expect_equal(coef(fit, s = s, exact = TRUE, data = kept), ex, tolerance = 1e-12)
  # data changed since the fit are refused, not refitted
  d <- kept
  d$y[3] <- d$y[3] + 1
  expect_error(coef(fit, s = s, exact = TRUE), "not those the fit was made from")
  expect_error(coef(fit, s = s, exact = TRUE, data = d[-1, ]), "not those the fit")
  expect_error(coef(fit, s = s, exact = TRUE, kept), "by name")
})

test_that("cv_korvane on a formula refits its path at s, and names it glmnet.fit too", {
  d <- refit_data(4)
  cv <- cv_korvane(y ~ a + x + z, data = d, nfolds = 4, nlambda = 15)
  expect_identical(cv$glmnet.fit, cv$fit)
  expect_s3_class(cv$glmnet.fit, "korvane_formula")
  s <- mean(cv$lambda[c(7, 8)])
  ex <- coef(cv, s = s, exact = TRUE)
  ref <- korvane(y ~ a + x + z, data = d, lambda = sort(c(cv$lambda, s), decreasing = TRUE))
  expect_equal(ex, coef(ref, s = s), tolerance = 1e-10)
  expect_equal(predict(cv, d[1:4, ], s = s, exact = TRUE), predict(ref, d[1:4, ], s = s),
               tolerance = 1e-10)
  expect_equal(predict(cv, newdata = d[1:4, ], s = s, exact = TRUE, type = "response"),
               predict(ref, d[1:4, ], s = s), tolerance = 1e-10)

  x <- model.matrix(cv$fit, d)
  cvm <- cv_korvane(x, d$y, nfolds = 3, nlambda = 10, alpha = c(0.5, 1))
  expect_identical(cvm$glmnet.fit, cvm$fit)
  expect_true(all(vapply(cvm$cv_alpha, function(r) identical(r$glmnet.fit, r$fit), TRUE)))
})

test_that("korvane_state takes a formula: steps equal the path, predict takes data frames", {
  d <- refit_data(8)
  fit <- korvane(y ~ a + x + z + b, data = d, nlambda = 10, weights = w,
                 groups = list(num = ~ x + z))
  st <- korvane_state(y ~ a + x + z + b, data = d, weights = w, groups = list(num = ~ x + z))
  expect_s3_class(st, "korvane_state_formula")
  expect_equal(st$lambda_max, fit$lambda_max, tolerance = 1e-12)
  for (k in c(2, 5, 9)) {
    st <- korvane_step(st, fit$lambda[k])
    expect_equal(coef(st), drop(as.matrix(coef(fit, s = fit$lambda[k]))), tolerance = 1e-8, ignore_attr = TRUE)
  }
  expect_identical(rownames(coef(st)), rownames(coef(fit)))
  nd <- d[c(9, 3, 40, 2), ]
  nd$a <- factor(as.character(nd$a), levels = c("w", "v", "u"))  # another order
  expect_equal(predict(st, nd), predict(fit, nd, s = fit$lambda[9]), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(predict(st, nd, s = fit$lambda[10]), predict(fit, nd, s = fit$lambda[10]),
               tolerance = 1e-8, ignore_attr = TRUE)
  expect_equal(predict(st), predict(fit, d, s = fit$lambda[9]), tolerance = 1e-8,
               ignore_attr = TRUE)
  nd$x[2] <- NA
  expect_true(is.na(predict(st, nd)[2, 1]))
  bad <- d[1:3, ]
  bad$a <- c("u", "v", "q")
  expect_error(predict(st, bad), "variable 'a' has the level 'q'")
  expect_error(predict(st, d[, c("a", "x", "b")]), "no variable 'z'")
  expect_error(korvane_state(y ~ a + x, data = d, foldid = rep(1:2, 60)), "'foldid'")
  expect_error(korvane_state(y ~ a + x, data = d, nlambda = 5), "unused argument")
  lg <- korvane_state(b ~ a + x, data = d, family = "binomial")
  expect_identical(dim(predict(korvane_step(lg, lg$lambda_max / 4), d[1:5, ], type = "class")),
                   c(5L, 1L))
})

test_that("exclude may be a function of x, y and weights, evaluated on the rows fitted", {
  set.seed(3)
  n <- 80
  x <- matrix(rnorm(n * 8), n)
  x[sample(n * 8, 300)] <- 0
  y <- drop(x[, 1:3] %*% c(1, -1, 1)) + rnorm(n)
  seen <- new.env()
  few_nonzero <- function(x, y, weights) {
    seen$rows <- c(seen$rows, nrow(x))
    seen$w <- weights
    which(colSums(x != 0) < 0.55 * nrow(x))
  }
  idx <- few_nonzero(x, y, rep(1, n))
  expect_gt(length(idx), 0L)
  seen$rows <- NULL
  byfun <- korvane(x, y, exclude = few_nonzero, nlambda = 10)
  expect_equal(seen$rows, n)
  expect_identical(seen$w, rep(1, n))
  expect_identical(coef(byfun), coef(korvane(x, y, exclude = idx, nlambda = 10)))
  expect_true(all(byfun$beta[idx, ] == 0))
  w <- runif(n)
  korvane(x, y, exclude = few_nonzero, weights = w, nlambda = 3)
  expect_identical(seen$w, w)  # the weights as given
  expect_identical(coef(korvane(x, y, exclude = function(x, y, weights) seq_len(ncol(x)) == 2,
                                nlambda = 5)),
                   coef(korvane(x, y, exclude = 2, nlambda = 5)))

  # in cross-validation each fold's training rows
  seen$rows <- NULL
  folds <- rep(1:4, length.out = n)
  cv <- cv_korvane(x, y, exclude = few_nonzero, foldid = folds, nlambda = 8)
  expect_setequal(unique(seen$rows), c(n, n - as.vector(table(folds))))

  for (cs in list(list(function(x, y, weights) stop("no luck"), "'exclude', a function, failed: no luck"),
                  list(function(x, y, weights) 99L, "'exclude' must give column numbers"),
                  list(function(x) 1L, "'exclude', a function, failed"))) {
    expect_error(korvane(x, y, exclude = cs[[1]]), cs[[2]], fixed = TRUE)
  }
})

test_that("korvane_state takes thresh and exclude as korvane() does", {
  set.seed(5)
  x <- matrix(rnorm(60 * 6), 60)
  y <- drop(x %*% c(1, -1, 0.5, 0, 0, 2)) + rnorm(60)
  fit <- korvane(x, y, exclude = c(1, 6), thresh = 1e-10, nlambda = 8)
  st <- korvane_state(x, y, exclude = c(1, 6), thresh = 1e-10)
  expect_identical(st$tol, 1e-10)
  st <- korvane_step(st, fit$lambda[7])
  expect_true(all(st$beta[c(1, 6)] == 0))
  expect_equal(coef(st), drop(as.matrix(coef(fit, s = fit$lambda[7]))), tolerance = 1e-7, ignore_attr = TRUE)
  st2 <- korvane_step(korvane_state(x, y, exclude = function(x, y, weights) c(1, 6)),
                      fit$lambda[7])
  expect_equal(st2$beta, st$beta, tolerance = 1e-7)
  expect_error(korvane_state(x, y, tol = 1e-8, thresh = 1e-8), "not both")
  expect_error(korvane_state(x, y, thresh = -1), "'thresh'")
  expect_error(korvane_state(x, y, exclude = 7), "'exclude'")
})

test_that("a sealed state skips its full check; an edited one, even with a seal moved onto it, does not", {
  set.seed(9)
  mk <- function(shift) {
    x <- Matrix::rsparsematrix(50, 10, 0.3)
    y <- rnorm(50) + shift
    korvane_step(korvane_state(x, y), 0.05)
  }
  a <- mk(0)
  b <- mk(1)
  counter <- new.env()
  counter$n <- 0L
  ns <- asNamespace("korvane")
  suppressMessages(trace("check_state_design", tracer = bquote(assign("n", .(counter)$n + 1L, envir = .(counter))),
                         where = ns, print = FALSE))
  on.exit(suppressMessages(untrace("check_state_design", where = ns)), add = TRUE)
  a2 <- korvane_step(a, 0.04)
  coef(a2)
  predict(a2, a2$x[1:3, ])
  expect_identical(counter$n, 0L)  # untouched: the seal holds
  edited <- a2
  edited$beta[1] <- edited$beta[1] + 1e-3
  korvane_step(edited, 0.03)
  expect_identical(counter$n, 1L)  # an edited field: the full check runs
  # unchanged contents in new objects match the seal as well
  same <- a2
  same$beta <- same$beta + 0
  korvane_step(same, 0.03)
  expect_identical(counter$n, 1L)

  # another state's design under that state's seal: refused by the full check
  forged <- a2
  forged$x <- b$x
  forged$seal <- b$seal
  expect_error(korvane_step(forged, 0.03), "design 'x' is not the one it was made from")
  # with that state's model too it is a sound state of the other data (with
  # another start), and fits them
  forged$model <- b$model
  expect_equal(coef(korvane_step(forged, 0.03)), coef(korvane_step(b, 0.03)), tolerance = 1e-8)
  # a state saved and read back is checked once, and runs
  f <- tempfile(fileext = ".rds")
  saveRDS(a2, f)
  back <- readRDS(f)
  expect_equal(coef(korvane_step(back, 0.03)), coef(korvane_step(a2, 0.03)))
})
