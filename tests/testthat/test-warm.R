# Warm-start fits one penalty value at a time speak the model of korvane():
# walking a sequence step by step gives the path's fits, subgroups, alpha,
# standardization and both families included; a damaged state is refused.

warm_problem <- function(seed = 5, n = 80) {
  set.seed(seed)
  group <- c(1, 2, 2, 3, 3, 3, 4, 4, 5, 5, 5, 5)
  subgroup <- c(NA, "a", "a", "b", "b", NA, NA, NA, "c", "c", "d", "d")
  x <- matrix(rnorm(n * length(group)), n) %*% diag(seq(0.5, 3, length.out = 12))
  y <- drop(0.5 + x[, 3] - x[, 5] + 0.7 * x[, 9] + rnorm(n))
  list(x = x, y = y, group = group, subgroup = subgroup)
}

warm_cases <- expand.grid(family = c("gaussian", "binomial"), sparse = c(FALSE, TRUE),
                          intercept = c(TRUE, FALSE), stringsAsFactors = FALSE)

for (k in seq_len(nrow(warm_cases))) {
  cs <- warm_cases[k, ]
  test_that(sprintf("walking a sequence gives the path's fits (%s, %s, intercept = %s)",
                    cs$family, if (cs$sparse) "sparse" else "dense", cs$intercept), {
    pr <- warm_problem()
    y <- if (cs$family == "binomial") pr$y > 0.5 else pr$y
    x <- if (cs$sparse) Matrix::Matrix(pr$x * (abs(pr$x) > 0.3), sparse = TRUE) else pr$x
    args <- list(x, y, family = cs$family, group = pr$group, subgroup = pr$subgroup,
                 alpha = 0.6, intercept = cs$intercept, penalty.factor = c(0, rep(1, 11)))
    path <- do.call(korvane, c(args, list(nlambda = 8, lambda.min.ratio = 0.05)))
    st <- do.call(korvane_state, args)
    for (l in seq_along(path$lambda)) {
      st <- korvane_step(st, path$lambda[l])
      expect_equal(st$lambda, path$lambda[l])
      # both stop within the solver's tolerance of the same minimum: the
      # logistic steps, with a quarter of the curvature, stop a little sooner
      tol <- if (cs$family == "binomial") 2e-5 else 1e-6
      expect_equal(unname(coef(st)[, 1]), unname(c(path$a0[l], path$beta[, l])), tolerance = tol)
      expect_equal(st$deviance, path$deviance[l], tolerance = tol)
    }
    expect_equal(predict(st, x[1:4, ]), predict(path, x[1:4, ], s = min(path$lambda))[, 1],
                 tolerance = 1e-6, ignore_attr = TRUE)
  })
}

test_that("a state whose fields were damaged is refused before the compiled code runs", {
  pr <- warm_problem()
  st <- korvane_step(korvane_state(pr$x, pr$y, group = pr$group), 0.3)
  damage <- list(
    function(s) { s$beta <- s$beta[-1]; s },
    function(s) { s$beta <- c(s$beta, 1); s },
    function(s) { s$a0 <- numeric(0); s },
    function(s) { s$beta[2] <- NaN; s },
    function(s) { s$model$map <- s$model$map[-1]; s },
    function(s) { s$model$map[1] <- 99L; s },
    function(s) { s$model$y <- s$model$y[-1]; s },
    function(s) { s$model$group_last[1] <- 100L; s },
    function(s) { s$model$curvature <- 1; s },
    function(s) { s$x <- s$x[-1, ]; s },
    function(s) { s$steps <- -1L; s },
    function(s) { class(s$model) <- "list"; s }
  )
  for (f in damage) expect_error(korvane_step(f(st), 0.2), "'state'", fixed = TRUE)
  expect_error(korvane_step(list(), 0.2), "'state'", fixed = TRUE)
  expect_error(korvane_step(st, -1), "'lambda'", fixed = TRUE)
  expect_error(korvane_step(st, c(1, 2)), "'lambda'", fixed = TRUE)
})

test_that("a step from coefficients far from the data ends where a step from the state does", {
  pr <- warm_problem()
  for (family in c("gaussian", "binomial")) {
    y <- if (family == "binomial") pr$y > 0.5 else pr$y
    st <- korvane_state(pr$x, y, family = family, group = pr$group, alpha = 0.6)
    lam <- 0.3 * st$lambda_max
    ref <- korvane_step(st, lam)
    starts <- list(a0 = 1e3, a0 = 1e15, a0 = -1e15, a0 = 1e300,
                   beta = 1e3, beta = 1e15, beta = -1e300)
    for (k in seq_along(starts)) {
      far <- st
      if (names(starts)[k] == "a0") far$a0 <- starts[[k]] else far$beta[5] <- starts[[k]]
      got <- korvane_step(far, lam)
      what <- paste(family, names(starts)[k], starts[[k]])
      expect_equal(got$deviance, ref$deviance, tolerance = 1e-7, label = what)
      expect_equal(coef(got), coef(ref), tolerance = 1e-6, label = what)
    }
  }
  # without an intercept the state's 'a0' is the model's: it must be 0
  st <- korvane_state(pr$x, pr$y, group = pr$group, intercept = FALSE)
  st$a0 <- 2
  expect_error(korvane_step(st, 0.1), "'a0' must be 0", fixed = TRUE)
})
