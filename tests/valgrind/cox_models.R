# Run under valgrind by scripts/valgrind.sh: Cox paths whose Newton models
# take the whole Hessian (tied times: its rank-one terms in event-time space,
# single columns and kept Gram blocks) and the diagonal alone (distinct times,
# Efron ties), dense and compressed-column, with entry times, strata, weights
# and groups.
suppressPackageStartupMessages({
  library(korvane)
  library(Matrix)
  library(survival)
})
set.seed(6)
n <- 70
p <- 8
x <- matrix(rnorm(n * p), n)
ticks <- round(rexp(n, exp(x[, 1] - x[, 2])) * 10) + 1
status <- rbinom(n, 1, 0.7)
start <- pmax(0, ticks - round(runif(n, 0.5, 10))) / 10
strata <- rep(c("a", "b"), length.out = n)
group <- rep(1:4, each = 2)
for (xx in list(x, Matrix(x * (abs(x) > 0.6), sparse = TRUE))) {
  tied <- Surv(ticks / 10, status)
  f1 <- korvane(xx, tied, family = "cox", nlambda = 8, weights = runif(n, 0.5, 2))
  f2 <- korvane(xx, Surv(start, ticks / 10, status), family = "cox", group = group, alpha = 0.5,
                strata = strata, nlambda = 8)
  f3 <- korvane(xx, Surv(ticks / 10 + runif(n, 0, 0.05), status), family = "cox", nlambda = 8)
  f4 <- korvane(xx, tied, family = "cox", ties = "efron", group = group, nlambda = 8)
  stopifnot(all(is.finite(f1$deviance)), all(is.finite(f2$deviance)),
            all(is.finite(f3$deviance)), all(is.finite(f4$deviance)))
}
cat("done\n")
