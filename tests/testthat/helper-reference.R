# An independent reference for the fitted paths: the layout read straight from
# the group and subgroup ids, the objective, its proximal map, an accelerated
# proximal-gradient solver and the norm of the proximal-gradient map (zero
# exactly at a minimiser). Column 1 is unpenalized and must form a group of
# its own in the problems checked here. The loss is half the mean squared
# residual, or for family "binomial" (labels -1 / +1) the mean logistic loss.

ref_layout <- function(group, subgroup = NULL) {
  gi <- match(group, unique(group))
  groups <- unname(split(seq_along(group), gi))
  subs <- list()
  if (!is.null(subgroup)) {
    ok <- !is.na(subgroup)
    subs <- unname(split(which(ok), match(subgroup[ok], unique(subgroup[ok]))))
  }
  list(groups = groups, subs = subs,
       sub_owner = vapply(subs, function(k) gi[k[1L]], numeric(1)),
       heads = vapply(groups, `[`, integer(1), 1L))
}

ref_penalty <- function(b, lay, cl, sl, el, gw, vw) {
  pen <- 0
  for (g in seq_along(lay$groups)) {
    idx <- setdiff(lay$groups[[g]], 1L)
    if (!length(idx)) next
    nh <- setdiff(idx, lay$heads[g])
    pen <- pen + cl * gw[g] * sqrt(sum(b[idx]^2)) + el * sum(vw[nh] * abs(b[nh]))
    for (k in which(lay$sub_owner == g)) {
      pen <- pen + sl * gw[g] * sqrt(sum(b[lay$subs[[k]]]^2))
    }
  }
  pen
}

ref_loss <- function(eta, y, family) {
  if (family == "binomial") mean(log1p(exp(-y * eta))) else sum((y - eta)^2) / (2 * length(y))
}

# Derivative of the loss with respect to the linear predictor.
ref_loss_grad <- function(eta, y, family) {
  if (family == "binomial") -y / (1 + exp(y * eta)) / length(y) else -(y - eta) / length(y)
}

# Lipschitz constant of the loss gradient over the columns of z.
ref_lipschitz <- function(z, family) {
  ev <- max(eigen(crossprod(z) / nrow(z), symmetric = TRUE, only.values = TRUE)$values)
  if (family == "binomial") ev / 4 else ev
}

ref_objective <- function(a0, b, x, y, lay, cl, sl, el, gw, vw, family = "gaussian") {
  ref_loss(drop(a0 + x %*% b), y, family) + ref_penalty(b, lay, cl, sl, el, gw, vw)
}

ref_shrink <- function(v, a) {
  nv <- sqrt(sum(v^2))
  if (nv > a) v * (1 - a / nv) else v * 0
}

# Proximal map of t * penalty. The penalty is a sum of norms on a tree of
# nested index sets (absolute values inside subgroups inside groups), so its
# proximal map is the composition of the single-norm maps from the leaves up.
ref_prox <- function(v, t, lay, cl, sl, el, gw, vw) {
  out <- v
  for (g in seq_along(lay$groups)) {
    idx <- setdiff(lay$groups[[g]], 1L)
    if (!length(idx)) next
    s <- v
    nh <- setdiff(idx, lay$heads[g])
    s[nh] <- sign(s[nh]) * pmax(abs(s[nh]) - t * el * vw[nh], 0)
    for (k in which(lay$sub_owner == g)) {
      kk <- lay$subs[[k]]
      s[kk] <- ref_shrink(s[kk], t * sl * gw[g])
    }
    out[idx] <- ref_shrink(s[idx], t * cl * gw[g])
  }
  out
}

ref_design <- function(x, intercept) if (intercept) cbind(1, x) else x

