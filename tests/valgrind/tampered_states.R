# Run under valgrind by scripts/valgrind.sh: warm-start states whose layout
# or sparse design was tampered with in the ways that once crashed the group
# kernels or wrote past the design's arrays. Each must be refused before any
# compiled code reads it, and the compiled entries must refuse the same
# layouts and designs by themselves when handed them directly.
suppressPackageStartupMessages(library(korvane))
set.seed(2)
x <- matrix(rnorm(30 * 12), 30)
y <- drop(x[, c(1, 4, 7)] %*% c(1, -1, 0.5) + rnorm(30))
g <- rep(1:4, each = 3)
sub <- rep(c("a", "a", "b"), 4)
xs <- Matrix::Matrix(x * (abs(x) > 0.5), sparse = TRUE)

edit_model <- function(f) function(s) { s$model <- f(s$model); s }
edit_x <- function(f) function(s) { s$x <- f(s$x); s }
layout_damage <- list(
  edit_model(function(m) { m[c("gsub_first", "gsub_last")] <- m[c("gsub_last", "gsub_first")]; m }),
  edit_model(function(m) { m$gsub_last[1] <- 8L; m }),
  edit_model(function(m) { m$sub_last[1] <- m$sub_last[1] + 2L; m }),
  edit_model(function(m) { m$sub_first[2] <- m$sub_first[1]; m }),
  edit_model(function(m) { m$sub_last[8] <- 1000L; m }),
  edit_model(function(m) { m$group_last[4] <- 1000L; m }),
  edit_model(function(m) { m$curvature[2] <- 0; m }),
  edit_model(function(m) { m$y <- rev(m$y); m }),
  function(s) { s$tol <- NaN; s },
  function(s) { s$maxit <- 0L; s }
)
sparse_damage <- list(
  edit_x(function(v) { v@i[3] <- 5000000L; v }),
  edit_x(function(v) { v@i[3] <- nrow(v); v }),
  edit_x(function(v) { v@i[3] <- -1L; v }),
  edit_x(function(v) { v@i[2:3] <- v@i[3:2]; v }),
  edit_x(function(v) { v@p[3] <- 100000L; v }),
  edit_x(function(v) { v@x <- v@x[-1]; v })
)

refused <- function(st, damage) {
  vapply(damage, function(f) {
    r <- tryCatch(korvane_step(f(st), 0.3 * st$lambda_max), error = function(e) conditionMessage(e))
    is.character(r) && startsWith(r, "'state' is damaged")
  }, NA)
}
for (xx in list(x, xs)) {
  st <- korvane_step(korvane_state(xx, y, group = g, subgroup = sub, alpha = 0.5), 0.5)
  stopifnot(all(refused(st, layout_damage)))
}
stopifnot(all(refused(st, sparse_damage)))

# The compiled entries themselves, past the R checks.
m <- st$model
path <- function(xx, mm) {
  tryCatch(korvane:::engine_path(xx, mm, 0.1, lambda_before = 0.2, tol = 1e-8, maxit = 100L,
                                 max_nonzero = mm$n_solver_groups,
                                 capacity = mm$n_solver_groups),
           error = function(e) conditionMessage(e))
}
for (f in sparse_damage) stopifnot(startsWith(path(f(st)$x, m), "korvane:"))
wide <- m
wide$sub_last[1] <- wide$sub_last[1] + 2L
stopifnot(startsWith(path(st$x, wide), "korvane: bad group layout"))

# States of the multinomial and mgaussian families, stepped on dense and
# compressed designs, and tampered in the ways that would have the stacked
# kernels read past their arrays.
cls <- factor(sample(c("a", "b", "c"), 30, TRUE))
Y <- cbind(y, x[, 2] + rnorm(30))
off <- matrix(rnorm(30 * 3, sd = 0.2), 30)
multi_damage <- list(
  function(s) { s$model$n_solver_vars <- s$model$n_solver_vars + 3; s },
  function(s) { s$model$classes <- 5L; s },
  function(s) { s$model$group_last[2] <- 1000L; s },
  function(s) { s$model$var_weight <- s$model$var_weight[1:6]; s },
  function(s) { s$model$y <- s$model$y[1:30]; s },
  function(s) { s$model$weights <- rep(1, 30); s },
  function(s) { s$model$element_block <- 4L; s },
  function(s) { s$beta <- s$beta[, 1]; s },
  function(s) { s$a0 <- s$a0[1]; s },
  function(s) { class(s) <- "korvane_state"; s }
)
for (xx in list(x, xs)) {
  st <- korvane_state(xx, cls, family = "multinomial", type.multinomial = "grouped",
                      group = g, alpha = 0.5, offset = off)
  st <- korvane_step(korvane_step(st, 0.5 * st$lambda_max), 0.2 * st$lambda_max)
  stopifnot(all(refused(st, multi_damage)))
  mg <- korvane_step(korvane_state(xx, Y, family = "mgaussian", weights = runif(30)), 0.1)
  stopifnot(all(refused(mg, multi_damage)))
  pr <- predict(st, type = "response")
  stopifnot(all(abs(apply(pr, c(1, 3), sum) - 1) < 1e-12))
}
stopifnot(all(refused(st, sparse_damage)), all(refused(mg, sparse_damage)))
cat("valgrind script: every tampered state and malformed input refused\n")
