# Logistic values on a tall design of correlated columns may end on their
# confirmed Newton step without a further model, the intercept then taken to
# its own minimiser. The fits must still meet the lasso's optimality
# conditions as tightly as before, dense as compressed, and reach glmnet's
# objective at thresh = 1e-14.

settled_case <- function(seed) {
  set.seed(seed)
  n <- 600; p <- 60
  z <- matrix(rnorm(n * 4), n)
  x <- matrix(rnorm(n * p), n) + z %*% matrix(rnorm(4 * p, sd = 0.6), 4)
  b <- numeric(p); b[sample.int(p, 12)] <- rnorm(12)
  eta <- drop(x %*% b)
  list(x = x, y = as.numeric(runif(n) < plogis(2 * eta / sd(eta))))
}

# Conditions computed here: residuals r = y - p sum to zero (with an
# intercept); x_j' r / n equals lambda s_j sign(b_j) where b_j != 0 and is at
# most lambda s_j in size where b_j = 0 (s_j the column's standard deviation
# when standardized, else 1).
settled_conditions <- function(fit, x, y, intercept, s) {
  n <- nrow(x)
  worst <- c(intercept = 0, support = 0, zeros = -Inf)
  for (l in seq_along(fit$lambda)) {
    lam <- fit$lambda[l]
    b <- as.numeric(fit$beta[, l])
    r <- y - plogis(fit$a0[l] + drop(x %*% b))
    g <- drop(crossprod(x, r)) / n
    nz <- b != 0
    if (intercept) worst[["intercept"]] <- max(worst[["intercept"]], abs(mean(r)) / lam)
    worst[["support"]] <- max(worst[["support"]],
                              abs(g[nz] - lam * s[nz] * sign(b[nz])) / (s[nz] * lam), 0)
    worst[["zeros"]] <- max(worst[["zeros"]], abs(g[!nz]) / (s[!nz] * lam) - 1)
  }
  worst
}

settled_cases <- data.frame(seed = c(31, 32, 33), standardize = c(TRUE, FALSE, FALSE),
                            intercept = c(TRUE, TRUE, FALSE))

for (k in seq_len(nrow(settled_cases))) {
  cs <- settled_cases[k, ]
  test_that(sprintf("settled logistic values stay optimal (seed %d, standardize = %s, intercept = %s)",
                    cs$seed, cs$standardize, cs$intercept), {
    d <- settled_case(cs$seed)
    x <- d$x; y <- d$y
    fd <- korvane(x, y, family = "binomial", alpha = 1, standardize = cs$standardize,
                  intercept = cs$intercept)
    fs <- korvane(Matrix::Matrix(x, sparse = TRUE), y, family = "binomial", alpha = 1,
                  standardize = cs$standardize, intercept = cs$intercept, lambda = fd$lambda)
    expect_equal(as.matrix(fs$beta), as.matrix(fd$beta), tolerance = 1e-9)
    expect_equal(fs$a0, fd$a0, tolerance = 1e-9)
    s <- if (cs$standardize) sqrt(colMeans(sweep(x, 2, colMeans(x))^2)) else rep(1, ncol(x))
    for (fit in list(fd, fs)) {
      w <- settled_conditions(fit, x, y, cs$intercept, s)
      expect_lt(w[["intercept"]], 1e-10)
      expect_lt(w[["support"]], 1e-8)
      expect_lt(w[["zeros"]], 1e-8)
    }
    skip_if_not_installed("glmnet")
    gt <- glmnet::glmnet(x, factor(y), family = "binomial", lambda = fd$lambda,
                         standardize = cs$standardize, intercept = cs$intercept,
                         thresh = 1e-14, maxit = 1e7)
    obj <- function(a0, beta) {
      beta <- as.matrix(beta)
      eta <- x %*% beta + rep(a0, each = nrow(x))
      yy <- ifelse(y > 0.5, 1, -1)
      colMeans(log1p(exp(-abs(yy * eta))) + pmax(-yy * eta, 0)) +
        fd$lambda * colSums(abs(beta * s))
    }
    og <- obj(gt$a0, gt$beta)
    expect_lt(max((obj(fd$a0, fd$beta) - og) / abs(og)), 1e-12)
  })
}