# Accelerated proximal gradient with adaptive restart, over (intercept, b) or b.
ref_fit <- function(x, y, lay, cl, sl, el, gw, vw, intercept = TRUE, start = NULL,
                    max_iter = 1e5, eps = 1e-14, family = "gaussian") {
  z <- ref_design(x, intercept)
  lip <- ref_lipschitz(z, family)
  prox <- function(v) {
    if (intercept) c(v[1L], ref_prox(v[-1L], 1 / lip, lay, cl, sl, el, gw, vw))
    else ref_prox(v, 1 / lip, lay, cl, sl, el, gw, vw)
  }
  th <- if (is.null(start)) numeric(ncol(z)) else start
  mom <- th
  tk <- 1
  for (it in seq_len(max_iter)) {
    grad <- crossprod(z, ref_loss_grad(drop(z %*% mom), y, family))
    new <- prox(mom - grad / lip)
    if (sum((new - th) * (mom - new)) > 0) {  # moving uphill: restart momentum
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
  if (intercept) list(a0 = th[1L], b = th[-1L]) else list(a0 = 0, b = th)
}

# Norm of the proximal-gradient map at (a0, b).
ref_residual <- function(a0, b, x, y, lay, cl, sl, el, gw, vw, intercept = TRUE,
                         family = "gaussian") {
  d <- ref_loss_grad(drop(a0 + x %*% b), y, family)
  lip <- ref_lipschitz(ref_design(x, intercept), family)
  gb <- drop(crossprod(x, d))
  res <- lip * (b - ref_prox(b - gb / lip, 1 / lip, lay, cl, sl, el, gw, vw))
  if (intercept) res <- c(sum(d), res)
  sqrt(sum(res^2))
}

# Checks every fit `idx` of a path against the reference: the proximal-gradient
# map of the returned fit is small, and its objective matches the reference
# minimum to a relative gap of `gap`.
expect_path_optimal <- function(fit, x, y, group, subgroup, idx = seq_along(fit$lambda),
                                gap = 1e-8, resid_tol = 1e-5) {
  lay <- ref_layout(group, subgroup)
  family <- fit$family
  gw <- fit$group_weight
  vw <- fit$var_weight
  start <- NULL
  for (l in idx) {
    cl <- fit$lambda[l]
    sl <- cl * fit$subgroup_factor[l]
    el <- cl * fit$element_factor[l]
    ref <- ref_fit(x, y, lay, cl, sl, el, gw, vw, intercept = fit$intercept, start = start,
                   family = family)
    start <- if (fit$intercept) c(ref$a0, ref$b) else ref$b
    f_ref <- ref_objective(ref$a0, ref$b, x, y, lay, cl, sl, el, gw, vw, family)
    f_fit <- ref_objective(fit$a0[l], fit$beta[, l], x, y, lay, cl, sl, el, gw, vw, family)
    expect_lt(ref_residual(ref$a0, ref$b, x, y, lay, cl, sl, el, gw, vw, fit$intercept,
                           family), 1e-9)
    expect_lt(abs(f_fit - f_ref) / max(1, abs(f_ref)), gap,
              label = sprintf("relative objective gap at fit %d", l))
    expect_lt(ref_residual(fit$a0[l], fit$beta[, l], x, y, lay, cl, sl, el, gw, vw,
                           fit$intercept, family), resid_tol,
              label = sprintf("proximal-gradient residual at fit %d", l))
  }
}

# A small problem with groups, heads, subgroups and columns in no subgroup.
# Column 1 is a group of its own; group 3 has signal in its subgroup only.
nested_problem <- function(seed = 1, n = 60) {
  set.seed(seed)
  group <- c(1, rep(2, 6), rep(3, 4), rep(4, 5), 5, 5)
  subgroup <- c(NA, NA, "a", "a", "b", "b", "b", NA, "c", "c", NA, NA, "d", "d", "e", NA,
                NA, NA)
  p <- length(group)
  x <- matrix(rnorm(n * p), n)
  x[, 8:11] <- x[, 8:11] + rnorm(n)  # a correlated group
  b <- numeric(p)
  b[c(1, 3, 4, 9, 10, 13)] <- c(2, 1, -1, 1.5, 1, 0.5)
  y <- drop(1 + x %*% b + rnorm(n))
  list(x = x, y = y, group = group, subgroup = subgroup)
}
