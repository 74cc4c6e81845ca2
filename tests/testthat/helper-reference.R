`%||%` <- function(a, b) if (is.null(a)) b else a

# An independent reference for the documented model, written from its
# formula and nothing else: at penalty value lambda,
#   loss(a0, b) + lambda * [ (1 - alpha) * sum_g w_g * (||c_g|| + rho * sum_k ||c_k||)
#                            + alpha * sum_j v_j * |c_j| ]
# where c_j = b_j * s_j are the coefficients of the standardized columns
# (s_j the population standard deviation of column j, about its mean with or
# without an intercept, or 1 with standardize = FALSE), a column with
# penalty factor 0 or in a group of weight 0 takes no penalty term, and the
# loss is half the mean squared residual or the mean binomial deviance / 2.

ref_scales <- function(x, standardize, intercept) {
  x <- as.matrix(x)
  if (!standardize) return(rep(1, ncol(x)))
  sqrt(colMeans(sweep(x, 2, colMeans(x))^2))
}

# The model in the reference's terms: index sets of groups and subgroups
# (penalized columns only), and the weights.
ref_model <- function(x, group = NULL, subgroup = NULL, alpha = 0.95, penalty.factor = NULL,
                      group.weight = NULL, subgroup.factor = 1, standardize = TRUE,
                      intercept = TRUE) {
  p <- ncol(x)
  if (is.null(group)) group <- seq_len(p)
  lv <- if (is.factor(group)) levels(group) else sort(unique(group))
  gi <- match(as.character(group), as.character(lv))
  w <- if (is.null(group.weight)) sqrt(tabulate(gi, length(lv))) else rep_len(group.weight, length(lv))
  v <- if (is.null(penalty.factor)) rep(1, p) else rep_len(penalty.factor, p)
  pen <- v > 0 & w[gi] > 0
  groups <- lapply(seq_along(lv), function(g) which(gi == g & pen))
  subs <- list()
  owner <- integer(0)
  if (!is.null(subgroup)) {
    key <- ifelse(is.na(subgroup) | !pen, NA, paste(gi, subgroup))
    for (k in unique(key[!is.na(key)])) {
      subs[[length(subs) + 1L]] <- which(key == k)
      owner <- c(owner, gi[which(key == k)[1L]])
    }
  }
  list(groups = groups, subs = subs, owner = owner, w = w, v = v * pen, alpha = alpha,
       rho = subgroup.factor, s = ref_scales(x, standardize, intercept), intercept = intercept)
}

# Penalty of the standardized coefficients cc at lambda = 1.
ref_penalty <- function(cc, rm) {
  a <- rm$alpha
  pen <- a * sum(rm$v * abs(cc))
  for (g in seq_along(rm$groups)) {
    idx <- rm$groups[[g]]
    if (length(idx)) pen <- pen + (1 - a) * rm$w[g] * sqrt(sum(cc[idx]^2))
  }
  for (k in seq_along(rm$subs)) {
    pen <- pen + (1 - a) * rm$rho * rm$w[rm$owner[k]] * sqrt(sum(cc[rm$subs[[k]]]^2))
  }
  pen
}

ref_loss <- function(eta, y, family) {
  if (family == "binomial") mean(log1p(exp(-ifelse(y > 0, 1, -1) * eta)))
  else sum((y - eta)^2) / (2 * length(y))
}

# The objective at the user's coefficients (original scale).
ref_objective <- function(a0, b, x, y, rm, lambda, family = "gaussian") {
  eta <- drop(a0 + as.matrix(x) %*% b)
  ref_loss(eta, y, family) + lambda * ref_penalty(b * rm$s, rm)
}

ref_shrink <- function(u, a) {
  nu <- sqrt(sum(u^2))
  if (nu > a) u * (1 - a / nu) else u * 0
}

# Proximal map of t * lambda * penalty: the norms sit on a tree (absolute
# values inside subgroups inside groups), so the map is the composition of the
# single-norm maps from the leaves up.
ref_prox <- function(u, t, rm) {
  a <- rm$alpha
  out <- sign(u) * pmax(abs(u) - t * a * rm$v, 0)
  for (k in seq_along(rm$subs)) {
    kk <- rm$subs[[k]]
    out[kk] <- ref_shrink(out[kk], t * (1 - a) * rm$rho * rm$w[rm$owner[k]])
  }
  for (g in seq_along(rm$groups)) {
    idx <- rm$groups[[g]]
    if (length(idx)) out[idx] <- ref_shrink(out[idx], t * (1 - a) * rm$w[g])
  }
  out
}

