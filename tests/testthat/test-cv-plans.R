# Cross-validation as futures: the result does not depend on where the fits
# run. The fold numbers are drawn in the calling session and the fits use no
# random numbers, so every plan gives the same bits.

cv_plan_problem <- function() {
  pr <- nested_problem(21, n = 72)
  pr$foldid <- rep(1:4, length.out = 72)
  pr
}

cv_plan_run <- function(pr, ...) {
  cv_korvane(pr$x, pr$y, group = pr$group, subgroup = pr$subgroup, nlambda = 15,
             alpha = c(0.5, 0.95), ...)
}

# Everything the fits computed; the calls record how they were made.
expect_same_cv <- function(got, ref) {
  expect_identical(got$alpha, ref$alpha)
  for (i in seq_along(ref$cv_alpha)) {
    g <- got$cv_alpha[[i]]
    r <- ref$cv_alpha[[i]]
    expect_identical(g$cvm, r$cvm)
    expect_identical(g$cvsd, r$cvsd)
    expect_identical(g$lambda, r$lambda)
    expect_identical(g$lambda_min, r$lambda_min)
    expect_identical(g$lambda_1se, r$lambda_1se)
    expect_identical(g$fit$beta, r$fit$beta)
    expect_identical(g$foldid, r$foldid)
  }
}

with_plan <- function(strategy, code, ...) {
  old <- future::plan(strategy, ...)
  on.exit(future::plan(old), add = TRUE)
  force(code)
}

test_that("sequential, multisession, multicore and cluster plans give identical CV curves", {
  skip_if_not_installed("future")
  skip_if_not_installed("parallelly")
  pr <- cv_plan_problem()
  ref <- with_plan(future::sequential, cv_plan_run(pr, foldid = pr$foldid))
  ## Fold numbers drawn by cv_korvane itself come from the calling session's
  ## random numbers, whatever the plan.
  set.seed(7)
  drawn <- with_plan(future::sequential, cv_plan_run(pr, nfolds = 5))

  ms <- with_plan(future::multisession, cv_plan_run(pr, foldid = pr$foldid), workers = 2)
  expect_same_cv(ms, ref)
  set.seed(7)
  ms_drawn <- with_plan(future::multisession, cv_plan_run(pr, nfolds = 5), workers = 2)
  expect_same_cv(ms_drawn, drawn)

  if (future::supportsMulticore()) {
    mc <- with_plan(future::multicore, cv_plan_run(pr, foldid = pr$foldid), workers = 2)
    expect_same_cv(mc, ref)
  }

  workers <- parallelly::makeClusterPSOCK(rep("localhost", 2L))
  on.exit(parallel::stopCluster(workers), add = TRUE)
  cl <- with_plan(future::cluster, cv_plan_run(pr, foldid = pr$foldid), workers = workers)
  expect_same_cv(cl, ref)
})

test_that("a batchtools plan gives the same CV curves", {
  skip_if_not_installed("future.batchtools")
  pr <- cv_plan_problem()
  ref <- with_plan(future::sequential, cv_plan_run(pr, foldid = pr$foldid))
  ## batchtools keeps its job registry under this folder.
  old <- options(future.cache.path = file.path(tempdir(), "korvane-batchtools"))
  on.exit(options(old), add = TRUE)
  bt <- with_plan(future.batchtools::batchtools_local, cv_plan_run(pr, foldid = pr$foldid))
  expect_same_cv(bt, ref)
})
