# Run under valgrind by scripts/valgrind.sh: fits on dense and sparse designs
# of both families, warm-start steps, and warm-start states whose fields were
# damaged (each must be refused before any compiled code reads it). Any
# invalid read or write, or a leak, fails the run.
suppressPackageStartupMessages(library(korvane))
set.seed(1)
x <- matrix(rnorm(60 * 12), 60)
y <- drop(x[, 1:3] %*% c(1, -1, 2) + rnorm(60))
g <- rep(1:4, each = 3)
sub <- rep(c("a", "a", NA), 4)
xs <- Matrix::Matrix(x * (abs(x) > 0.7), sparse = TRUE)
for (xx in list(x, xs)) {
  f <- korvane(xx, y, group = g, subgroup = sub, alpha = 0.5, nlambda = 8)
  b <- korvane(xx, y > 0, family = "binomial", group = g, nlambda = 8)
  st <- korvane_state(xx, y, group = g, subgroup = sub)
  for (lam in f$lambda[2:4]) st <- korvane_step(st, lam)
}
damage <- list(
  function(s) { s$beta <- s$beta[-1]; s },
  function(s) { s$a0 <- numeric(0); s },
  function(s) { s$model$map <- s$model$map[-1]; s },
  function(s) { s$model$map[1] <- 1000L; s },
  function(s) { s$model$y <- s$model$y[-1]; s },
  function(s) { s$model$group_last[1] <- 1000L; s },
  function(s) { s$model$sub_first <- c(s$model$sub_first, 1L); s },
  function(s) { s$x <- s$x[-1, ]; s }
)
refused <- 0L
for (f in damage) {
  r <- tryCatch(korvane_step(f(st), 0.1), error = function(e) "refused")
  if (identical(r, "refused")) refused <- refused + 1L
}
stopifnot(refused == length(damage))
cat("valgrind script: fits done, every damaged state refused\n")