# Accelerated proximal gradient with adaptive restart on the standardized
# problem; returns the minimiser on the original scale.
ref_fit <- function(x, y, rm, lambda, family = "gaussian", start = NULL, max_iter = 2e5,
                    eps = 1e-15) {
  x <- as.matrix(x)
  keep <- rm$s > 0
  z <- sweep(x[, keep, drop = FALSE], 2, rm$s[keep], "/")
  if (rm$intercept) {
    mu <- colMeans(z)
    z <- sweep(z, 2, mu)  # centring only conditions the problem: a0 absorbs it
  } else mu <- rep(0, ncol(z))
  zz <- if (rm$intercept) cbind(1, z) else z
  lip <- max(eigen(crossprod(zz) / nrow(zz), symmetric = TRUE, only.values = TRUE)$values)
  if (family == "binomial") lip <- lip / 4
  yy <- if (family == "binomial") ifelse(y > 0, 1, -1) else y
  sub <- rm
  sub$v <- rm$v[keep]
  remap <- cumsum(keep)
  sub$groups <- lapply(rm$groups, function(i) remap[i[keep[i]]])
  sub$subs <- lapply(rm$subs, function(i) remap[i[keep[i]]])
  grad <- function(th) {
    eta <- drop(zz %*% th)
    d <- if (family == "binomial") -yy / (1 + exp(yy * eta)) / length(y) else -(y - eta) / length(y)
    drop(crossprod(zz, d))
  }
  prox <- function(u) {
    if (rm$intercept) c(u[1L], ref_prox(u[-1L], lambda / lip, sub)) else ref_prox(u, lambda / lip, sub)
  }
  th <- if (is.null(start)) numeric(ncol(zz)) else start
  mom <- th
  tk <- 1
  for (it in seq_len(max_iter)) {
    new <- prox(mom - grad(mom) / lip)
    if (sum((new - th) * (mom - new)) > 0) {
      tk <- 1
      mom <- th
      next
    }
    tn <- (1 + sqrt(1 + 4 * tk^2)) / 2
    mom <- new + ((tk - 1) / tn) * (new - th)
    step <- max(abs(new - th))
    th <- new
    tk <- tn
    if (step < eps) break
  }
  cc <- if (rm$intercept) th[-1L] else th
  b <- numeric(ncol(x))
  b[keep] <- cc / rm$s[keep]
  a0 <- if (rm$intercept) th[1L] - sum(mu * cc) else 0
  list(a0 = a0, b = b, theta = th)
}

# Checks fits `idx` of a path against the reference minimum of the documented
# objective: relative objective gap at most `gap`.
expect_path_optimal <- function(fit, x, y, rm, idx = seq_along(fit$lambda), gap = 1e-8) {
  family <- fit$family
  start <- NULL
  for (l in idx) {
    lam <- fit$lambda[l]
    ref <- ref_fit(x, y, rm, lam, family, start = start)
    start <- ref$theta
    f_ref <- ref_objective(ref$a0, ref$b, x, y, rm, lam, family)
    f_fit <- ref_objective(fit$a0[l], fit$beta[, l], x, y, rm, lam, family)
    expect_lte((f_fit - f_ref) / max(1, abs(f_ref)), gap,
               label = sprintf("relative objective gap at fit %d", l))
    # the reference must not beat the fit by more, nor the fit the reference
    expect_lte((f_ref - f_fit) / max(1, abs(f_ref)), 1e-7,
               label = sprintf("reference behind the fit at fit %d", l))
  }
}

# A small problem with groups given out of order, subgroups, columns in no
# subgroup and columns on very different scales.
nested_problem <- function(seed = 1, n = 60) {
  set.seed(seed)
  group <- c("b", "a", "c", "a", "b", "a", "c", "b", "a", "d", "c", "d", "a", "b", "e", "e")
  subgroup <- c("x", "s", NA, "s", "x", "t", "u", "y", "t", NA, "u", NA, NA, "y", NA, NA)
  p <- length(group)
  x <- matrix(rnorm(n * p), n) %*% diag(exp(seq(-2, 2, length.out = p))) +
    rep(rnorm(p, sd = 3), each = n)
  beta <- numeric(p)
  beta[c(2, 4, 7, 11, 15)] <- c(1, -1, 0.5, 0.5, 2) / exp(seq(-2, 2, length.out = p))[c(2, 4, 7, 11, 15)]
  y <- drop(1 + x %*% beta + rnorm(n))
  list(x = x, y = y, group = group, subgroup = subgroup)
}

# Subgradient conditions of a standardized lasso fit (with an intercept),
# computed here: |g_j| <= lambda where b_j = 0 and g_j = lambda sign(b_j) elsewhere
# (g = Z' r / n, Z the centred columns scaled to unit population variance).
lasso_violation <- function(fit, x, y, l) {
  xd <- as.matrix(x)
  mu <- colMeans(xd)
  s <- sqrt(colMeans(sweep(xd, 2, mu)^2))
  keep <- s > 0
  z <- sweep(sweep(xd[, keep, drop = FALSE], 2, mu[keep]), 2, s[keep], "/")
  b <- fit$beta[keep, l]
  r <- y - fit$a0[l] - drop(xd[, keep, drop = FALSE] %*% b)
  g <- drop(crossprod(z, r)) / length(y)
  lam <- fit$lambda[l]
  nz <- b != 0
  c(zero = max(0, abs(g[!nz]) - lam) / lam,
    nonzero = if (any(nz)) max(abs(g[nz] - lam * sign(b[nz]))) / lam else 0,
    mean_residual = abs(mean(r)))
}
