# Families, observation weights and offsets: agreement with glmnet on the
# lasso, optimality of group and nested fits against an independent solver,
# agreement with glm() at a vanishing penalty, and what weights and offsets
# mean.

family_problem <- function(seed, n, p, family) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n) %*% chol(0.3^abs(outer(1:p, 1:p, "-")))
  x <- sweep(x, 2, exp(seq(-0.5, 0.5, length.out = p)), "*") + rep(rnorm(p), each = n)
  beta <- c(0.5, -0.4, 0.3, 0, 0.25, rep(0, p - 5))
  offset <- rnorm(n, sd = 0.3)
  eta <- drop(scale(x, scale = FALSE) %*% beta) + offset
  w <- runif(n, 0.2, 2)
  w[sample(n, 3)] <- 0
  fam <- if (is.character(family)) family else paste(family$family, family$link)
  y <- switch(fam,
    gaussian = 1 + eta + rnorm(n),
    binomial = rbinom(n, 1, plogis(eta)),
    poisson = rpois(n, exp(0.5 + eta)),
    `quasipoisson log` = 1.5 * rpois(n, exp(0.5 + eta)),
    `Gamma log` = rgamma(n, shape = 3, rate = 3 / exp(0.5 + eta)))
  list(x = x, y = y, w = w, offset = offset)
}

glmnet_family_cases <- expand.grid(
  family = c("gaussian", "binomial", "poisson", "quasipoisson", "Gamma"),
  standardize = c(TRUE, FALSE), sparse = c(FALSE, TRUE), stringsAsFactors = FALSE)

as_family <- function(name) {
  switch(name, quasipoisson = quasipoisson(), Gamma = Gamma(link = "log"), name)
}

for (k in seq_len(nrow(glmnet_family_cases))) {
  cs <- glmnet_family_cases[k, ]
  test_that(sprintf("weighted lasso with an offset agrees with glmnet (%s, standardize = %s, %s)",
                    cs$family, cs$standardize, if (cs$sparse) "sparse" else "dense"), {
    skip_if_not_installed("glmnet")
    family <- as_family(cs$family)
    pb <- family_problem(100 + k, 90, 12, family)
    x <- if (cs$sparse) {
      Matrix::Matrix(pb$x * (abs(pb$x) > 0.4), sparse = TRUE)
    } else pb$x
    fit <- korvane(x, pb$y, family = family, alpha = 1, standardize = cs$standardize,
                   weights = pb$w, offset = pb$offset, nlambda = 15, lambda.min.ratio = 0.02)
    g <- glmnet::glmnet(x, pb$y, family = family, lambda = fit$lambda, weights = pb$w,
                        offset = pb$offset, standardize = cs$standardize, thresh = 1e-15,
                        maxit = 1e7)
    xd <- as.matrix(x)
    rm <- ref_model(xd, alpha = 1)
    rm$s <- weighted_scales(xd, pb$w, cs$standardize, TRUE)
    ours <- family_objective(fit$a0, fit$beta, xd, pb$y, pb$w, pb$offset, family, rm, fit$lambda)
    theirs <- family_objective(g$a0, g$beta, xd, pb$y, pb$w, pb$offset, family, rm, fit$lambda)
    expect_lte(max((ours - theirs) / abs(theirs)), 1e-8)
    # both start where the null model stops being optimal
    if (!is.list(family) || cs$family == "quasipoisson") {
      g0 <- glmnet::glmnet(x, pb$y, family = family, weights = pb$w, offset = pb$offset,
                           standardize = cs$standardize, nlambda = 3)
      expect_equal(fit$lambda[1L], g0$lambda[1L], tolerance = 1e-6)
    }
    # the fraction of deviance explained, from the fits' own deviances
    eta <- sweep(as.matrix(x %*% fit$beta), 2, fit$a0, "+") + pb$offset
    fobj <- fam_object(family)
    yy <- pb$y
    dev <- apply(eta, 2L, function(e) sum(fobj$dev.resids(yy, fobj$linkinv(e), pb$w)))
    expect_equal(unname(fit$dev.ratio), unname(1 - dev / dev[1L]), tolerance = 1e-9)
    if (!is.list(family)) expect_lt(max(abs(fit$dev.ratio - g$dev.ratio)), 1e-5)
    expect_true(fit$offset)
  })
}

# Groups, subgroups and unpenalized columns with weights and an offset: the
# fits minimise the documented objective.
optimality_cases <- list(
  list(family = "poisson", alpha = 0, sparse = FALSE),
  list(family = "poisson", alpha = 0.6, sparse = TRUE),
  list(family = Gamma(link = "log"), alpha = 0, sparse = TRUE),
  list(family = Gamma(link = "log"), alpha = 0.6, sparse = FALSE))

