# Three shortcuts of Poisson fits, checked from outside:
# - a compressed group's curvature (the largest eigenvalue of Z_g'Z_g / n, Z
#   the centred and scaled columns) is formed from the rows its columns store;
#   it must equal the eigenvalue computed here from the dense columns;
# - models whose working weights stay close to an earlier model's carry that
#   model's group curvatures and closed-form decompositions, scaled; on a
#   finely spaced path (the weights move little from model to model) the fits
#   must still meet the optimality conditions, agree with an independent
#   solver, and agree dense against compressed;
# - checks on compressed designs pass over columns whose gradient provably
#   moved too little to violate (a bound by the largest change of the
#   pseudo-residuals): no violator may be passed over, so every zero
#   coefficient must meet its condition at every value, and the path must
#   agree with the dense one and with glmnet's.

test_that("compressed groups take the curvature of their centred, scaled columns", {
  set.seed(11)
  n <- 40
  x <- matrix(rnorm(n * 9), n)
  x[abs(x) < 1] <- 0
  x[, 3] <- 0           # a column that stores nothing
  x[, 6] <- x[, 6] + 2  # one that stores every row
  x[1:5, 8] <- c(4, -3, 0, 1, 2)
  x[-(1:5), 8] <- 0
  first <- c(1L, 4L, 7L, 9L)
  last <- c(3L, 6L, 8L, 9L)
  centre <- colMeans(x) + c(0.1, 0, -0.2, 0.3, 0, 0, 0.05, -1, 0)
  scale <- c(1, 2, 0.5, 1.5, 1, 0.25, 3, 1, 2)
  xs <- Matrix::Matrix(x, sparse = TRUE)
  args <- list(group_first = first, group_last = last, map = seq_len(9L),
               center = as.double(centre), scale = as.double(scale))
  dense <- .Call(korvane:::C_kv_curvatures, c(korvane:::design_args(x), args))
  sparse <- .Call(korvane:::C_kv_curvatures, c(korvane:::design_args(xs), args))
  z <- sweep(sweep(x, 2, centre), 2, scale, `*`)
  want <- vapply(seq_along(first), function(g) {
    zg <- z[, first[g]:last[g], drop = FALSE]
    max(eigen(crossprod(zg) / n, symmetric = TRUE, only.values = TRUE)$values)
  }, 0)
  expect_equal(sparse, want, tolerance = 1e-13)
  expect_equal(dense, want, tolerance = 1e-13)
})

carried_counts <- function(seed, n = 150, sizes = c(3, 4, 5, 6, 3, 5, 4, 2)) {
  set.seed(seed)
  p <- sum(sizes)
  z <- matrix(rnorm(n * p), n)
  x <- z
  for (j in 2:p) x[, j] <- 0.6 * x[, j - 1] + 0.8 * z[, j]
  x[abs(x) < 0.4] <- 0
  offset <- log(runif(n, 0.5, 2))
  eta <- drop(x[, c(1, 5, 12, 20)] %*% c(0.4, -0.35, 0.3, 0.3)) + offset
  w <- runif(n, 0.5, 1.5)
  w[c(7, 90)] <- 0
  list(x = x, y = rpois(n, exp(0.3 + eta)), w = w, offset = offset,
       group = rep(seq_along(sizes), sizes))
}

