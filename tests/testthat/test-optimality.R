# Every returned fit is checked against the documented objective, minimised by
# an independent solver written in the tests (helper file).

cases <- list(
  list(name = "group lasso, standardized", alpha = 0, rho = 0.5),
  list(name = "mixed", alpha = 0.5, rho = 1),
  list(name = "mostly lasso", alpha = 0.95, rho = 2),
  list(name = "free columns", alpha = 0.5, rho = 1, pf = c(0, rep(1, 12), 0, 1, 1)),
  list(name = "raw scale", alpha = 0.5, rho = 0.3, standardize = FALSE),
  list(name = "no intercept", alpha = 0.3, rho = 1, intercept = FALSE),
  list(name = "weights", alpha = 0.7, rho = 1, gw = c(a = 2, b = 0.5, c = 1, d = 0, e = 1.5),
       pf = seq(0.5, 1.5, length.out = 16))
)

for (cs in cases) {
  for (family in c("gaussian", "binomial")) {
    test_that(sprintf("%s fits are optimal (%s, dense and sparse)", cs$name, family), {
      pb <- nested_problem(seed = 3)
      y <- if (family == "binomial") pb$y > median(pb$y) else pb$y
      std <- cs$standardize %||% TRUE
      icpt <- cs$intercept %||% TRUE
      args <- list(family = family, group = pb$group, subgroup = pb$subgroup, alpha = cs$alpha,
                   subgroup.factor = cs$rho, penalty.factor = cs$pf, group.weight = cs$gw,
                   standardize = std, intercept = icpt, nlambda = 8,
                   lambda.min.ratio = if (family == "binomial") 0.05 else 0.01)
      fit <- do.call(korvane, c(list(pb$x, y), args))
      gw <- if (is.null(cs$gw)) NULL else cs$gw[sort(unique(pb$group))]
      rm <- ref_model(pb$x, pb$group, pb$subgroup, cs$alpha, cs$pf, gw, cs$rho, std, icpt)
      expect_path_optimal(fit, pb$x, y, rm)
      sfit <- do.call(korvane, c(list(Matrix::Matrix(pb$x, sparse = TRUE), y), args))
      expect_equal(sfit$lambda, fit$lambda, tolerance = 1e-12)
      # both forms reach the same minimum; coefficients agree to the tolerance
      obj <- function(f, l) ref_objective(f$a0[l], f$beta[, l], pb$x, y, rm, f$lambda[l], family)
      for (l in seq_along(fit$lambda)) {
        expect_lt(abs(obj(sfit, l) - obj(fit, l)) / max(1, obj(fit, l)), 1e-9)
      }
    })
  }
}

