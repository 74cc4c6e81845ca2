# Logistic Newton models on a design of few rows per column carry the working
# set's weighted Gram matrix from model to model; each value's last model is
# checked on a matrix of its own weights. The fits must end at the minimiser
# to the same accuracy on the dense and the compressed design.

carried_case <- function(seed) {
  set.seed(seed)
  n <- 250; p <- 50
  z <- matrix(rnorm(n * 3), n)
  x <- matrix(rnorm(n * p), n) + z %*% matrix(rnorm(3 * p, sd = 0.7), 3)
  x[sample(length(x), length(x) / 2)] <- 0
  b <- numeric(p); b[1:8] <- rnorm(8)
  list(x = x, y = as.numeric(runif(n) < plogis(drop(x %*% b))))
}

test_that("carried Gram matrices end logistic fits at the minimiser, dense as compressed", {
  for (seed in c(5, 6)) {
    d <- carried_case(seed)
    x <- d$x; y <- d$y; n <- nrow(x)
    fd <- korvane(x, y, family = "binomial", alpha = 1)
    fs <- korvane(Matrix::Matrix(x, sparse = TRUE), y, family = "binomial", alpha = 1,
                  lambda = fd$lambda)
    label <- sprintf("seed %d", seed)
    expect_equal(as.matrix(fs$beta), as.matrix(fd$beta), tolerance = 1e-9, label = label)
    expect_equal(fs$a0, fd$a0, tolerance = 1e-9, label = label)
    # The lasso's optimality conditions, computed here: labels minus
    # probabilities r sum to zero; x_j' r / n is lambda s_j sign(b_j) where
    # b_j != 0, at most lambda s_j in size where b_j = 0 (s_j the column's
    # standard deviation).
    s <- sqrt(colMeans(sweep(x, 2, colMeans(x))^2))
    for (fit in list(fd, fs)) {
      for (l in seq_along(fit$lambda)) {
        lam <- fit$lambda[l]
        b <- as.numeric(fit$beta[, l])
        r <- y - plogis(fit$a0[l] + drop(x %*% b))
        g <- drop(crossprod(x, r)) / n
        nz <- b != 0
        at <- sprintf("%s, fit %d", label, l)
        expect_lt(abs(mean(r)), 1e-10 * lam, label = at)
        expect_lt(max(abs(g[nz] - lam * s[nz] * sign(b[nz])) / s[nz], 0), 1e-8 * lam, label = at)
        expect_lte(max(abs(g[!nz]) / s[!nz] - lam, -Inf), 1e-8 * lam, label = at)
      }
    }
  }
})
