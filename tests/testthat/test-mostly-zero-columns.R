# Designs whose columns are mostly zero (word counts, indicators) beside a
# few dense ones: the Newton models form the working set's Gram matrix from
# the rows' nonzero values. Logistic and Poisson lasso paths, standardized
# and not, must meet the optimality conditions computed here, agree dense
# and compressed, and reach glmnet's objective at thresh = 1e-14.

mostly_zero_case <- function(seed, family) {
  set.seed(seed)
  n <- 1500; p <- 40
  x <- matrix(0, n, p)
  for (j in 1:p) {
    fill <- 0.04 + 0.006 * j
    hit <- runif(n) < fill
    x[hit, j] <- if (j %% 4 == 0) 1 else round(rexp(sum(hit), 1 / (1 + j %% 5)), 2)
  }
  x[, 1] <- rnorm(n)                       # dense
  x[, 2] <- round(exp(rnorm(n, 3, 1.2)))   # dense, large and skewed
  b <- numeric(p); b[c(1, 3, 5, 8, 13, 21, 30)] <- c(0.6, 0.8, -0.7, 0.5, 0.9, -0.6, 0.7)
  eta <- drop(scale(x) %*% b)
  y <- if (family == "binomial") as.numeric(runif(n) < plogis(eta - 0.5))
       else rpois(n, exp(0.3 * eta))
  list(x = x, y = y)
}

# Conditions computed here: the residuals y - mu sum to zero; x_j' (y - mu)
# / n equals lambda s_j sign(b_j) on the support and is at most lambda s_j
# in size elsewhere.
mostly_zero_conditions <- function(fit, x, y, family, s) {
  n <- nrow(x)
  worst <- c(intercept = 0, support = 0, zeros = -Inf)
  for (l in seq_along(fit$lambda)) {
    lam <- fit$lambda[l]
    b <- as.numeric(fit$beta[, l])
    eta <- fit$a0[l] + drop(x %*% b)
    r <- y - if (family == "binomial") plogis(eta) else exp(eta)
    g <- drop(crossprod(x, r)) / n
    nz <- b != 0
    worst[["intercept"]] <- max(worst[["intercept"]], abs(mean(r)) / lam)
    worst[["support"]] <- max(worst[["support"]],
                              abs(g[nz] - lam * s[nz] * sign(b[nz])) / (s[nz] * lam), 0)
    worst[["zeros"]] <- max(worst[["zeros"]], abs(g[!nz]) / (s[!nz] * lam) - 1)
  }
  worst
}

mostly_zero_cases <- data.frame(family = c("binomial", "poisson", "poisson"),
                                standardize = c(FALSE, TRUE, FALSE), seed = c(43, 42, 44))

for (k in seq_len(nrow(mostly_zero_cases))) {
  cs <- mostly_zero_cases[k, ]
  test_that(sprintf("mostly-zero columns: %s lasso, standardize = %s", cs$family, cs$standardize), {
    d <- mostly_zero_case(cs$seed, cs$family)
    x <- d$x; y <- d$y
    fd <- korvane(x, y, family = cs$family, alpha = 1, standardize = cs$standardize,
                  nlambda = 40)
    fs <- korvane(Matrix::Matrix(x, sparse = TRUE), y, family = cs$family, alpha = 1,
                  standardize = cs$standardize, lambda = fd$lambda)
    expect_equal(as.matrix(fs$beta), as.matrix(fd$beta), tolerance = 1e-9)
    expect_equal(fs$a0, fd$a0, tolerance = 1e-9)
    s <- if (cs$standardize) sqrt(colMeans(sweep(x, 2, colMeans(x))^2)) else rep(1, ncol(x))
    for (fit in list(fd, fs)) {
      w <- mostly_zero_conditions(fit, x, y, cs$family, s)
      expect_lt(w[["intercept"]], 1e-9)
      expect_lt(w[["support"]], 1e-8)
      expect_lt(w[["zeros"]], 1e-8)
    }
    skip_if_not_installed("glmnet")
    # (At thresh = 1e-14 glmnet may stop short of the whole sequence, with a
    # warning: the values it returns are compared.)
    gt <- suppressWarnings(glmnet::glmnet(x, if (cs$family == "binomial") factor(y) else y,
                                          family = cs$family, lambda = fd$lambda,
                                          standardize = cs$standardize, thresh = 1e-14,
                                          maxit = 1e7))
    keep <- seq_along(gt$lambda)
    expect_gt(length(keep), 0)
    obj <- function(a0, beta) {
      beta <- as.matrix(beta)
      eta <- x %*% beta + rep(a0, each = nrow(x))
      loss <- if (cs$family == "binomial") {
        yy <- ifelse(y > 0.5, 1, -1)
        colMeans(log1p(exp(-abs(yy * eta))) + pmax(-yy * eta, 0))
      } else {
        colMeans(exp(eta) - y * eta)
      }
      loss + fd$lambda[keep] * colSums(abs(beta * s))
    }
    og <- obj(gt$a0, gt$beta)
    expect_lt(max((obj(fd$a0[keep], fd$beta[, keep, drop = FALSE]) - og) / abs(og)), 1e-12)
  })
}
