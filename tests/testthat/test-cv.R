# Cross-validation: the held-out errors are those of the fold fits, and the
# chosen values follow from them.

test_that("the held-out errors are those of fits on each training part", {
  pr <- nested_problem(8, n = 60)
  foldid <- rep(1:3, length.out = 60)
  cv <- cv_korvane(pr$x, pr$y, group = pr$group, subgroup = pr$subgroup, nlambda = 12,
                   foldid = foldid)
  expect_identical(cv$lambda, cv$fit$lambda)
  by_hand <- sapply(1:3, function(k) {
    out <- foldid == k
    fk <- korvane(pr$x[!out, ], pr$y[!out], group = pr$group, subgroup = pr$subgroup,
                  lambda = cv$lambda)
    colMeans((pr$y[out] - predict(fk, pr$x[out, ]))^2)
  })
  expect_equal(unname(cv$cvm), unname(rowMeans(by_hand)), tolerance = 1e-12)
  expect_equal(unname(cv$cvsd), unname(apply(by_hand, 1, sd) / sqrt(3)), tolerance = 1e-12)
  expect_identical(cv$lambda_min, cv$lambda[which.min(cv$cvm)])
  i <- which(cv$lambda == cv$lambda_1se)
  expect_gte(cv$lambda_1se, cv$lambda_min)
  expect_lte(cv$cvm[i], min(cv$cvm) + cv$cvsd[which.min(cv$cvm)])
  expect_equal(coef(cv), coef(cv$fit, s = cv$lambda_1se))
  expect_equal(predict(cv, pr$x[1:3, ], s = "lambda_min"),
               predict(cv$fit, pr$x[1:3, ], s = cv$lambda_min))
})

test_that("logistic paths are scored by deviance or misclassification", {
  pr <- nested_problem(9, n = 80)
  cls <- pr$y > median(pr$y)
  foldid <- rep(1:4, length.out = 80)
  dev <- cv_korvane(pr$x, cls, family = "binomial", nlambda = 8, foldid = foldid)
  miss <- cv_korvane(pr$x, cls, family = "binomial", nlambda = 8, foldid = foldid,
                     measure = "class")
  expect_identical(dev$measure, "deviance")
  expect_identical(miss$measure, "class")
  expect_true(all(dev$cvm > 0))
  expect_true(all(miss$cvm >= 0 & miss$cvm <= 1))
  by_hand <- sapply(1:4, function(k) {
    out <- foldid == k
    fk <- korvane(pr$x[!out, ], cls[!out], family = "binomial", lambda = dev$lambda)
    eta <- predict(fk, pr$x[out, ])
    ## the probability clipped to [1e-5, 1 - 1e-5], as cv.glmnet clips it
    prob <- pmin(pmax(1 / (1 + exp(-eta)), 1e-5), 1 - 1e-5)
    colMeans(-2 * (cls[out] * log(prob) + (1 - cls[out]) * log(1 - prob)))
  })
  expect_equal(unname(dev$cvm), unname(rowMeans(by_hand)), tolerance = 1e-10)
})

