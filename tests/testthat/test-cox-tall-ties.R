# Cox fits on tall data with few distinct event times, where the models take
# the whole Hessian through the event times: counting-process data (entry
# times on and between event times), strata, weights with a zero among them.
# A dense design reads each column's risk-set sums, weighted square and
# gradient in one sweep; a compressed one forms them apart. Both are checked
# against the subgradient conditions computed here from the partial
# likelihood written risk set by risk set.

skip_if_not_installed("survival")
skip_if_not_installed("Matrix")

tall_tied_data <- function(n = 600, p = 6, seed = 21) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) + rnorm(n) * 0.4
  x[, 2] <- x[, 2] * 5 + 40  # a column far from centred
  ticks <- pmin(ceiling(rexp(n, exp(0.6 * x[, 1] - 0.1 * (x[, 2] - 40))) * 4), 16)
  start <- pmax(0, ticks - sample(1:8, n, TRUE)) + (seq_len(n) %% 3 == 0) * 0.5
  start <- pmin(start, ticks - 0.5)
  w <- runif(n, 0.3, 2)
  w[7] <- 0
  list(x = x, time = ticks, start = start, status = rbinom(n, 1, 0.7), w = w,
       strata = rep(1:2, length.out = n))
}

# The gradient in eta of minus the Breslow log partial likelihood over
# sum(w), risk sets {start < t <= time} within each stratum.
tall_grad <- function(eta, d) {
  g <- -d$w * d$status
  for (s in unique(d$strata)) {
    ii <- which(d$strata == s)
    ev <- ii[d$status[ii] == 1 & d$w[ii] > 0]
    for (t in unique(d$time[ev])) {
      dead <- ev[d$time[ev] == t]
      risk <- ii[d$start[ii] < t & d$time[ii] >= t]
      a <- d$w[risk] * exp(eta[risk])
      g[risk] <- g[risk] + sum(d$w[dead]) * a / sum(a)
    }
  }
  g / sum(d$w)
}

test_that("tall tied Cox fits meet their optimality conditions, dense and compressed alike", {
  d <- tall_tied_data()
  y <- survival::Surv(d$start, d$time, d$status)
  wn <- d$w / sum(d$w)
  for (standardize in c(TRUE, FALSE)) {
    s <- if (standardize) sqrt(colSums(wn * sweep(d$x, 2, colSums(wn * d$x))^2)) else
      rep(1, ncol(d$x))
    fits <- lapply(c(FALSE, TRUE), function(sparse) {
      x <- if (sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
      korvane(x, y, family = "cox", weights = d$w, strata = d$strata, nlambda = 15,
              lambda.min.ratio = 0.005, standardize = standardize, tol = 1e-14)
    })
    expect_equal(as.matrix(fits[[2]]$beta), as.matrix(fits[[1]]$beta), tolerance = 1e-8)
    for (k in 1:2) {
      fit <- fits[[k]]
      for (l in c(4, 9, 15)) {
        b <- fit$beta[, l]
        lam <- fit$lambda[l]
        g <- drop(crossprod(d$x, tall_grad(drop(d$x %*% b), d))) / s
        on <- b != 0
        label <- sprintf("standardize %s, %s, fit %d", standardize,
                         c("dense", "compressed")[k], l)
        expect_true(any(on), label = label)
        # (the tolerance 1e-14 bounds the passes' last changes, curvature
        # times change, by 1e-7: the gradient is met to about that much)
        expect_lte(max(abs(g[on] + lam * sign(b[on]))), 1e-7, label = label)
        if (any(!on)) expect_lte(max(abs(g[!on])), lam + 1e-7, label = label)
      }
    }
  }
})
