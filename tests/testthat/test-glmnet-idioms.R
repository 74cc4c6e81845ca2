# A glmnet user's habits on a korvane fit: the same fields, arguments,
# prediction types and cross-validation figures, with the function names
# changed.

idiom_data <- function(seed = 7, n = 90, p = 10) {
  set.seed(seed)
  z <- rnorm(n)
  x <- matrix(rnorm(n * p), n) + 0.6 * z  # correlated columns
  colnames(x) <- paste0("x", seq_len(p))
  y <- drop(x[, 1:4] %*% c(1.5, -1, 0.8, 0.5)) + rnorm(n)
  list(x = x, y = y, cls = factor(ifelse(y + rnorm(n) > 0, "yes", "no")))
}

test_that("the common glmnet idioms run on a korvane fit and its cross-validation", {
  d <- idiom_data()
  fit <- korvane(d$x, d$y, alpha = 1)
  cv <- cv_korvane(d$x, d$y, alpha = 1, nfolds = 5)
  expect_true(all(c("lambda", "cvm", "cvsd", "cvup", "cvlo", "nzero", "call", "name",
                    "fit.preval", "foldid", "lambda.min", "lambda.1se", "index") %in%
                    c(names(cv), "fit.preval")))
  expect_identical(cv$lambda.min, cv$lambda[which.min(cv$cvm)])
  expect_identical(cv$lambda.1se, cv$lambda[cv$index["1se", "Lambda"]])
  expect_identical(cv$name, c(mse = "Mean-Squared Error"))
  expect_identical(cv$cvup, cv$cvm + cv$cvsd)
  expect_identical(cv$cvlo, cv$cvm - cv$cvsd)
  expect_identical(coef(cv, s = "lambda.1se"), coef(cv$fit, s = cv$lambda.1se))
  expect_identical(coef(cv$fit, s = cv$lambda.min), coef(cv, s = "lambda.min"))

  newx <- d$x[1:5, ]
  s <- fit$lambda[c(10, 20)]
  link <- predict(fit, newx, s = s)
  expect_identical(dim(link), c(5L, 2L))
  expect_identical(predict(fit, newx, s = s, type = "response"), link)
  expect_identical(predict(fit, s = s, type = "coefficients"), coef(fit, s = s))
  nz <- predict(fit, s = s, type = "nonzero")
  expect_identical(names(nz), colnames(coef(fit, s = s)))
  expect_identical(nz[[1]], unname(which(fit$beta[, 10] != 0)))
  expect_identical(nz[[2]], unname(which(fit$beta[, 20] != 0)))
  expect_identical(predict(cv, newx, s = "lambda.min", type = "response"),
                   predict(fit, newx, s = cv$lambda.min))

  lfit <- korvane(d$x, d$cls, family = "binomial", alpha = 1)
  eta <- predict(lfit, newx, s = s)
  expect_equal(predict(lfit, newx, s = s, type = "response"), 1 / (1 + exp(-eta)))
  expect_identical(predict(lfit, newx, s = s, type = "class"),
                   matrix(ifelse(eta > 0, "yes", "no"), 5, 2, dimnames = dimnames(eta)))

  ## An increasing sequence is fitted from the largest value down, with a word.
  lam <- fit$lambda[c(30, 20, 10)]
  expect_message(up <- korvane(d$x, d$y, alpha = 1, lambda = lam), "sorted")
  expect_identical(up$beta, korvane(d$x, d$y, alpha = 1, lambda = rev(lam))$beta)

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(cv, sign.lambda = -1))
  expect_equal(graphics::par("usr")[1:2],
               range(-log(cv$lambda)) + c(-1, 1) * 0.04 * diff(range(log(cv$lambda))))
  expect_silent(plot(fit, sign.lambda = -1, label = TRUE))
  expect_error(plot(cv, sign.lambda = 2), "'sign.lambda'")
})