for (cs in optimality_cases) {
  fname <- if (is.character(cs$family)) cs$family else "Gamma(log)"
  test_that(sprintf("%s fits with groups, weights and an offset are optimal (alpha = %g, %s)",
                    fname, cs$alpha, if (cs$sparse) "sparse" else "dense"), {
    pb <- family_problem(7, 70, 10, cs$family)
    group <- c(1, 1, 1, 2, 2, 2, 2, 3, 3, 3)
    subgroup <- c(NA, "a", "a", "b", "b", "c", "c", NA, NA, NA)
    pf <- c(1, 1, 1, 1, 1, 1, 1, 0, 1, 1)
    x <- if (cs$sparse) Matrix::Matrix(pb$x * (abs(pb$x) > 0.3), sparse = TRUE) else pb$x
    xd <- as.matrix(x)
    fit <- korvane(x, pb$y, family = cs$family, group = group, subgroup = subgroup,
                   alpha = cs$alpha, penalty.factor = pf, weights = pb$w, offset = pb$offset,
                   nlambda = 8, lambda.min.ratio = 0.05)
    rm <- ref_model(xd, group = group, subgroup = subgroup, alpha = cs$alpha,
                    penalty.factor = pf)
    rm$s <- weighted_scales(xd, pb$w, TRUE, TRUE)
    for (l in c(3L, length(fit$lambda))) {
      lam <- fit$lambda[l]
      # the reference descends from the fit when the fit is not a minimiser
      ref <- family_ref_fit(xd, pb$y, pb$w, pb$offset, cs$family, rm, lam,
                            from = list(a0 = fit$a0[l], b = fit$beta[, l]))
      f_ref <- family_objective(ref$a0, ref$b, xd, pb$y, pb$w, pb$offset, cs$family, rm, lam)
      f_fit <- family_objective(fit$a0[l], fit$beta[, l], xd, pb$y, pb$w, pb$offset,
                                cs$family, rm, lam)
      expect_lte((f_fit - f_ref) / abs(f_ref), 1e-8, label = sprintf("gap at fit %d", l))
    }
  })
}

test_that("at a vanishing penalty, weighted poisson and Gamma fits with an offset are glm()'s", {
  for (family in list(poisson(), Gamma(link = "log"))) {
    pb <- family_problem(21, 120, 5, if (family$family == "poisson") "poisson" else family)
    fam_arg <- if (family$family == "poisson") "poisson" else family
    # every column but one unpenalized; the last penalty value is negligible
    fit <- korvane(pb$x, pb$y, family = fam_arg, alpha = 1, penalty.factor = c(0, 0, 0, 0, 1),
                   weights = pb$w, offset = pb$offset, lambda = 10^-(1:12))
    ref <- suppressWarnings(glm(pb$y ~ pb$x, family = family, weights = pb$w,
                                offset = pb$offset, control = glm.control(epsilon = 1e-14,
                                                                          maxit = 100)))
    last <- length(fit$lambda)
    expect_equal(unname(coef(fit)[, last]), unname(coef(ref)), tolerance = 1e-6)
    # the deviance with the weights as given, as glm() reports it
    expect_equal(deviance(fit)[last], deviance(ref), tolerance = 1e-6)
  }
})

test_that("weights mean replicated and dropped observations", {
  pb <- family_problem(31, 60, 6, "poisson")
  w <- rep(c(1, 2, 0), 20)
  fit <- korvane(pb$x, pb$y, family = "poisson", weights = w, offset = pb$offset, nlambda = 10)
  rows <- rep(seq_len(60), w)
  rep_fit <- korvane(pb$x[rows, ], pb$y[rows], family = "poisson", offset = pb$offset[rows],
                     lambda = fit$lambda)
  expect_equal(rep_fit$beta, fit$beta, tolerance = 1e-5)
  expect_equal(rep_fit$a0, fit$a0, tolerance = 1e-5)
  expect_equal(rep_fit$dev.ratio, fit$dev.ratio, tolerance = 1e-8)
  # weights that are all equal are no weights at all
  same <- korvane(pb$x, pb$y, family = "poisson", weights = rep(3, 60), nlambda = 10)
  plain <- korvane(pb$x, pb$y, family = "poisson", nlambda = 10)
  expect_identical(same$beta, plain$beta)
  # least squares: weights through the Newton loss, equal weights through the direct one
  g <- korvane(pb$x, log1p(pb$y), weights = w, nlambda = 10)
  g_rep <- korvane(pb$x[rows, ], log1p(pb$y)[rows], lambda = g$lambda)
  expect_equal(g_rep$beta, g$beta, tolerance = 1e-5)
})

