# The cost of a step without a change of the fit: the strong rule of the
# nested penalty, compressed columns left uncentred where their mean is
# negligible, and well-conditioned groups taking single steps. Every case
# checks the fit itself, independently, besides what it was built for.

## The compiled path on the model korvane() builds, with its sweeps: columns
## whose gradient the optimality checks formed, over the number of columns.
engine_sweeps <- function(x, y, family, group, alpha, nlambda = 30) {
  k <- asNamespace("korvane")
  a <- k$korvane_args(x, y, family, group, NULL, alpha, NULL, NULL, 1, -Inf, Inf,
                      FALSE, TRUE, 1e-12, 1e6)
  m <- a$model
  nm <- k$null_model(a$x, m)
  g <- k$null_gradient(a$x, m, nm)
  lmax <- k$lambda_max(a$x, m, nm, g)
  lam <- lmax * 0.1^seq(0, 1, length.out = nlambda)
  lim <- k$path_limits(m, a$groups, NULL, NULL)
  start <- k$solver_start(m, nm$a0, nm$beta)
  if (!is.null(m$null_fit)) start[1L] <- m$null_fit$a0
  e <- k$engine_path(a$x, m, lam, lambda_before = lmax, tol = 1e-12, maxit = 1e6,
                     max_nonzero = lim$max_nonzero, capacity = lim$capacity, start = start,
                     start_gradient = if (!is.null(m$null_fit)) g)
  sum(e$sweeps[seq_len(e$n_fitted)])
}

test_that("the sparse-group strong rule screens as tightly as the group lasso's", {
  set.seed(41)
  n <- 200
  p <- 2000
  x <- matrix(rnorm(n * p), n)
  b <- numeric(p)
  b[sample.int(p, 10)] <- rnorm(10)
  eta <- drop(x %*% b)
  g <- rep(seq_len(p / 5), each = 5)
  for (fam in c("gaussian", "binomial")) {
    y <- if (fam == "binomial") runif(n) < plogis(eta) else eta + rnorm(n)
    for (sparse in c(FALSE, TRUE)) {
      xx <- if (sparse) Matrix::Matrix(x, sparse = TRUE) else x
      lasso_groups <- engine_sweeps(xx, y, fam, g, 0)
      mixed <- engine_sweeps(xx, y, fam, g, 0.95)
      ## before, the first strong rule admitted nearly every group for good
      ## and each check swept them all: about one sweep per value
      expect_lt(mixed, 1.5 * lasso_groups + 2)
    }
  }
})

test_that("sparse-group fits stay optimal under the strong rule at the screening value", {
  set.seed(42)
  n <- 80
  p <- 40
  x <- matrix(rnorm(n * p), n) + rep(rnorm(p), each = n)
  y <- drop(x[, c(1, 2, 7, 21)] %*% c(2, -1, 1, 1)) + rnorm(n)
  g <- rep(1:8, each = 5)
  sub <- rep(c(1, 1, 2, 2, NA), 8)
  for (alpha in c(0.95, 0.5)) {
    for (subgroup in list(NULL, sub)) {
      fit <- korvane(x, y, group = g, subgroup = subgroup, alpha = alpha, nlambda = 20)
      rm <- ref_model(x, group = g, subgroup = subgroup, alpha = alpha)
      expect_path_optimal(fit, x, y, rm, idx = c(2, 6, 12, 20))
    }
  }
})

test_that("compressed columns with a negligible mean are left uncentred, at the same fit", {
  set.seed(43)
  n <- 400
  p <- 60
  x <- Matrix::rsparsematrix(n, p, density = 0.05, rand.x = function(k) rnorm(k))
  ## indicators, centred (their mean is not negligible against their spread),
  ## and a column far from centred
  x[, 1:10] <- (matrix(runif(n * 10), n) < 0.2) * 1
  x[, 11] <- 2000 + rep(0:19, length.out = n)
  x <- methods::as(x, "CsparseMatrix")
  xd <- as.matrix(x)
  y <- drop(xd[, c(3, 11, 20, 30)] %*% c(1, 0.1, -1, 2)) + rnorm(n)
  means <- colMeans(xd)
  sds <- sqrt(colMeans(sweep(xd, 2, means)^2))
  negligible <- means != 0 & abs(means) <= 0.1 * sds & abs(means) * sqrt(n) <= 5 * sds
  expect_gt(sum(negligible), 20)
  k <- asNamespace("korvane")
  for (fam in c("gaussian", "binomial")) {
    yy <- if (fam == "binomial") y > median(y) else y
    for (std in c(TRUE, FALSE)) {
      for (w in list(NULL, runif(n, 0.5, 2))) {
        m <- k$korvane_args(x, yy, fam, NULL, NULL, 1, NULL, NULL, 1, -Inf, Inf, std, TRUE,
                            1e-12, 1e6, weights = w)$model
        if (is.null(w)) {
          expect_true(all(m$center[match(which(negligible), m$map)] == 0))
          expect_true(all(m$center[match(which(!negligible & means != 0), m$map)] != 0))
        }
        fs <- korvane(x, yy, family = fam, standardize = std, weights = w, nlambda = 20)
        fd <- korvane(xd, yy, family = fam, standardize = std, weights = w, lambda = fs$lambda)
        expect_equal(length(fs$lambda), 20)
        ## the same objective, whatever each centres
        ww <- if (is.null(w)) rep(1, n) else w * n / sum(w)
        rm <- ref_model(xd, standardize = std, alpha = 1)
        rm$s <- weighted_scales(xd, ww, std, TRUE)
        obj <- function(f) sapply(seq_along(f$lambda), function(l) {
          family_objective(f$a0[l], f$beta[, l], xd, as.numeric(yy), ww, rep(0, n), fam, rm,
                           f$lambda[l])
        })
        os <- obj(fs)
        od <- obj(fd)
        expect_lt(max(abs(os - od) / abs(od)), 1e-9)
        ## and the passes of the dense fit (within 20 %)
        expect_lt(fs$npasses, 1.2 * fd$npasses + 20)
      }
    }
  }
})

test_that("well-conditioned groups take single steps and ill-conditioned ones exact solves, at optimal fits", {
  set.seed(44)
  n <- 300
  x <- matrix(rnorm(n * 12), n)
  x[, 5] <- x[, 4] + 0.05 * rnorm(n)  # group 2 nearly collinear
  x[, 8] <- x[, 8] * 100              # group 3 badly scaled
  y <- drop(x[, c(1, 4, 8, 10)] %*% c(1, 1, 0.01, -1)) + rnorm(n)
  g <- rep(1:4, each = 3)
  for (fam in c("gaussian", "binomial")) {
    yy <- if (fam == "binomial") y > median(y) else y
    for (sparse in c(FALSE, TRUE)) {
      xx <- if (sparse) Matrix::Matrix(x, sparse = TRUE) else x
      fit <- korvane(xx, yy, family = fam, group = g, alpha = 0.5, standardize = FALSE,
                     nlambda = 15)
      expect_equal(length(fit$lambda), 15)
      rm <- ref_model(x, group = g, alpha = 0.5, standardize = FALSE)
      expect_path_optimal(fit, x, yy, rm, idx = c(3, 8, 15))
    }
  }
})