test_that("coef(exact = TRUE) refits at s: a fit, not the interpolation", {
  d <- idiom_data(8)
  grp <- rep(1:5, each = 2)
  fit <- korvane(d$x, d$y, group = grp, alpha = 0.5, nlambda = 20)
  s <- c(sqrt(fit$lambda[6] * fit$lambda[7]), fit$lambda[12])
  expect_error(coef(fit, s = s, exact = TRUE), "'x' and 'y'")
  exact <- coef(fit, s = s, exact = TRUE, x = d$x, y = d$y)
  ## the refit: the path's own values with s among them
  lam <- sort(c(fit$lambda, s[1]), decreasing = TRUE)
  refit <- korvane(d$x, d$y, group = grp, alpha = 0.5, lambda = lam)
  expect_equal(exact, coef(refit, s = s), tolerance = 1e-10)
  ## ... which differs from the interpolation between two fits
  expect_gt(max(abs(exact[, 1] - coef(fit, s = s[1])[, 1])), 1e-4)
  ## a fit at s alone reaches the same minimum
  alone <- korvane(d$x, d$y, group = grp, alpha = 0.5, lambda = s[1], tol = 1e-20)
  expect_equal(unname(exact[, 1]), unname(coef(alone)[, 1]), tolerance = 1e-5)
  expect_equal(predict(fit, d$x[1:3, ], s = s, exact = TRUE, x = d$x, y = d$y),
               as.matrix(cbind(1, d$x[1:3, ]) %*% exact), ignore_attr = TRUE)
  ## through the cross-validation, on the fit on all the data
  cv <- cv_korvane(d$x, d$y, group = grp, alpha = 0.5, nlambda = 20, nfolds = 3)
  expect_equal(coef(cv, s = s[1], exact = TRUE, x = d$x, y = d$y),
               coef(korvane(d$x, d$y, group = grp, alpha = 0.5,
                            lambda = sort(c(cv$lambda, s[1]), decreasing = TRUE)), s = s[1]),
               tolerance = 1e-10)
  ## values on the path need no data
  expect_identical(coef(fit, s = fit$lambda[3], exact = TRUE), coef(fit, s = fit$lambda[3]))
})

test_that("cvm and cvsd are cv.glmnet's fold-size-weighted figures on the same folds", {
  skip_if_not_installed("glmnet")
  d <- idiom_data(9, n = 97)
  set.seed(1)
  foldid <- sample(rep(1:5, length.out = 97))
  foldid[foldid == 2][1:6] <- 1  # folds of 25, 13, 20, 20 and 19 observations
  rel <- function(a, b) max(abs(a / b - 1))
  ref_lambda <- function(...) glmnet::glmnet(d$x, ...)$lambda[1:40]
  cases <- list(
    list(y = d$y, family = "gaussian", measures = c("mse", "mae", "deviance")),
    list(y = d$cls, family = "binomial", measures = c("deviance", "class", "auc", "mse", "mae")))
  for (cs in cases) {
    lam <- ref_lambda(cs$y, family = cs$family)
    for (m in cs$measures) {
      g <- glmnet::cv.glmnet(d$x, cs$y, family = cs$family, lambda = lam, foldid = foldid,
                             type.measure = m, thresh = 1e-20)
      k <- cv_korvane(d$x, cs$y, family = cs$family, alpha = 1, lambda = lam, foldid = foldid,
                      type.measure = m, thresh = 1e-20)
      label <- paste(cs$family, m)
      expect_lt(rel(k$cvm, g$cvm), 1e-8, label = label)
      expect_lt(rel(k$cvsd, g$cvsd), 1e-8, label = label)
      expect_identical(k$name, g$name, label = label)
      expect_identical(c(k$lambda.min, k$lambda.1se), c(g$lambda.min, g$lambda.1se),
                       label = label)
      expect_identical(unname(k$index), unname(g$index), label = label)
    }
  }
})

test_that("held-out binomial deviance clips the probabilities as cv.glmnet does", {
  ## A wide design the folds fit perfectly: the held-out probabilities of
  ## the small penalty values are near 0 or 1, often on the wrong side.
  set.seed(10)
  x <- matrix(rnorm(40 * 200), 40)
  y <- rep(0:1, 20)
  foldid <- rep(1:4, 10)
  k <- cv_korvane(x, y, family = "binomial", alpha = 1, foldid = foldid, nlambda = 30,
                  lambda.min.ratio = 1e-4, keep = TRUE)
  ## no observation costs more than 2 log(1e5)
  expect_lte(max(k$cvm), 2 * log(1e5))
  prob <- pmin(pmax(1 / (1 + exp(-k$fit.preval)), 1e-5), 1 - 1e-5)
  dev <- -2 * (y * log(prob) + (1 - y) * log(1 - prob))
  by_fold <- rowsum(dev, foldid) / as.vector(table(foldid))
  expect_equal(unname(k$cvm), unname(colMeans(by_fold)), tolerance = 1e-12)
})

