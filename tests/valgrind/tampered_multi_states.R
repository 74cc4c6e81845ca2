# Run under valgrind by scripts/valgrind.sh: warm-start states of the
# multinomial and mgaussian families, stepped on dense and compressed
# designs, and tampered in the ways that would have the stacked kernels read
# past their arrays. Each tampered state must be refused before any compiled
# code reads it.
suppressPackageStartupMessages(library(korvane))
set.seed(5)
n <- 40
x <- matrix(rnorm(n * 6), n)
xs <- Matrix::Matrix(x * (abs(x) > 0.5), sparse = TRUE)
cls <- factor(sample(c("a", "b", "c"), n, TRUE))
Y <- cbind(x[, 1] + rnorm(n), x[, 2] - x[, 3] + rnorm(n))
off <- matrix(rnorm(n * 3, sd = 0.2), n)

damage <- list(
  function(s) { s$model$n_solver_vars <- s$model$n_solver_vars + 3; s },
  function(s) { s$model$classes <- 5L; s },
  function(s) { s$model$group_last[2] <- 1000L; s },
  function(s) { s$model$var_weight <- s$model$var_weight[1:6]; s },
  function(s) { s$model$y <- s$model$y[1:n]; s },
  function(s) { s$model$weights <- rep(1, n); s },
  function(s) { s$model$element_block <- 4L; s },
  function(s) { s$beta <- s$beta[, 1]; s },
  function(s) { s$a0 <- s$a0[1]; s }
)
sparse_damage <- list(
  function(s) { s$x@i[3] <- 5000000L; s },
  function(s) { s$x@p[3] <- 100000L; s }
)
refused <- function(st, cases) {
  vapply(cases, function(f) {
    r <- tryCatch(korvane_step(f(st), 0.3 * st$lambda_max), error = function(e) conditionMessage(e))
    is.character(r) && startsWith(r, "'state' is damaged")
  }, NA)
}
for (xx in list(x, xs)) {
  st <- korvane_state(xx, cls, family = "multinomial", type.multinomial = "grouped",
                      group = rep(1:2, each = 3), alpha = 0.5, offset = off)
  st <- korvane_step(korvane_step(st, 0.5 * st$lambda_max), 0.2 * st$lambda_max)
  stopifnot(all(refused(st, damage)))
  mg <- korvane_step(korvane_state(xx, Y, family = "mgaussian", weights = runif(n)), 0.1)
  stopifnot(all(refused(mg, damage)))
  p <- predict(st, type = "response")
  stopifnot(all(abs(apply(p, c(1, 3), sum) - 1) < 1e-12))
}
stopifnot(all(refused(st, sparse_damage)), all(refused(mg, sparse_damage)))
cat("valgrind script: multi-column states stepped, every tampered one refused\n")
