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
    colMeans(2 * log1p(exp(-ifelse(cls[out], 1, -1) * eta)))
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
  expect_error(cv_korvane(pr$x, pr$y > median(pr$y), family = "binomial", measure = "mse"), "'measure'")
  expect_error(cv_korvane(pr$x, pr$y, lambda = 0.1), "'lambda'")
})