test_that("keep = TRUE returns the held-out predictions of the fold fits", {
  d <- idiom_data(11)
  foldid <- rep(1:3, length.out = 90)
  for (m in c("mae", "auc", "class")) {
    y <- if (m == "mae") d$y else d$cls
    fam <- if (m == "mae") "gaussian" else "binomial"
    cv <- cv_korvane(d$x, y, family = fam, type.measure = m, keep = TRUE, foldid = foldid,
                     nlambda = 15)
    expect_identical(cv$measure, m)
    expect_identical(cv$foldid, foldid)
    expect_identical(dim(cv$fit.preval), c(90L, length(cv$lambda)))
    for (k in 1:3) {
      out <- foldid == k
      fk <- korvane(d$x[!out, ], y[!out], family = fam, lambda = cv$lambda)
      expect_equal(cv$fit.preval[out, ], predict(fk, d$x[out, ]), tolerance = 1e-12,
                   ignore_attr = TRUE, label = paste(m, "fold", k))
    }
  }
  ## the AUC is best at its largest value
  auc <- cv_korvane(d$x, d$cls, family = "binomial", type.measure = "auc", foldid = foldid,
                    nlambda = 15)
  expect_identical(auc$lambda.min, auc$lambda[which.max(auc$cvm)])
  expect_true(all(auc$cvm >= 0 & auc$cvm <= 1))
  expect_null(auc$fit.preval)
  ## `measure` is an alias of `type.measure`
  expect_identical(cv_korvane(d$x, d$cls, family = "binomial", measure = "auc",
                              foldid = foldid, nlambda = 15)$cvm, auc$cvm)
  ## a fold of a single class has no AUC: it is left out, with a warning
  one <- foldid
  one[d$cls == "yes"] <- pmin(one[d$cls == "yes"], 2)
  expect_warning(single <- cv_korvane(d$x, d$cls, family = "binomial", type.measure = "auc",
                                      foldid = one, nlambda = 15),
                 "fold\\(s\\) 3 hold a single class")
  expect_true(all(single$nfolds_fitted == 2))
})

test_that("the weighted AUC is the share of pairs ordered right, ties counting one half", {
  auc <- korvane:::weighted_auc
  expect_identical(auc(c(0.1, 0.4, 0.35, 0.8), c(0, 0, 1, 1), rep(1, 4)), 0.75)
  expect_identical(auc(c(1, 1, 1, 2), c(0, 1, 0, 1), rep(1, 4)), 0.75)
  expect_identical(auc(c(1, 2, 3), c(0, 1, 1), c(2, 1, 3)), 1)
  expect_identical(auc(c(3, 2, 1), c(0, 1, 1), c(2, 1, 3)), 0)
  expect_identical(auc(c(2, 1, 3), c(0, 1, 1), c(1, 3, 1)), 0.25)
  expect_identical(auc(1:3, c(1, 1, 1), rep(1, 3)), NA_real_)
})