test_that("poisson group fits on carried curvatures are optimal, dense and sparse", {
  for (case in list(list(alpha = 0, seed = 21), list(alpha = 0.4, seed = 22))) {
    pb <- carried_counts(case$seed)
    fits <- lapply(list(pb$x, Matrix::Matrix(pb$x, sparse = TRUE)), function(xx) {
      korvane(xx, pb$y, family = "poisson", group = pb$group, alpha = case$alpha,
              weights = pb$w, offset = pb$offset, nlambda = 80, lambda.min.ratio = 0.01)
    })
    fit <- fits[[1]]
    rm <- ref_model(pb$x, group = pb$group, alpha = case$alpha)
    rm$s <- weighted_scales(pb$x, pb$w, TRUE, TRUE)
    obj <- function(f) family_objective(f$a0, f$beta, pb$x, pb$y, pb$w, pb$offset, "poisson",
                                        rm, f$lambda)
    od <- obj(fit)
    expect_lte(max(abs(od - obj(fits[[2]])) / abs(od)), 1e-10)
    # the path ends with most groups in the model
    l_end <- length(fit$lambda)
    expect_gte(sum(tapply(fit$beta[, l_end] != 0, pb$group, any)), 6)
    # the group conditions of the documented objective, on the scaled columns
    wn <- pb$w / sum(pb$w)
    sizes <- tabulate(pb$group)
    worst <- 0
    for (l in seq_along(fit$lambda)) {
      lam <- fit$lambda[l]
      b <- fit$beta[, l]
      mu <- exp(drop(pb$x %*% b) + fit$a0[l] + pb$offset)
      expect_lte(abs(sum(wn * (mu - pb$y))), 1e-6 * lam)
      if (case$alpha > 0) next
      grad <- drop(crossprod(pb$x, wn * (mu - pb$y))) / rm$s
      cs <- b * rm$s
      for (g in seq_along(sizes)) {
        i <- which(pb$group == g)
        t <- lam * sqrt(sizes[g])
        nb <- sqrt(sum(cs[i]^2))
        v <- if (nb > 0) sqrt(sum((grad[i] + t * cs[i] / nb)^2)) else
          max(0, sqrt(sum(grad[i]^2)) - t)
        worst <- max(worst, v / t)
      }
    }
    expect_lte(worst, 1e-4)
    for (l in c(30L, l_end)) {
      ref <- family_ref_fit(pb$x, pb$y, pb$w, pb$offset, "poisson", rm, fit$lambda[l],
                            from = list(a0 = fit$a0[l], b = fit$beta[, l]))
      f_ref <- family_objective(ref$a0, ref$b, pb$x, pb$y, pb$w, pb$offset, "poisson", rm,
                                fit$lambda[l])
      expect_lte((od[l] - f_ref) / abs(f_ref), 1e-9,
                 label = sprintf("alpha %g, gap at fit %d", case$alpha, l))
    }
  }
})

test_that("sparse poisson lasso checks that pass over columns miss no violator", {
  set.seed(31)
  n <- 400
  p <- 600
  x <- Matrix::rsparsematrix(n, p, density = 0.02, rand.x = function(k) rnorm(k))
  offset <- log(runif(n, 0.5, 2))
  eta <- as.vector(x[, 1:8] %*% c(0.5, -0.5, 0.4, 0.4, -0.3, 0.3, 0.3, -0.3)) + offset
  w <- runif(n, 0.5, 1.5)
  w[c(5, 77)] <- 0
  y <- rpois(n, exp(0.2 + eta))
  fit <- korvane(x, y, family = "poisson", weights = w, offset = offset, nlambda = 100,
                 lambda.min.ratio = 0.02)
  fd <- korvane(as.matrix(x), y, family = "poisson", weights = w, offset = offset,
                lambda = fit$lambda)
  xd <- as.matrix(x)
  wn <- w / sum(w)
  s <- weighted_scales(xd, w, TRUE, TRUE)
  worst <- 0
  for (l in seq_along(fit$lambda)) {
    b <- fit$beta[, l]
    mu <- exp(drop(xd %*% b) + fit$a0[l] + offset)
    grad <- drop(crossprod(sweep(xd, 2, colSums(wn * xd)), wn * (mu - y))) / s
    zero <- b == 0
    worst <- max(worst, max(abs(grad[zero])) / fit$lambda[l])
  }
  # (a column passed over in error would stand well beyond its threshold)
  expect_lte(worst, 1 + 1e-4)
  rm <- ref_model(xd, alpha = 1)
  rm$s <- s
  obj <- function(f) family_objective(f$a0, f$beta, xd, y, w, offset, "poisson", rm, f$lambda)
  os <- obj(fit)
  expect_lte(max(abs(os - obj(fd)) / abs(os)), 1e-9)
  skip_if_not_installed("glmnet")
  g <- glmnet::glmnet(xd, y, family = "poisson", weights = w, offset = offset,
                      lambda = fit$lambda, thresh = 1e-14, maxit = 1e6)
  expect_lte(max((os - obj(g)) / abs(obj(g))), 1e-8)
})
