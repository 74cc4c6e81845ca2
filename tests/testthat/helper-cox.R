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