test_that("bad cross-validation arguments name themselves", {
  pr <- nested_problem(10, n = 40)
  expect_error(cv_korvane(pr$x, pr$y, nfolds = 1), "'nfolds'")
  expect_error(cv_korvane(pr$x, pr$y, nfolds = 41), "'nfolds'")
  expect_error(cv_korvane(pr$x, pr$y, foldid = 1:3), "'foldid'")
  expect_error(cv_korvane(pr$x, pr$y, foldid = rep(1, 40)), "'foldid'")
  expect_error(cv_korvane(pr$x, pr$y, measure = "class"), "'measure'")
  expect_error(cv_korvane(pr$x, pr$y, type.measure = "auc"), "'type.measure'.*\"mse\", \"deviance\", \"mae\"")
  expect_error(cv_korvane(pr$x, pr$y, type.measure = "bogus"), "'type.measure' must be one of")
  expect_error(cv_korvane(pr$x, pr$y, type.measure = "mse", measure = "mse"), "'type.measure'")
  expect_error(cv_korvane(pr$x, pr$y, keep = NA), "'keep'")
  expect_error(cv_korvane(pr$x, pr$y, trace.it = "yes"), "'trace.it'")
  expect_error(cv_korvane(pr$x, pr$y, lambda = 0.1), "'lambda'")
  expect_error(cv_korvane(pr$x, pr$y, lambda = c(0.2, 0.2)), "'lambda'")
  expect_error(cv_korvane(pr$x, pr$y, nlambda = 0), "'nlambda'")
  expect_error(cv_korvane(pr$x, pr$y, lambda.min.ratio = 2), "'lambda.min.ratio'")
  expect_error(cv_korvane(pr$x, pr$y, nlambda = 1), "single penalty value")
  expect_error(cv_korvane(pr$x, pr$y, alpha = c(0.5, 2)), "'alpha'")
  expect_error(cv_korvane(pr$x, pr$y, alpha = c(0.5, 0.5)), "'alpha'")
  expect_error(cv_korvane(pr$x, pr$y, alpha = NA), "'alpha'")
  expect_error(cv_korvane(pr$x, pr$y, family = "weibull"), "'family'")
  expect_error(cv_korvane(pr$x, pr$y, family = "poisson"), "'y'")
  expect_error(cv_korvane(pr$x, pr$y, weights = 1:3), "'weights'")
  expect_error(cv_korvane(pr$x, pr$y, offset = 1:3), "'offset'")
  expect_error(cv_korvane(pr$x, pr$y, foldid = c(rep(1, 39), NA)), "'foldid'")
})

test_that("a fold that leaves a training part korvane cannot fit is named, with a remedy", {
  pr <- nested_problem(13, n = 40)
  cls <- rep(c("a", "b"), c(36, 4))
  one_class <- rep(1:4, length.out = 40)
  one_class[37:40] <- 2  # fold 2 holds every "b"
  expect_error(cv_korvane(pr$x, cls, family = "binomial", foldid = one_class),
               "fold 2 holds every observation of class 'b'.*fewer folds.*stratified")
  expect_error(cv_korvane(pr$x, pr$y, foldid = c(rep(1, 39), 2)),
               "fold 1 holds 39 of the 40 observations and leaves 1 to fit on.*fewer folds")
  ## A foldid given as a factor or with gaps in its numbers is read as labels.
  ref <- cv_korvane(pr$x, pr$y, nlambda = 5, foldid = rep(1:4, 10))
  gaps <- cv_korvane(pr$x, pr$y, nlambda = 5, foldid = rep(c(2, 5, 7, 9), 10))
  fac <- cv_korvane(pr$x, pr$y, nlambda = 5, foldid = factor(rep(c("w", "x", "y", "z"), 10)))
  expect_identical(gaps$cvm, ref$cvm)
  expect_identical(fac$cvm, ref$cvm)
})

test_that("a path of a single value explains why there is nothing to cross-validate", {
  pr <- nested_problem(14, n = 40)
  expect_warning(korvane(pr$x, rep(2, 40)), "no penalized column")
  expect_error(cv_korvane(pr$x, rep(2, 40)),
               "single penalty value: no penalized column can enter the model")
  expect_error(cv_korvane(pr$x, rep(2, 40), alpha = c(0.5, 1)), "alpha = 0.5")
})

