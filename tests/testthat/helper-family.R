# References for the families, weights and offsets, written from the
# documented objective alone: at penalty value lambda,
#   sum_i w_i d_i(y_i, mu_i) / (2 sum_i w_i) + lambda * penalty(b * s),
# d_i the family's unit deviance, mu_i = linkinv(offset_i + a0 + x_i b), and
# s the weighted population standard deviations of the columns (about their
# weighted means with an intercept, root weighted mean squares without), or 1
# with standardize = FALSE.

fam_object <- function(family) {
  if (is.character(family)) {
    switch(family, gaussian = gaussian(), binomial = binomial(), poisson = poisson())
  } else family
}

weighted_scales <- function(x, w, standardize, intercept) {
  x <- as.matrix(x)
  if (!standardize) return(rep(1, ncol(x)))
  w <- w / sum(w)
  mu <- if (intercept) colSums(w * x) else rep(0, ncol(x))
  sqrt(colSums(w * sweep(x, 2, mu)^2))
}

# Mean loss (half the weighted mean deviance) at linear predictors eta, one
# column per fit; y on the family's scale (0/1 for binomial).
family_loss <- function(eta, y, w, family) {
  fam <- fam_object(family)
  eta <- as.matrix(eta)
  apply(eta, 2L, function(e) {
    if (identical(family, "binomial")) {
      m <- ifelse(y > 0, e, -e)
      return(sum(w * ifelse(m > 0, log1p(exp(-m)), -m + log1p(exp(m)))) / sum(w))
    }
    sum(fam$dev.resids(y, fam$linkinv(e), w)) / (2 * sum(w))
  })
}

family_objective <- function(a0, b, x, y, w, offset, family, rm, lambda) {
  b <- as.matrix(b)
  eta <- sweep(as.matrix(x %*% b), 2, a0, "+") + offset
  pen <- apply(b, 2L, function(bb) ref_penalty(bb * rm$s, rm))
  family_loss(eta, y, w, family) + lambda * pen
}

# Accelerated proximal gradient with backtracking (the losses of the families
# have no global Lipschitz constant) and adaptive restart, on the
# standardized and centred problem; returns the minimiser on the original
# scale. `rm` from ref_model with rm$s the weighted scales. `from`: NULL, or
# list(a0, b) on the original scale to start from (a fit to be checked: the
# solver descends from it if it is not a minimiser).
family_ref_fit <- function(x, y, w, offset, family, rm, lambda, from = NULL,
                           max_iter = 20000, eps = 1e-11) {
  fam <- fam_object(family)
  x <- as.matrix(x)
  wn <- w / sum(w)
  keep <- rm$s > 0
  z <- sweep(x[, keep, drop = FALSE], 2, rm$s[keep], "/")
  mu <- if (rm$intercept) colSums(wn * z) else rep(0, ncol(z))
  z <- sweep(z, 2, mu)
  zz <- if (rm$intercept) cbind(1, z) else z
  sub <- rm
  sub$v <- rm$v[keep]
  remap <- cumsum(keep)
  sub$groups <- lapply(rm$groups, function(i) remap[i[keep[i]]])
  sub$subs <- lapply(rm$subs, function(i) remap[i[keep[i]]])
  f <- function(th) family_loss(offset + drop(zz %*% th), y, w, family)
  grad <- function(th) {
    eta <- offset + drop(zz %*% th)
    m <- fam$linkinv(eta)
    d <- -wn * (y - m) * fam$mu.eta(eta) / fam$variance(m)
    drop(crossprod(zz, d))
  }
  pen <- function(th) ref_penalty(if (rm$intercept) th[-1L] else th, sub)
  prox <- function(u, t) {
    if (rm$intercept) c(u[1L], ref_prox(u[-1L], t * lambda, sub)) else ref_prox(u, t * lambda, sub)
  }
  th <- numeric(ncol(zz))
  if (!is.null(from)) {
    cc <- from$b[keep] * rm$s[keep]
    th <- if (rm$intercept) c(from$a0 + sum(mu * cc), cc) else cc
  } else if (rm$intercept) {
    th[1L] <- fam$linkfun(sum(wn * y)) - sum(wn * offset)
  }
  th <- apg_backtracking(th, f, grad, pen, prox, lambda, max_iter, eps, stall = TRUE)
  cc <- if (rm$intercept) th[-1L] else th
  b <- numeric(ncol(x))
  b[keep] <- cc / rm$s[keep]
  a0 <- if (rm$intercept) th[1L] - sum(mu * cc) else 0
  list(a0 = a0, b = b, theta = th)
}

# Accelerated proximal gradient with backtracking and adaptive restart, from
# th: minimises f(th) + lambda * pen(th), with grad the gradient of f and
# prox(u, t) the proximal map of t * lambda * pen. Stops when a step moves no
# coordinate by eps, when a plain step after a restart gains nothing, or (with
# stall) when 100 steps make no relative progress beyond rounding.
apg_backtracking <- function(th, f, grad, pen, prox, lambda, max_iter, eps, stall = FALSE) {
  mom <- th
  tk <- 1
  L <- 1
  fth <- f(th) + lambda * pen(th)
  checkpoint <- NULL
  for (it in seq_len(max_iter)) {
    gm <- grad(mom)
    fm <- f(mom)
    repeat {
      new <- prox(mom - gm / L, 1 / L)
      d <- new - mom
      fn <- f(new)
      if (is.finite(fn) && fn <= fm + sum(gm * d) + L / 2 * sum(d^2) + 1e-15 * abs(fm)) break
      L <- L * 2
    }
    fnew <- fn + lambda * pen(new)
    if (fnew > fth) {  # restart: the momentum overshot
      if (tk == 1) break  # a plain proximal-gradient step gains nothing: converged
      tk <- 1
      mom <- th
      next
    }
    tn <- (1 + sqrt(1 + 4 * tk^2)) / 2
    mom <- new + ((tk - 1) / tn) * (new - th)
    step <- max(abs(new - th))
    th <- new
    fth <- fnew
    tk <- tn
    L <- L / 1.2
    if (step < eps) break
    # stalled: no relative progress beyond rounding over the last 100 steps
    if (stall && it %% 100 == 0) {
      if (!is.null(checkpoint) && checkpoint - fth <= 1e-15 * abs(fth)) break
      checkpoint <- fth
    }
  }
  th
}