test_that("dense and compressed-column designs give the same weighted poisson path", {
  pb <- family_problem(41, 80, 9, "poisson")
  xs <- pb$x * (abs(pb$x) > 0.5)
  group <- rep(1:3, each = 3)
  dense <- korvane(xs, pb$y, family = "poisson", group = group, weights = pb$w,
                   offset = pb$offset, nlambda = 12)
  sparse <- korvane(Matrix::Matrix(xs, sparse = TRUE), pb$y, family = "poisson", group = group,
                    weights = pb$w, offset = pb$offset, lambda = dense$lambda)
  expect_equal(sparse$beta, dense$beta, tolerance = 1e-5)
  expect_equal(sparse$a0, dense$a0, tolerance = 1e-5)
  expect_equal(sparse$deviance, dense$deviance, tolerance = 1e-6)
})

test_that("predictions add the new offset and return the family's mean", {
  pb <- family_problem(51, 60, 5, "poisson")
  fit <- korvane(pb$x, pb$y, family = "poisson", offset = pb$offset, nlambda = 5)
  expect_error(predict(fit, pb$x), "'newoffset'")
  expect_error(predict(fit, pb$x, newoffset = 1:3), "'newoffset'")
  link <- predict(fit, pb$x, newoffset = pb$offset)
  expect_equal(link, predict(fit, pb$x, newoffset = 0 * pb$offset) + pb$offset)
  expect_equal(predict(fit, pb$x, newoffset = pb$offset, type = "response"), exp(link))
  expect_error(predict(fit, pb$x, newoffset = pb$offset, type = "class"), "'type'")
  # deviance: the poisson deviance of the fitted means
  mu <- exp(link)
  ylogy <- ifelse(pb$y > 0, pb$y * log(pmax(pb$y, 1)), 0)
  dev <- colSums(2 * (ylogy - pb$y * log(mu) - (pb$y - mu)))
  expect_equal(unname(deviance(fit)), unname(dev), tolerance = 1e-9)
  nooff <- korvane(pb$x, pb$y, family = "poisson", nlambda = 5)
  expect_false(nooff$offset)
  expect_error(predict(nooff, pb$x, newoffset = pb$offset), "'newoffset'")
  gfit <- korvane(pb$x, pb$y + 0.5, family = Gamma(link = "log"), nlambda = 5)
  expect_equal(predict(gfit, pb$x, type = "response"), exp(predict(gfit, pb$x)))
})

test_that("poisson paths do not diverge at small penalties with zero counts", {
  set.seed(61)
  n <- 50
  x <- matrix(rnorm(n * 20), n)
  y <- rpois(n, exp(-1.5 + x[, 1]))  # mostly zeros; the small end nearly interpolates
  y[x[, 2] > 1] <- 0
  # the largest coefficients grow without bound as lambda goes to 0 (no
  # maximum-likelihood fit exists), and the intercept heads for -Inf
  fit <- korvane(x, y, family = "poisson", nlambda = 50, lambda.min.ratio = 1e-3)
  expect_length(fit$lambda, 50)
  expect_true(all(is.finite(fit$beta)))
  expect_true(all(diff(fit$deviance) <= 1e-8 * fit$nulldev))
})

test_that("warm-start steps of a weighted poisson model with an offset are the path's fits", {
  pb <- family_problem(71, 60, 6, "poisson")
  fit <- korvane(pb$x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                 nlambda = 6)
  st <- korvane_state(pb$x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset)
  for (l in seq_along(fit$lambda)) st <- korvane_step(st, fit$lambda[l])
  expect_equal(unname(st$beta), unname(fit$beta[, 6]), tolerance = 1e-8)
  expect_equal(st$deviance, unname(fit$deviance[6]), tolerance = 1e-8)
  expect_equal(drop(predict(st)), unname(predict(fit, pb$x, newoffset = pb$offset)[, 6]),
               tolerance = 1e-8)
  expect_error(predict(st, pb$x), "'newoffset'")
})

