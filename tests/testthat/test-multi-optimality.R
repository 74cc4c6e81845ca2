# Multinomial fits at the default tolerance satisfy the subgradient
# conditions of the documented objective, computed here from the returned
# coefficients, to the accuracy a binomial fit reaches: small penalty values
# (where the support is large and the classes' probabilities pull on each
# other) included, with weights, an offset, a compressed design and
# standardization.

multi_opt_data <- function(seed, n = 90, p = 8, K = 3) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  x[, 3] <- x[, 3] + x[, 2]  # correlated columns
  x[, 5] <- 3 * x[, 5] + 1   # a column off the unit scale
  cls <- apply(x[, 1:K] %*% diag(1.5, K) + matrix(rnorm(n * K), n), 1, which.max)
  list(x = x, cls = factor(letters[cls]), w = runif(n, 0.5, 2),
       off = matrix(rnorm(n * K, sd = 0.3), n))
}

# Largest violation, relative to lambda, of the conditions at each fit:
# G = X'(w (Y - P)) / n must equal lambda s_j sign(b_jk) where b_jk != 0 and
# be at most lambda s_j in size where b_jk = 0 (s_j the column's weighted
# population standard deviation, or 1 unstandardized); the intercepts' gradient
# vanishes. With type "grouped", row j's gradient is lambda s_j times the
# unit vector of its coefficients, or at most lambda s_j in norm.
multi_violations <- function(fit, x, cls, w, off, standardize, grouped) {
  n <- nrow(x)
  w <- w / sum(w) * n
  Y <- outer(as.integer(cls), seq_len(nlevels(cls)), "==") * 1
  s <- rep(1, ncol(x))
  if (standardize) {
    mu <- colSums(w * x) / n
    s <- sqrt(colSums(w * sweep(x, 2, mu)^2) / n)
  }
  vapply(seq_along(fit$lambda), function(l) {
    B <- sapply(fit$beta, function(b) as.matrix(b)[, l])
    eta <- sweep(x %*% B, 2, fit$a0[, l], "+") + (if (is.null(off)) 0 else off)
    P <- exp(eta - apply(eta, 1, max))
    R <- w * (Y - P / rowSums(P))
    G <- crossprod(x, R) / n / s
    lam <- fit$lambda[l]
    v <- max(abs(colSums(R) / n))
    if (grouped) {
      for (j in seq_len(nrow(B))) {
        c <- B[j, ] * s[j]
        nb <- sqrt(sum(c^2))
        v <- max(v, if (nb > 0) max(abs(G[j, ] - lam * c / nb)) else sqrt(sum(G[j, ]^2)) - lam)
      }
    } else {
      nz <- B != 0
      v <- max(v, abs(G[nz] - lam * sign(B[nz])), abs(G[!nz]) - lam)
    }
    v / lam
  }, 1)
}

test_that("default-tolerance multinomial fits satisfy the subgradient conditions", {
  cases <- list(
    list(seed = 1, sparse = FALSE, standardize = FALSE, weights = TRUE, offset = TRUE,
         grouped = FALSE),
    list(seed = 2, sparse = TRUE, standardize = TRUE, weights = TRUE, offset = FALSE,
         grouped = FALSE),
    list(seed = 3, sparse = FALSE, standardize = TRUE, weights = FALSE, offset = FALSE,
         grouped = FALSE),
    list(seed = 4, sparse = FALSE, standardize = FALSE, weights = TRUE, offset = FALSE,
         grouped = TRUE)
  )
  for (cs in cases) {
    d <- multi_opt_data(cs$seed)
    x <- if (cs$sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
    w <- if (cs$weights) d$w else rep(1, nrow(d$x))
    off <- if (cs$offset) d$off
    fit <- korvane(x, d$cls, family = "multinomial", alpha = 1, standardize = cs$standardize,
                   weights = if (cs$weights) w, offset = off, lambda.min.ratio = 1e-4,
                   type.multinomial = if (cs$grouped) "grouped" else "ungrouped")
    expect_equal(length(fit$lambda), 100L)
    v <- multi_violations(fit, d$x, d$cls, w, off, cs$standardize, cs$grouped)
    label <- paste0("seed ", cs$seed, if (cs$sparse) ", sparse", if (cs$grouped) ", grouped",
                    ": worst at lambda ", signif(fit$lambda[which.max(v)], 3))
    # a binomial fit of these data reaches about 1e-4 of lambda
    expect_lt(max(v), 5e-4, label = label)
  }
})