test_that("a grid of alpha values is the CV of each, on the same folds, and the best is kept", {
  pr <- nested_problem(15, n = 60)
  foldid <- rep(1:3, length.out = 60)
  grid <- cv_korvane(pr$x, pr$y, group = pr$group, subgroup = pr$subgroup, nlambda = 10,
                     foldid = foldid, alpha = c(0.3, 0.95, 1))
  each <- lapply(c(0.3, 0.95, 1), function(a) {
    cv_korvane(pr$x, pr$y, group = pr$group, subgroup = pr$subgroup, nlambda = 10,
               foldid = foldid, alpha = a)
  })
  for (i in 1:3) {
    expect_identical(grid$cv_alpha[[i]]$cvm, each[[i]]$cvm)
    expect_identical(grid$cv_alpha[[i]]$fit$beta, each[[i]]$fit$beta)
    expect_identical(grid$alpha_grid$lambda_min[i], each[[i]]$lambda_min)
  }
  best <- which.min(sapply(each, function(r) min(r$cvm)))
  expect_identical(grid$alpha, c(0.3, 0.95, 1)[best])
  expect_identical(grid$cvm, each[[best]]$cvm)
  expect_identical(coef(grid, s = "lambda.min"), coef(each[[best]]$fit, s = each[[best]]$lambda_min))
  expect_identical(grid$fit$call$alpha, grid$alpha)
  expect_output(print(grid), "alpha chosen from 3 values")
})

test_that("penalty values are named as glmnet names them or as the result stores them", {
  pr <- nested_problem(16, n = 50)
  cv <- cv_korvane(pr$x, pr$y, nlambda = 12, foldid = rep(1:5, 10))
  newx <- pr$x[1:4, ]
  for (s in c("lambda.min", "lambda_min")) {
    expect_identical(coef(cv, s = s), coef(cv$fit, s = cv$lambda_min))
    expect_identical(predict(cv, newx, s = s), predict(cv$fit, newx, s = cv$lambda_min))
  }
  for (s in c("lambda.1se", "lambda_1se")) {
    expect_identical(coef(cv, s = s), coef(cv$fit, s = cv$lambda_1se))
  }
  expect_identical(coef(cv), coef(cv, s = "lambda.1se"))
  expect_identical(coef(cv, s = cv$lambda[3]), coef(cv$fit, s = cv$lambda[3]))
  expect_error(coef(cv, s = "lambda"), "'s'")
  expect_error(predict(cv, newx, s = c("lambda.min", "lambda.1se")), "'s'")
})

test_that("print and summary show the measure, the index and the nonzero counts", {
  pr <- nested_problem(17, n = 50)
  cv <- cv_korvane(pr$x, pr$y, group = pr$group, nlambda = 12, foldid = rep(1:5, 10))
  out <- capture.output(print(cv))
  expect_true(any(grepl("Measure: Mean-Squared Error (5 folds, alpha = 0.95)", out,
                        fixed = TRUE)))
  expect_true(any(grepl("Lambda +Index +Measure +SE +Nonzero +Groups", out)))
  i <- cv$index[, 1]
  row <- strsplit(trimws(grep("^min", out, value = TRUE)), " +")[[1]]
  expect_identical(as.integer(row[3]), unname(i[["min"]]))
  expect_identical(as.integer(row[6]), unname(cv$nzero[i[["min"]]]))
  expect_identical(as.integer(row[7]), unname(cv$fit$dfgroup[i[["min"]]]))
  sm <- summary(cv)
  expect_identical(sm$fold_sizes, rep(10L, 5))
  groups_min <- sort(unique(pr$group[cv$fit$beta[, i[["min"]]] != 0]))
  expect_identical(sm$groups$min, groups_min)
  expect_output(print(sm), "groups in the model at lambda.min")
})

test_that("progress is reported through progressr, once per fit", {
  skip_if_not_installed("progressr")
  pr <- nested_problem(18, n = 40)
  ## progressr reports in non-interactive sessions only when told to.
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  steps <- character(0)
  withCallingHandlers(
    cv_korvane(pr$x, pr$y, nlambda = 5, foldid = rep(1:4, 10), alpha = c(0.5, 1)),
    progression = function(cond) {
      if (identical(cond$type, "update")) steps <<- c(steps, cond$message)
    })
  expect_setequal(steps, c(sprintf("alpha = %g: path on all the data", c(0.5, 1)),
                           sprintf("alpha = %g: fold %d", rep(c(0.5, 1), each = 4), 1:4)))
  ## Without a handler nothing is shown.
  expect_silent(cv_korvane(pr$x, pr$y, nlambda = 5, foldid = rep(1:4, 10)))
})