test_that("cross-validation splits weights and offsets with the folds", {
  pb <- family_problem(81, 90, 6, "poisson")
  foldid <- rep(1:3, 30)
  for (x in list(pb$x, Matrix::Matrix(pb$x * (abs(pb$x) > 0.3), sparse = TRUE))) {
    for (measure in c("deviance", "mae")) {
      cv <- cv_korvane(x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                       foldid = foldid, nlambda = 8, measure = measure)
      errs <- sapply(1:3, function(k) {
        tr <- foldid != k
        f <- korvane(x[tr, ], pb$y[tr], family = "poisson", weights = pb$w[tr],
                     offset = pb$offset[tr], lambda = cv$lambda)
        mu <- predict(f, x[!tr, ], newoffset = pb$offset[!tr], type = "response")
        y <- pb$y[!tr]
        w <- pb$w[!tr]
        if (measure == "mae") return(colSums(w * abs(y - mu)) / sum(w))
        apply(mu, 2L, function(m) sum(poisson()$dev.resids(y, m, w))) / sum(w)
      })
      # folds weighed by their total observation weight, as cv.glmnet weighs them
      fw <- tapply(pb$w, foldid, sum)
      expect_equal(unname(cv$cvm), unname(drop(errs %*% fw)) / sum(fw), tolerance = 1e-6)
      # the path on all the data is korvane()'s, with the rows' own offset
      full <- korvane(x, pb$y, family = "poisson", weights = pb$w, offset = pb$offset,
                      lambda = cv$lambda)
      expect_equal(cv$fit$beta, full$beta, tolerance = 1e-10)
    }
  }
  expect_identical(unname(cv$name), "Mean Absolute Error")
  cvd <- cv_korvane(pb$x, pb$y, family = "poisson", offset = pb$offset, foldid = foldid,
                    nlambda = 5)
  expect_identical(unname(cvd$name), "Poisson Deviance")
  expect_error(predict(cvd, pb$x), "'newoffset'")
  expect_equal(predict(cvd, pb$x, newoffset = pb$offset),
               predict(cvd$fit, pb$x, s = cvd$lambda_1se, newoffset = pb$offset))
  gcv <- cv_korvane(pb$x, pb$y + 0.5, family = Gamma(link = "log"), foldid = foldid, nlambda = 5)
  expect_identical(unname(gcv$name), "Gamma Deviance")
})

test_that("families outside the compiled ones agree with glmnet, with weights and an offset", {
  skip_if_not_installed("glmnet")
  skip_if_not_installed("MASS")
  set.seed(91)
  n <- 120
  x <- matrix(rnorm(n * 8), n)
  off <- rnorm(n, sd = 0.3)
  w <- runif(n, 0.3, 2)
  y <- MASS::rnegbin(n, exp(0.5 + 0.4 * x[, 1] - 0.3 * x[, 2] + off), theta = 2)
  for (family in list(MASS::negative.binomial(2), quasi(link = power(1 / 3), variance = "mu"))) {
    fit <- korvane(x, y, family = family, alpha = 1, weights = w, offset = off, nlambda = 10,
                   lambda.min.ratio = 0.05)
    g <- glmnet::glmnet(x, y, family = family, weights = w, offset = off, lambda = fit$lambda,
                        thresh = 1e-14, maxit = 1e6)
    rm <- ref_model(x, alpha = 1)
    rm$s <- weighted_scales(x, w, TRUE, TRUE)
    ours <- family_objective(fit$a0, fit$beta, x, y, w, off, family, rm, fit$lambda)
    theirs <- family_objective(g$a0, g$beta, x, y, w, off, family, rm, fit$lambda)
    expect_lte(max((ours - theirs) / abs(theirs)), 1e-8)
    expect_equal(fit$lambda[1L], g$lambda[1L], tolerance = 1e-6)
    expect_equal(predict(fit, x, newoffset = off, type = "response"),
                 family$linkinv(predict(fit, x, newoffset = off)))
  }
  # warm-start steps run the same iterations
  st <- korvane_state(x, y, family = MASS::negative.binomial(2), weights = w, offset = off)
  for (l in 1:4) st <- korvane_step(st, fit$lambda[l])
  nb <- korvane(x, y, family = MASS::negative.binomial(2), alpha = 0.95, weights = w,
                offset = off, lambda = fit$lambda[1:4])
  expect_equal(unname(st$beta), unname(nb$beta[, 4]), tolerance = 1e-6)
})

test_that("a fit with a family object prints, summarises and plots", {
  pb <- family_problem(95, 50, 5, Gamma(link = "log"))
  fit <- korvane(pb$x, pb$y, family = Gamma(link = "log"), nlambda = 5)
  expect_output(print(summary(fit)), "Gamma(link = \"log\")", fixed = TRUE)
  expect_output(print(fit), "Lambda")
  pdf(NULL)
  on.exit(dev.off())
  expect_silent(plot(fit))
})
