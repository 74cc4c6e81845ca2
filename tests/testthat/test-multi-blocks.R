# Multinomial fits whose groups hold several columns: a variable's row of K
# coefficients (type "grouped", solved in closed form on the whole Hessian's
# block) and groups of several variables' rows. On a dense design every step
# reads its coupled products from the columns; on a compressed design from
# kept projections. Both must reach the optimum of the documented objective.

blocks_data <- function(seed, n = 150, p = 10, K = 5) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  x[, 4] <- x[, 4] + 0.8 * x[, 3]  # correlated columns
  x[, 7] <- 2 * x[, 7] + 1         # a column off the unit scale
  eta <- x[, 1:K] %*% diag(1.2, K) + matrix(rnorm(n * K), n)
  list(x = x, cls = factor(apply(eta, 1, which.max)), w = runif(n, 0.5, 2))
}

test_that("five-class grouped fits meet their subgradient conditions, dense and compressed", {
  d <- blocks_data(3)
  n <- nrow(d$x)
  w <- d$w / sum(d$w) * n
  Y <- outer(as.integer(d$cls), seq_len(nlevels(d$cls)), "==") * 1
  for (sparse in c(FALSE, TRUE)) {
    x <- if (sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
    fit <- korvane(x, d$cls, family = "multinomial", type.multinomial = "grouped",
                   weights = d$w, standardize = FALSE, nlambda = 25, lambda.min.ratio = 0.02)
    # Row j's gradient X'(w (Y - P)) / n equals lambda times the unit vector of
    # its coefficients, or is at most lambda in norm; the intercepts' vanishes.
    worst <- max(vapply(seq_along(fit$lambda), function(l) {
      B <- sapply(fit$beta, function(b) as.matrix(b)[, l])
      eta <- sweep(d$x %*% B, 2, fit$a0[, l], "+")
      P <- exp(eta - apply(eta, 1, max))
      R <- w * (Y - P / rowSums(P))
      G <- crossprod(d$x, R) / n
      lam <- fit$lambda[l]
      v <- max(abs(colSums(R) / n))
      for (j in seq_len(nrow(B))) {
        nb <- sqrt(sum(B[j, ]^2))
        v <- max(v, if (nb > 0) max(abs(G[j, ] - lam * B[j, ] / nb)) else sqrt(sum(G[j, ]^2)) - lam)
      }
      v / lam
    }, 1))
    expect_lt(worst, 1e-4, label = paste("largest violation / lambda, sparse =", sparse))
    expect_gt(sum(sapply(fit$beta, function(b) b[, ncol(b)] != 0)), 10)
  }
})

test_that("group and sparse-group multinomial fits agree dense and compressed", {
  d <- blocks_data(5)
  xs <- Matrix::Matrix(d$x, sparse = TRUE)
  group <- rep(1:5, each = 2)
  for (cs in list(list(alpha = 0, type = "ungrouped", standardize = TRUE),
                  list(alpha = 0.5, type = "ungrouped", standardize = FALSE),
                  list(alpha = 0.5, type = "grouped", standardize = TRUE))) {
    fd <- korvane(d$x, d$cls, family = "multinomial", group = group, alpha = cs$alpha,
                  type.multinomial = cs$type, weights = d$w, standardize = cs$standardize,
                  nlambda = 20, lambda.min.ratio = 0.02, thresh = 1e-12)
    fs <- korvane(xs, d$cls, family = "multinomial", group = group, alpha = cs$alpha,
                  type.multinomial = cs$type, weights = d$w, standardize = cs$standardize,
                  lambda = fd$lambda, thresh = 1e-12)
    label <- paste("alpha", cs$alpha, cs$type)
    for (k in seq_along(fd$beta)) {
      expect_equal(as.matrix(fs$beta[[k]]), as.matrix(fd$beta[[k]]), tolerance = 1e-6,
                   label = label)
    }
    expect_equal(fs$a0, fd$a0, tolerance = 1e-6, label = label)
    expect_gt(sum(fd$beta[[1]][, ncol(fd$beta[[1]])] != 0), 2)
  }
})