test_that("folds fitted on the planned values are those fitted on the path's own", {
  ## The fold fits start before the path on all the data is fitted, on the
  ## values it will have; a path that stops early holds the first of them.
  pr <- nested_problem(19, n = 60)
  args <- list(group = pr$group, subgroup = pr$subgroup, nlambda = 20)
  fit <- do.call(korvane, c(list(pr$x, pr$y), args))
  planned <- korvane:::cv_planned_lambda(pr$x, pr$y, args, 0.95, FALSE)
  expect_identical(planned, fit$lambda)
  planned_ratio <- korvane:::cv_planned_lambda(pr$x, pr$y, list(lambda.min.ratio = 0.3), 1,
                                               FALSE)
  expect_identical(planned_ratio, korvane(pr$x, pr$y, alpha = 1, lambda.min.ratio = 0.3)$lambda)

  ## A path's fits at its first values do not depend on the values after them.
  long <- korvane(pr$x[-(1:6), ], pr$y[-(1:6)], group = pr$group, lambda = fit$lambda)
  short <- korvane(pr$x[-(1:6), ], pr$y[-(1:6)], group = pr$group, lambda = fit$lambda[1:7])
  expect_identical(short$beta, long$beta[, 1:7, drop = FALSE], ignore_attr = TRUE)
  expect_identical(unname(short$a0), unname(long$a0[1:7]))

  ## A lasso path cut short by dfmax: the folds are scored on its values only.
  foldid <- rep(1:3, length.out = 60)
  cv <- cv_korvane(pr$x, pr$y, alpha = 1, dfmax = 4, nlambda = 30, foldid = foldid)
  expect_lt(length(cv$lambda), 30)
  by_hand <- sapply(1:3, function(k) {
    out <- foldid == k
    fk <- korvane(pr$x[!out, ], pr$y[!out], alpha = 1, dfmax = 4, lambda = cv$lambda)
    e <- rep(NA_real_, length(cv$lambda))
    e[seq_along(fk$lambda)] <- colMeans((pr$y[out] - predict(fk, pr$x[out, ]))^2)
    e
  })
  expect_equal(unname(cv$cvm), unname(rowMeans(by_hand, na.rm = TRUE)), tolerance = 1e-12)
  expect_identical(unname(cv$nfolds_fitted), unname(rowSums(!is.na(by_hand))))
})

test_that("a sparse design is cross-validated as its dense copy", {
  skip_if_not_installed("Matrix")
  pr <- nested_problem(20, n = 60)
  xd <- pr$x * (abs(pr$x) > 0.8)
  xs <- Matrix::Matrix(xd, sparse = TRUE)
  foldid <- rep(1:4, length.out = 60)
  dense <- cv_korvane(xd, pr$y, group = pr$group, nlambda = 12, foldid = foldid)
  sparse <- cv_korvane(xs, pr$y, group = pr$group, nlambda = 12, foldid = foldid)
  expect_equal(sparse$lambda, dense$lambda, tolerance = 1e-12)
  expect_equal(sparse$cvm, dense$cvm, tolerance = 1e-5)
  expect_identical(sparse$index, dense$index)
})

