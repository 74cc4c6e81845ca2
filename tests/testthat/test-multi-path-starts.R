# Multinomial paths start each penalty value from a point predicted from the
# two values before it. The prediction is only a start: on closely spaced
# values (where it is taken) and across values where groups enter the
# model, every fit of the path must be the minimiser at its own value, as a
# fit of that value alone (which starts from zero) is. Checked for a pure
# group lasso over all classes and for the grouped type, dense and
# compressed.

path_start_data <- function(seed, n = 150, p = 20, K = 4) {
  set.seed(seed)
  z <- matrix(rnorm(n * 3), n)
  x <- matrix(rnorm(n * p), n) + z[, rep_len(1:3, p)]  # correlated families of columns
  eta <- x[, 1:K] %*% diag(1.2, K) - 0.8 * x[, K + 1]
  cls <- apply(eta + matrix(rnorm(n * K), n), 1, which.max)
  list(x = x, cls = factor(cls))
}

# Objective of the fit at value l (unstandardized): mean multinomial deviance
# over 2, plus lambda times each group's weight sqrt(|J|) times the norm of its
# coefficients over all classes; and the largest violation, relative to
# lambda, of the group conditions: G_J = X_J'(Y - P) / n equals
# lambda sqrt(|J|) B_J / |B_J| where B_J != 0, |G_J| <= lambda sqrt(|J|) where
# B_J = 0 (norms over all the group's columns and classes).
group_path_measures <- function(fit, x, cls, group, l) {
  n <- nrow(x)
  Y <- outer(as.integer(cls), seq_len(nlevels(cls)), "==") * 1
  B <- sapply(fit$beta, function(b) as.matrix(b)[, l])
  eta <- sweep(x %*% B, 2, fit$a0[, l], "+")
  top <- apply(eta, 1, max)
  lp <- eta - top - log(rowSums(exp(eta - top)))
  G <- crossprod(x, Y - exp(lp)) / n
  lam <- fit$lambda[l]
  pen <- 0
  v <- max(abs(colSums(Y - exp(lp)) / n))
  for (g in unique(group)) {
    J <- which(group == g)
    wg <- sqrt(length(J))
    nb <- sqrt(sum(B[J, ]^2))
    pen <- pen + wg * nb
    v <- max(v, if (nb > 0) max(abs(G[J, ] - lam * wg * B[J, ] / nb)) else
      sqrt(sum(G[J, ]^2)) - lam * wg)
  }
  c(objective = -sum(Y * lp) / n + lam * pen, violation = v / lam)
}

test_that("multinomial path fits from predicted starts are the minimisers at their values", {
  cases <- list(
    list(seed = 1, group = rep(1:5, each = 4), type = "ungrouped", sparse = FALSE),
    list(seed = 2, group = rep(1:5, each = 4), type = "ungrouped", sparse = TRUE),
    list(seed = 3, group = seq_len(20), type = "grouped", sparse = FALSE),
    list(seed = 4, group = seq_len(20), type = "grouped", sparse = TRUE)
  )
  for (cs in cases) {
    d <- path_start_data(cs$seed)
    x <- if (cs$sparse) Matrix::Matrix(d$x, sparse = TRUE) else d$x
    args <- list(x = x, y = d$cls, family = "multinomial", standardize = FALSE,
                 type.multinomial = cs$type, tol = 1e-12)
    args <- if (cs$type == "grouped") c(args, alpha = 1) else c(args, list(group = cs$group, alpha = 0))
    path <- do.call(korvane, c(args, list(nlambda = 60, lambda.min.ratio = 0.02)))
    label <- paste0("seed ", cs$seed, ", ", cs$type, if (cs$sparse) ", sparse")
    # closely spaced values, and groups entering along the way
    expect_gt(max(path$dfgroup), 4, label = label)
    for (l in c(10, 25, 40, 60)) {
      alone <- do.call(korvane, c(args, list(lambda = path$lambda[l])))
      on_path <- group_path_measures(path, d$x, d$cls, cs$group, l)
      own <- group_path_measures(alone, d$x, d$cls, cs$group, 1)
      # (the loss is flat along a shift of a variable's classes, where only
      # the penalty curves: the conditions converge more slowly there than the
      # objective does)
      expect_lt(on_path[["violation"]], 1e-4, label = paste(label, "at value", l))
      expect_lt((on_path[["objective"]] - own[["objective"]]) / own[["objective"]], 1e-10,
                label = paste(label, "objective at value", l))
    }
  }
})
