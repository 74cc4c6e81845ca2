# A Cox model's loss written out from its definition, for data `d` with
# times `time`, 0/1 `status`, weights `w` and `strata` (right-censored).

# Minus the weighted log partial likelihood over sum(w), Breslow ties, pair by
# pair within each stratum (right-censored times).
breslow_loss <- function(eta, d) {
  ll <- 0
  for (s in unique(d$strata)) {
    ii <- which(d$strata == s)
    ev <- ii[d$status[ii] == 1]
    for (t in unique(d$time[ev])) {
      dead <- ev[d$time[ev] == t]
      risk <- ii[d$time[ii] >= t]
      ll <- ll + sum(d$w[dead] * eta[dead]) -
        sum(d$w[dead]) * log(sum(d$w[risk] * exp(eta[risk])))
    }
  }
  -ll / sum(d$w)
}

# Its gradient in eta, risk set by risk set.
breslow_grad <- function(eta, d) {
  g <- -d$w * d$status
  for (s in unique(d$strata)) {
    ii <- which(d$strata == s)
    ev <- ii[d$status[ii] == 1]
    for (t in unique(d$time[ev])) {
      dead <- ev[d$time[ev] == t]
      risk <- ii[d$time[ii] >= t]
      a <- d$w[risk] * exp(eta[risk])
      g[risk] <- g[risk] + sum(d$w[dead]) * a / sum(a)
    }
  }
  g / sum(d$w)
}

# Largest violation of the subgradient conditions of a Cox fit of `group`
# columns with mixing `alpha` (Breslow ties, right-censored), over lambda:
# with c = s b and G = X' grad / s, a nonzero group needs
# G_g + lambda (alpha u_g + (1 - alpha) sqrt(|g|) c_g / ||c_g||) = 0 with u_j
# = sign(c_j) where c_j != 0 and |u_j| <= 1 otherwise (the least such
# violation is the soft threshold of G at lambda alpha); a zero group needs
# ||S(G_g, lambda alpha)|| <= lambda (1 - alpha) sqrt(|g|).
cox_go_violations <- function(fit, d, group, alpha, standardize) {
  w <- d$w / sum(d$w)
  s <- if (standardize) sqrt(colSums(w * sweep(d$x, 2, colSums(w * d$x))^2)) else rep(1, ncol(d$x))
  soft <- function(z, t) sign(z) * pmax(abs(z) - t, 0)
  vapply(seq_along(fit$lambda), function(l) {
    b <- fit$beta[, l]
    lam <- fit$lambda[l]
    G <- drop(crossprod(d$x, breslow_grad(drop(d$x %*% b), d))) / s
    cc <- b * s
    v <- 0
    for (g in unique(group)) {
      j <- which(group == g)
      root <- sqrt(length(j))
      nb <- sqrt(sum(cc[j]^2))
      if (nb > 0) {
        r <- G[j] + lam * (1 - alpha) * root * cc[j] / nb
        on <- cc[j] != 0
        r[on] <- r[on] + lam * alpha * sign(cc[j][on])
        r[!on] <- soft(r[!on], lam * alpha)
        v <- max(v, abs(r))
      } else {
        v <- max(v, sqrt(sum(soft(G[j], lam * alpha)^2)) - lam * (1 - alpha) * root)
      }
    }
    v / lam
  }, 1)
}
