# Run under valgrind by scripts/valgrind.sh: multinomial and mgaussian paths
# on the stacked design, dense and compressed-column, with element runs
# (grouped, alpha < 1, subgroups), weights, an offset and a fold left out.
suppressPackageStartupMessages({
  library(korvane)
  library(Matrix)
})
set.seed(4)
n <- 80
p <- 9
x <- matrix(rnorm(n * p), n)
cls <- factor(sample(c("a", "b", "c"), n, TRUE))
group <- rep(1:3, each = 3)
subgroup <- c(NA, 1, 1, NA, 2, 2, NA, NA, NA)
for (xx in list(x, Matrix(x * (abs(x) > 0.8), sparse = TRUE))) {
  f1 <- korvane(xx, cls, family = "multinomial", nlambda = 6, weights = runif(n))
  f2 <- korvane(xx, cls, family = "multinomial", type.multinomial = "grouped", group = group,
                subgroup = subgroup, alpha = 0.5, nlambda = 6,
                offset = matrix(rnorm(n * 3, sd = 0.1), n))
  f3 <- korvane(xx, cbind(x[, 1], x[, 2]) + rnorm(2 * n), family = "mgaussian", group = group,
                alpha = 0.3, nlambda = 6, penalty.factor = c(0, rep(1, p - 1)))
}
cv <- cv_korvane(x, cls, family = "multinomial", nfolds = 3, nlambda = 5, stratify = TRUE)
cat("multi fits:", length(f1$lambda), length(f2$lambda), length(f3$lambda),
    "cv:", length(cv$cvm), "\n")