test_that("a fold whose path stops at a limit is warned about and recorded", {
  set.seed(3)
  n <- 60
  x <- matrix(rnorm(n * 10), n)
  x[, 2] <- x[, 1] + 0.05 * rnorm(n)
  y <- drop(x[, 1:4] %*% c(1, 1, -1, 0.5)) + rnorm(n)
  foldid <- rep(1:5, length.out = n)
  full <- korvane(x, y, alpha = 1, nlambda = 20)
  ## a pass limit the path on all the data just meets, and some folds do not
  warns <- character(0)
  cv <- withCallingHandlers(
    cv_korvane(x, y, alpha = 1, nlambda = 20, foldid = foldid, maxit = full$npasses),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  tr <- cv$truncated
  expect_identical(warns[grepl("^fold", warns)],
                   sprintf("fold %d: %s", tr$fold, tr$warning))
  expect_match(tr$warning, sprintf("^the pass limit 'maxit' \\(%d\\) was reached",
                                   full$npasses))
  expect_gt(nrow(tr), 0)
  expect_true(all(tr$fitted < 20))
  expect_match(tr$warning, "pass limit")
  ## the values past a stopped fold's end are scored by the other folds only
  expect_identical(unname(cv$nfolds_fitted),
                   vapply(1:20, function(l) 5 - sum(tr$fitted < l), numeric(1)))
  expect_output(print(cv), sprintf("fold %d stopped after %d penalty value", tr$fold[1],
                                   tr$fitted[1]))
  ## none when every fold reaches the end
  cv_ok <- cv_korvane(x, y, alpha = 1, nlambda = 20, foldid = foldid)
  expect_identical(nrow(cv_ok$truncated), 0L)
})

test_that("trace.it shows a progress bar of the fits", {
  skip_if_not_installed("progressr")
  d <- idiom_data(12, n = 40)
  msgs <- capture.output(cv <- cv_korvane(d$x, d$y, nfolds = 4, nlambda = 5, trace.it = 1),
                         type = "message")
  expect_match(paste(msgs, collapse = ""), "100%")
  expect_s3_class(cv, "cv_korvane")
})

test_that("standardize = TRUE without an intercept scales by the centred deviation, as glmnet", {
  skip_if_not_installed("glmnet")
  set.seed(13)
  n <- 70
  x <- matrix(rnorm(n * 5), n) + matrix(c(3, -2, 5, 0, 1), n, 5, byrow = TRUE)
  y <- drop(x %*% c(1, 0.5, 0, 0, -0.3)) + rnorm(n)
  g <- glmnet::glmnet(x, y, intercept = FALSE, thresh = 1e-20, nlambda = 20)
  k <- korvane(x, y, alpha = 1, intercept = FALSE, lambda = g$lambda, tol = 1e-20)
  sdc <- apply(x, 2, function(v) sqrt(mean((v - mean(v))^2)))
  expect_equal(k$lambda_max, max(abs(crossprod(x, y))) / n / sdc[which.max(abs(crossprod(x, y)) / sdc)],
               tolerance = 1e-10)
  expect_equal(k$lambda_max, g$lambda[1], tolerance = 1e-8)
  expect_equal(unname(as.matrix(k$beta)), unname(as.matrix(g$beta)), tolerance = 1e-7)
  ## a sparse design gives the same path
  skip_if_not_installed("Matrix")
  ks <- korvane(Matrix::Matrix(x, sparse = TRUE), y, alpha = 1, intercept = FALSE,
                lambda = g$lambda, tol = 1e-20)
  expect_equal(ks$beta, k$beta, tolerance = 1e-9)
})

test_that("thresh is the tolerance, and excluded columns never enter", {
  d <- idiom_data(14)
  expect_identical(korvane(d$x, d$y, thresh = 1e-8, nlambda = 10)$beta,
                   korvane(d$x, d$y, tol = 1e-8, nlambda = 10)$beta)
  fit <- korvane(d$x, d$y, alpha = 1, exclude = c(1, 3), nlambda = 20)
  expect_true(all(fit$beta[c(1, 3), ] == 0))
  by_name <- korvane(d$x, d$y, alpha = 1, exclude = c("x1", "x3"), nlambda = 20)
  expect_identical(by_name$beta, fit$beta)
  ## the same path as without the columns
  without <- korvane(d$x[, -c(1, 3)], d$y, alpha = 1, lambda = fit$lambda)
  expect_equal(fit$beta[-c(1, 3), ], without$beta, tolerance = 1e-9)
  expect_equal(fit$lambda_max, without$lambda_max, tolerance = 1e-12)
  ## an unpenalized column excluded is not fitted either
  free <- korvane(d$x, d$y, penalty.factor = c(0, rep(1, 9)), exclude = 1, nlambda = 5)
  expect_true(all(free$beta[1, ] == 0))
  skip_if_not_installed("glmnet")
  g <- glmnet::glmnet(d$x, d$y, exclude = c(1, 3), lambda = fit$lambda, thresh = 1e-20)
  k <- korvane(d$x, d$y, alpha = 1, exclude = c(1, 3), lambda = fit$lambda, tol = 1e-20)
  expect_equal(unname(as.matrix(k$beta)), unname(as.matrix(g$beta)), tolerance = 1e-7)
})

test_that("a numeric data frame is a design for korvane() as for predict()", {
  d <- idiom_data(15)
  df <- as.data.frame(d$x)
  fm <- korvane(d$x, d$y, nlambda = 10)
  fd <- korvane(df, d$y, nlambda = 10)
  expect_identical(fd$beta, fm$beta)
  expect_identical(unname(predict(fd, df[1:4, ])), unname(predict(fm, d$x[1:4, ])))
  bad <- cbind(df, kind = "a")
  expect_error(korvane(bad, d$y), "'x' must be a numeric matrix or a data frame of numeric.*'kind'")
  expect_error(predict(fm, bad[, -1]), "'newx' must be a numeric matrix or a data frame of numeric.*'kind'")
  cv <- cv_korvane(df, d$y, nlambda = 10, foldid = rep(1:3, 30))
  expect_identical(cv$cvm, cv_korvane(d$x, d$y, nlambda = 10, foldid = rep(1:3, 30))$cvm)
})

test_that("a warm-start state has coef() and predict() of a fit's shape, at s if asked", {
  d <- idiom_data(16)
  fit <- korvane(d$x, d$y, nlambda = 10)
  st <- korvane_step(korvane_state(d$x, d$y), fit$lambda[4])
  b <- coef(st)
  expect_identical(dim(b), c(11L, 1L))
  expect_identical(rownames(b), rownames(coef(fit)))
  expect_equal(predict(st, d$x[1:3, ]), cbind(1, d$x[1:3, ]) %*% b, ignore_attr = TRUE,
               tolerance = 1e-14)
  ## fits at s: steps from the state, in decreasing order
  s <- fit$lambda[c(7, 5)]
  bs <- coef(st, s = s)
  s5 <- korvane_step(st, s[2])
  s7 <- korvane_step(s5, s[1])
  expect_identical(unname(bs), unname(cbind(coef(s7), coef(s5))))
  expect_equal(unname(bs), unname(as.matrix(coef(fit, s = s))), tolerance = 1e-6)
  expect_equal(predict(st, d$x[1:3, ], s = s), cbind(1, d$x[1:3, ]) %*% bs, ignore_attr = TRUE,
               tolerance = 1e-14)
  expect_identical(coef(st, s = st$lambda), b, ignore_attr = TRUE)
  expect_error(predict(st, d$x, s = -1), "'s'")
})

test_that("every refused choice names its argument and the accepted values", {
  d <- idiom_data(17)
  fit <- korvane(d$x, d$y, nlambda = 5)
  cases <- list(
    list(quote(predict(fit, d$x, type = "prob")), "'type' must be one of \"link\""),
    list(quote(korvane(d$x, d$y, family = "weibull")), "'family' must be one of \"gaussian\", \"binomial\", \"poisson\", \"multinomial\", \"cox\", \"mgaussian\""),
    list(quote(cv_korvane(d$x, d$y, type.measure = "cindex")), "'type.measure' must be one of"),
    list(quote(cv_korvane(d$x, d$y, measure = "cindex")), "'measure' must be one of"),
    list(quote(cv_korvane(d$x, d$y, family = "weibull")), "'family' must be one of"),
    list(quote(plot(fit, xvar = "x")), "'xvar' must be one of"),
    list(quote(korvane_state(d$x, d$y, family = "weibull")), "'family' must be one of"),
    list(quote(predict(korvane_state(d$x, d$y), type = 1)), "'type' must be one of"),
    list(quote(predict(fit, d$x, type = "class")), "'type' = \"class\" needs"),
    list(quote(coef(fit, s = 0.1, exact = NA)), "'exact'"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE, label = deparse(cs[[1]]))
  ## abbreviations are completed, as match.arg() completes them
  expect_identical(predict(fit, d$x[1:2, ], type = "resp"), predict(fit, d$x[1:2, ]))
})

test_that("summary(fit) prints within 80 columns", {
  d <- idiom_data(18)
  grp <- rep(c(strrep("a_long_group_name_", 3), "b", "c", "d", "e"), each = 2)
  fit <- korvane(d$x, d$y, group = grp)
  old <- options(width = 80)
  on.exit(options(old))
  out <- capture.output(print(summary(fit)))
  expect_lte(max(nchar(out, type = "width")), 80)
  expect_true(any(grepl("^ *group +size +step +lambda +dev.ratio +nonzero$", out)))
})

test_that("the sparse coefficients answer glmnet's idioms once korvane is attached", {
  # glmnet attaches Matrix, so colSums(fit$beta != 0) and friends just work
  expect_true("package:Matrix" %in% search())
  fit <- korvane(korvane_example$x, korvane_example$y, nlambda = 5)
  nz <- colSums(fit$beta != 0)
  expect_equal(unname(nz), unname(fit$df))
})