test_that("a fold is fitted in place: the design without a block of rows, no copy", {
  pr <- nested_problem(12, n = 50)
  k <- asNamespace("korvane")
  pf <- c(1, 0, rep(1, 14))  # a free column: the null model is fitted by least squares
  cases <- list(
    list(family = "gaussian", y = pr$y, pf = NULL, standardize = TRUE),
    list(family = "gaussian", y = pr$y, pf = pf, standardize = FALSE),
    list(family = "binomial", y = pr$y > median(pr$y), pf = NULL, standardize = TRUE),
    list(family = "binomial", y = pr$y > median(pr$y), pf = pf, standardize = TRUE))
  for (cs in cases) {
    for (block in list(1:7, 20:31, 44:50)) {
      seen <- setdiff(seq_len(50), block)
      lam <- c(0.3, 0.1, 0.03, 0.01)
      args <- list(family = cs$family, group = pr$group, subgroup = pr$subgroup, alpha = 0.6,
                   lambda = lam, penalty.factor = cs$pf, standardize = cs$standardize)
      ref <- do.call(korvane, c(list(pr$x[seen, ], cs$y[seen]), args))
      got <- do.call(k$korvane_fit, c(list(pr$x, cs$y[seen]), args,
                                      list(hole = list(first = block[1], len = length(block)))))
      label <- paste(cs$family, block[1])
      expect_equal(got$beta, ref$beta, tolerance = 1e-9, label = label)
      expect_equal(got$a0, ref$a0, tolerance = 1e-9, label = label)
      expect_equal(got$lambda_max, ref$lambda_max, tolerance = 1e-12, label = label)
      expect_equal(got$dev.ratio, ref$dev.ratio, tolerance = 1e-9, label = label)
    }
  }
  ## the rows gathered by the compiled code are R's own subset
  x <- pr$x
  rownames(x) <- paste0("r", 1:50)
  expect_identical(k$take_rows(x, c(5L, 1L, 50L)), x[c(5, 1, 50), , drop = FALSE])
  expect_identical(k$take_rows(x, rep(c(TRUE, FALSE), 25)), x[rep(c(TRUE, FALSE), 25), ])
})

test_that("fold labels may be text, and the folds are those of the same numbers", {
  pr <- nested_problem(10, n = 40)
  ids <- rep(1:4, length.out = 40)
  by_number <- cv_korvane(pr$x, pr$y, nlambda = 8, foldid = ids)
  by_label <- cv_korvane(pr$x, pr$y, nlambda = 8, foldid = c("w", "x", "y", "z")[ids])
  expect_identical(by_label$cvm, by_number$cvm)
  expect_identical(by_label$foldid, by_number$foldid)
  expect_error(cv_korvane(pr$x, pr$y, foldid = as.character(1:3)), "'foldid'", fixed = TRUE)
  expect_error(cv_korvane(pr$x, pr$y, foldid = list(ids)), "'foldid'", fixed = TRUE)
})

test_that("errors in large units are scored without overflow, or refused when they overflow", {
  pr <- nested_problem(11, n = 40)
  ids <- rep(1:4, length.out = 40)
  ref <- cv_korvane(pr$x, pr$y, nlambda = 8, foldid = ids)
  big <- cv_korvane(pr$x, pr$y * 1e150, nlambda = 8, foldid = ids)
  # squared errors near 1e300 and their spread (1e600 squared) are formed
  # without overflow: the same curve in the larger units, the same choices
  expect_equal(big$cvm / 1e300, ref$cvm, tolerance = 1e-8)
  expect_equal(big$cvsd / 1e300, ref$cvsd, tolerance = 1e-8)
  expect_identical(big$index, ref$index)
  # mean squared errors near 1e320 are beyond double precision
  expect_error(cv_korvane(pr$x, pr$y * 1e160, nlambda = 8, foldid = ids),
               "rescale 'y'", fixed = TRUE)
})

test_that("an error in a fold ends the call before the fits on all the data run", {
  skip_if_not_installed("future")
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  pr <- nested_problem(12, n = 40)
  ns <- asNamespace("korvane")
  task <- get("cv_task", ns)
  full_fits <- 0L
  failing <- function(task_spec, shared) {
    if (!is.null(task_spec$fold)) stop("reached elapsed time limit (in a fold)")
    full_fits <<- full_fits + 1L
    task(task_spec, shared)
  }
  unlockBinding("cv_task", ns)
  assign("cv_task", failing, envir = ns)
  on.exit({
    assign("cv_task", task, envir = ns)
    lockBinding("cv_task", ns)
  }, add = TRUE)
  expect_error(cv_korvane(pr$x, pr$y, nlambda = 8, nfolds = 4), "in a fold", fixed = TRUE)
  expect_identical(full_fits, 0L)
})
