# Run under valgrind by scripts/valgrind.sh: a formula fit whose factor of
# many levels is built in compressed-column form, and a compressed-column
# group too large for its Gram matrix (its curvature bounded in O(n) memory).
suppressPackageStartupMessages(library(korvane))
set.seed(2)
n <- 1600
d <- data.frame(f = factor(c(sample.int(n - 100), sample.int(n - 100, 100))), x = rnorm(n))
d$y <- d$x + rnorm(n)
fit <- korvane(y ~ f + x, data = d, sparse = TRUE, nlambda = 5)
p <- predict(fit, d[1:5, ])
cat("formula fit:", length(fit$lambda), "penalty values,", nlevels(d$f), "levels\n")
