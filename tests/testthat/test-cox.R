# The Cox model, checked against an objective written here from its formula:
#   -(1 / sum w) * sum_i w_i d_i [eta_i - log sum_{j in R(t_i)} w_j exp(eta_j)]
#     + lambda * penalty(b * s),
# with the weights rescaled to sum to n (the objective shifts by a constant
# otherwise), risk sets R(t) = {j : start_j < t <= stop_j} within a stratum,
# and s the weighted standard deviations of the columns (or 1).

skip_if_not_installed("survival")
library(survival)

# Survival data with ties, censoring, two strata and entry times.
cox_data <- function(n = 90, p = 8, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p) %*% diag(exp(seq(-1, 1, length.out = p)))
  eta <- drop(x %*% (c(1, -1, 0.5, rep(0, p - 3)) / exp(seq(-1, 1, length.out = p))))
  # tenths, each the double nearest its decimal: tied times, and entry times
  # that fall exactly on event times
  ticks <- round(rexp(n, exp(eta)) * 10) + 1
  time <- ticks / 10
  status <- rbinom(n, 1, 0.75)
  start <- pmax(0, ticks - round(runif(n, 0.5, 15))) / 10
  list(x = x, time = time, status = status, start = start,
       strata = rep(c("a", "b"), length.out = n), w = runif(n, 0.2, 2))
}

# Minus the weighted log partial likelihood over sum(w), Breslow or Efron,
# pair by pair (no cumulative sums).
cox_ref_loss <- function(eta, time, status, w, start = NULL, strata = NULL, ties = "breslow") {
  n <- length(eta)
  w <- w * n / sum(w)
  if (is.null(start)) start <- rep(-Inf, n)
  if (is.null(strata)) strata <- rep(1, n)
  ll <- 0
  for (s in unique(strata)) {
    ii <- which(strata == s)
    ev <- ii[status[ii] == 1 & w[ii] > 0]
    for (t in unique(time[ev])) {
      dead <- ev[time[ev] == t]
      risk <- ii[start[ii] < t & time[ii] >= t]
      S <- sum(w[risk] * exp(eta[risk]))
      E <- sum(w[dead] * exp(eta[dead]))
      m <- length(dead)
      ll <- ll + sum(w[dead] * eta[dead])
      if (ties == "breslow") {
        ll <- ll - sum(w[dead]) * log(S)
      } else {
        ll <- ll - mean(w[dead]) * sum(log(S - (seq_len(m) - 1) / m * E))
      }
    }
  }
  -ll / n
}

# Its gradient in eta (Breslow), pair by pair.
cox_ref_grad <- function(eta, time, status, w, start = NULL, strata = NULL) {
  n <- length(eta)
  w <- w * n / sum(w)
  if (is.null(start)) start <- rep(-Inf, n)
  if (is.null(strata)) strata <- rep(1, n)
  g <- -w * status
  for (s in unique(strata)) {
    ii <- which(strata == s)
    ev <- ii[status[ii] == 1 & w[ii] > 0]
    for (t in unique(time[ev])) {
      dead <- ev[time[ev] == t]
      risk <- ii[start[ii] < t & time[ii] >= t]
      a <- w[risk] * exp(eta[risk])
      g[risk] <- g[risk] + sum(w[dead]) * a / sum(a)
    }
  }
  g / n
}

cox_objective <- function(b, d, lambda, rm, use_start = FALSE, use_strata = FALSE,
                          ties = "breslow") {
  eta <- drop(d$x %*% b)
  cox_ref_loss(eta, d$time, d$status, d$w, if (use_start) d$start,
               if (use_strata) d$strata, ties) + lambda * ref_penalty(b * rm$s, rm)
}

cox_surv <- function(d, use_start = FALSE) {
  if (use_start) Surv(d$start, d$time, d$status) else Surv(d$time, d$status)
}

test_that("the lasso agrees with glmnet's Cox fits, objectives no higher", {
  skip_if_not_installed("glmnet")
  skip_if_not_installed("Matrix")
  d <- cox_data()
  cases <- expand.grid(start = c(FALSE, TRUE), strata = c(FALSE, TRUE), sparse = c(FALSE, TRUE),
                       standardize = c(TRUE, FALSE))
  # every combination of data and scaling at least once, storages alternating
  cases <- cases[c(1, 2, 3, 4, 13, 14, 15, 16, 5, 12), ]
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    y <- cox_surv(d, cs$start)
    x <- if (cs$sparse) Matrix::Matrix(d$x * (abs(d$x) > 0.4), sparse = TRUE) else d$x
    dd <- d
    dd$x <- as.matrix(x)
    gy <- if (cs$strata) glmnet::stratifySurv(y, d$strata) else y
    fit <- korvane(x, y, family = "cox", alpha = 1, weights = d$w, standardize = cs$standardize,
                   strata = if (cs$strata) d$strata, nlambda = 30)
    ref <- glmnet::glmnet(x, gy, family = "cox", weights = d$w, standardize = cs$standardize,
                          lambda = fit$lambda, thresh = 1e-13)
    rm <- ref_model(dd$x, alpha = 1, standardize = FALSE, intercept = FALSE)
    rm$s <- if (cs$standardize) weighted_scales(dd$x, d$w, TRUE, TRUE) else rep(1, ncol(x))
    for (l in c(2, 10, 20, 30)) {
      f_k <- cox_objective(fit$beta[, l], dd, fit$lambda[l], rm, cs$start, cs$strata)
      f_g <- cox_objective(as.vector(ref$beta[, l]), dd, fit$lambda[l], rm, cs$start, cs$strata)
      expect_lte((f_k - f_g) / abs(f_g), 1e-8,
                 label = sprintf("case %d, fit %d: korvane over glmnet", k, l))
      # glmnet's counting-process fits stop short of the minimum of this
      # objective (korvane's is lower); right-censored ones reach it
      if (!cs$start) expect_lte(abs(f_k - f_g) / abs(f_g), 1e-6)
    }
    if (!cs$start) expect_equal(fit$dev.ratio, ref$dev.ratio, tolerance = 1e-5)
    # deviances with the weights as given, as glmnet's fits report them: the
    # deviance of weights rescaled to sum n, times their mean
    expect_equal(fit$nulldev, glmnet::coxnet.deviance(numeric(nrow(x)), gy, weights = d$w) *
                   mean(d$w), tolerance = 1e-10)
    expect_equal(fit$nulldev, ref$nulldev, tolerance = 1e-10)
  }
})

test_that("dense and compressed-column designs give the same Cox path", {
  skip_if_not_installed("Matrix")
  d <- cox_data(seed = 3)
  x <- d$x * (abs(d$x) > 0.5)
  y <- cox_surv(d, TRUE)
  group <- rep(1:3, length.out = ncol(x))
  a <- korvane(x, y, family = "cox", group = group, weights = d$w, nlambda = 20)
  b <- korvane(Matrix::Matrix(x, sparse = TRUE), y, family = "cox", group = group,
               weights = d$w, nlambda = 20)
  expect_equal(b$lambda, a$lambda, tolerance = 1e-12)
  expect_equal(as.matrix(b$beta), as.matrix(a$beta), tolerance = 1e-7)
  expect_equal(b$dev.ratio, a$dev.ratio, tolerance = 1e-9)
})

# Accelerated proximal gradient with backtracking on the standardized
# problem, the Breslow loss and gradient above.
cox_ref_fit <- function(d, rm, lambda, use_start, use_strata, from, max_iter = 20000) {
  keep <- rm$s > 0
  z <- sweep(d$x, 2, rm$s, "/")
  f <- function(th) cox_ref_loss(drop(z %*% th), d$time, d$status, d$w,
                                 if (use_start) d$start, if (use_strata) d$strata)
  grad <- function(th) drop(crossprod(z, cox_ref_grad(drop(z %*% th), d$time, d$status, d$w,
                                                      if (use_start) d$start,
                                                      if (use_strata) d$strata)))
  pen <- function(th) ref_penalty(th, rm)
  prox <- function(u, t) ref_prox(u, t * lambda, rm)
  th <- apg_backtracking(from * rm$s, f, grad, pen, prox, lambda, max_iter, eps = 1e-12)
  th / rm$s
}

test_that("group and sparse-group Cox fits are optimal for the documented objective", {
  d <- cox_data(n = 60, seed = 5)
  group <- c(1, 1, 1, 2, 2, 3, 3, 3)
  subgroup <- c(NA, "s", "s", NA, NA, "t", "t", NA)
  pf <- c(1, 1, 1, 0, 1, 1, 1, 1)
  cases <- list(list(alpha = 0, sub = NULL, start = FALSE, strata = TRUE, pf = NULL),
                list(alpha = 0.5, sub = subgroup, start = TRUE, strata = FALSE, pf = pf),
                list(alpha = 0.9, sub = subgroup, start = FALSE, strata = FALSE, pf = pf))
  for (cs in cases) {
    y <- cox_surv(d, cs$start)
    fit <- korvane(d$x, y, family = "cox", group = group, subgroup = cs$sub, alpha = cs$alpha,
                   penalty.factor = cs$pf, weights = d$w, strata = if (cs$strata) d$strata,
                   nlambda = 12)
    rm <- ref_model(d$x, group = group, subgroup = cs$sub, alpha = cs$alpha,
                    penalty.factor = cs$pf, standardize = FALSE, intercept = FALSE)
    rm$s <- weighted_scales(d$x, d$w, TRUE, TRUE)
    for (l in c(4, 8, 12)) {
      lam <- fit$lambda[l]
      ref <- cox_ref_fit(d, rm, lam, cs$start, cs$strata, from = fit$beta[, l])
      f_fit <- cox_objective(fit$beta[, l], d, lam, rm, cs$start, cs$strata)
      f_ref <- cox_objective(ref, d, lam, rm, cs$start, cs$strata)
      expect_lte((f_fit - f_ref) / abs(f_ref), 1e-8,
                 label = sprintf("alpha %g, fit %d: relative gap", cs$alpha, l))
    }
  }
})

test_that("with the penalty vanishing the fits are coxph's, Breslow and Efron", {
  d <- cox_data(n = 120, p = 5, seed = 7)
  for (ties in c("breslow", "efron")) {
    for (use_start in c(FALSE, TRUE)) {
      y <- cox_surv(d, use_start)
      fit <- korvane(d$x, y, family = "cox", ties = ties, weights = d$w, strata = d$strata,
                     penalty.factor = c(0, 0, 0, 0, 1), lambda = c(0.1, 1e-12), tol = 1e-14)
      ref <- coxph(y ~ d$x + strata(d$strata), weights = d$w, ties = ties,
                   control = coxph.control(eps = 1e-10, iter.max = 100))
      expect_equal(unname(fit$beta[, 2]), unname(coef(ref)), tolerance = 1e-6,
                   label = paste(ties, if (use_start) "counting" else "right"))
      # the reference loss is coxph's log partial likelihood (weights summing to n)
      eta <- drop(d$x %*% fit$beta[, 2])
      wn <- d$w * nrow(d$x) / sum(d$w)
      at <- coxph(y ~ offset(eta) + strata(d$strata), weights = wn, ties = ties)
      expect_equal(cox_ref_loss(eta, d$time, d$status, d$w, if (use_start) d$start, d$strata,
                                ties), -at$loglik[1] / nrow(d$x), tolerance = 1e-10)
    }
  }
})

test_that("predict, deviance, offsets and survival curves of a Cox fit", {
  d <- cox_data(seed = 11)
  y <- Surv(d$time, d$status)
  off <- rnorm(nrow(d$x), sd = 0.3)
  fit <- korvane(d$x, y, family = "cox", offset = off, nlambda = 10)
  expect_false("(Intercept)" %in% rownames(coef(fit)))
  expect_equal(nrow(coef(fit)), ncol(d$x))
  eta <- predict(fit, d$x[1:5, ], s = fit$lambda[5], newoffset = off[1:5])
  expect_equal(drop(eta), drop(d$x[1:5, ] %*% fit$beta[, 5]) + off[1:5])
  rr <- predict(fit, d$x[1:5, ], s = fit$lambda[5], newoffset = off[1:5], type = "response")
  expect_equal(rr, exp(eta))
  # deviance: twice the log partial likelihood from the saturated one (ties by Breslow)
  e5 <- drop(d$x %*% fit$beta[, 5]) + off
  cf <- coxph(y ~ offset(e5), ties = "breslow")
  dw <- tapply(d$status, d$time, sum)
  dw <- dw[dw > 0]
  expect_equal(deviance(fit)[5], 2 * (-sum(dw * log(dw)) - cf$loglik[1]), tolerance = 1e-10)
  expect_equal(fit$nulldev, 2 * (-sum(dw * log(dw)) - coxph(y ~ offset(off), ties = "breslow")$loglik[1]),
               tolerance = 1e-10)
  # survival curves: Breslow's baseline, as survfit gives them for coxph
  fit0 <- korvane(d$x, y, family = "cox", penalty.factor = c(rep(0, 7), 1),
                  lambda = c(1, 1e-12), tol = 1e-14)
  ref <- coxph(y ~ d$x, ties = "breslow", control = coxph.control(eps = 1e-10))
  nx <- d$x[1:3, ]
  sf <- survfit(fit0, s = 1e-12, x = d$x, y = y, newx = nx)
  sr <- survfit(ref, newdata = list(), stype = 1, ctype = 1, se.fit = FALSE)
  bh <- basehaz(ref, centered = FALSE)
  bh <- bh[bh$time %in% sf$time, ]
  lp <- drop(nx %*% coef(ref))
  expect_equal(sf$time, bh$time)
  expect_equal(sf$surv, exp(-outer(bh$hazard, exp(lp))), tolerance = 1e-6)
  expect_s3_class(sf, "survfit")
  expect_error(survfit(fit, x = d$x, y = y, offset = off), "'s' must give one penalty value")
})

test_that("bad survival responses give errors that name the argument", {
  d <- cox_data(n = 20)
  x <- d$x
  expect_error(korvane(x, d$time, family = "cox"), "'y' must be a survival::Surv object")
  expect_error(korvane(x, Surv(d$time, d$time + 1, type = "interval2"), family = "cox"),
               "'y' is interval-censored")
  expect_error(korvane(x, Surv(d$time, d$status, type = "left"), family = "cox"),
               "'y' is left-censored")
  expect_error(korvane(x, Surv(d$time - 2, d$status), family = "cox"),
               "'y' must not have negative times")
  bad <- suppressWarnings(Surv(d$time, d$time - c(0, rep(1, 19)) * 0 + c(-1, rep(1, 19)), d$status))
  expect_error(korvane(x, bad, family = "cox"), "'y'")
  expect_error(korvane(x, Surv(d$time, rep(0, 20)), family = "cox"), "'y' has no event")
  expect_error(korvane(x, Surv(d$time[-1], d$status[-1]), family = "cox"),
               "'y' must have one row per row of 'x'")
  expect_error(korvane(x, Surv(d$time, d$status), family = "cox", ties = "exact"),
               "'ties' must be one of")
  expect_error(korvane(x, Surv(d$time, d$status), family = "cox", strata = 1:3),
               "'strata' must give one stratum per row")
  expect_error(korvane(x, d$time, strata = d$strata), "'strata' is for family \"cox\" only")
  # a counting-process response built without Surv()'s own checks
  m <- cbind(start = d$time, stop = d$time, status = d$status)
  attr(m, "type") <- "counting"
  class(m) <- "Surv"
  expect_error(korvane(x, m, family = "cox"), "'y' must have every start time before its stop")
  # intercept = TRUE is ignored: there is none
  f <- korvane(x, Surv(d$time, d$status), family = "cox", nlambda = 3)
  expect_equal(unname(f$a0), rep(0, 3))
})

test_that("cross-validation of Cox paths follows cv.glmnet: grouped deviance and C", {
  skip_if_not_installed("glmnet")
  set.seed(2)
  n <- 240
  x <- matrix(rnorm(n * 12), n)
  time <- rexp(n, exp(x[, 1] - x[, 2]))
  y <- Surv(time, rbinom(n, 1, 0.7))
  foldid <- sample(rep(1:4, length.out = n))
  for (measure in c("deviance", "C")) {
    cv <- cv_korvane(x, y, family = "cox", alpha = 1, foldid = foldid, type.measure = measure,
                     nlambda = 25)
    ref <- glmnet::cv.glmnet(x, y, family = "cox", lambda = cv$lambda, foldid = foldid,
                             type.measure = measure, thresh = 1e-14)
    expect_equal(cv$cvm, ref$cvm, tolerance = 1e-6, label = measure)
    expect_equal(cv$cvsd, ref$cvsd, tolerance = 1e-5, label = measure)
    expect_equal(cv$lambda.min, ref$lambda.min)
  }
  expect_equal(unname(cv$name), "C-index")
  # Harrell's C is survival's concordance of the risk scores
  eta <- drop(as.matrix(x %*% coef(cv, s = "lambda.min")))
  sv <- list(cox_stop = time, cox_status = as.integer(y[, 2]), cox_strata = integer(0))
  expect_equal(korvane:::harrell_c(eta, sv, rep(1, n)),
               unname(concordance(y ~ eta, reverse = TRUE)$concordance), tolerance = 1e-12)
})

test_that("Cox cross-validation splits strata, entry times, weights and offsets", {
  d <- cox_data(n = 120, seed = 4)
  y <- Surv(d$start, d$time, d$status)
  off <- rnorm(120, sd = 0.2)
  cv <- cv_korvane(d$x, y, family = "cox", strata = d$strata, weights = d$w, offset = off,
                   nfolds = 4, nlambda = 15, ties = "efron")
  expect_true(all(is.finite(cv$cvm)))
  expect_equal(unname(cv$name), "Partial Likelihood Deviance")
  cv2 <- cv_korvane(d$x, y, family = "cox", strata = d$strata, weights = d$w, offset = off,
                    foldid = cv$foldid, nlambda = 15, ties = "efron", type.measure = "C")
  expect_true(all(cv2$cvm > 0.4 & cv2$cvm <= 1))
  expect_equal(cv2$lambda.min, cv2$lambda[which.max(cv2$cvm)])
  expect_error(cv_korvane(d$x, y, family = "cox", type.measure = "auc"),
               "'type.measure' = \"auc\" is not a measure for family \"cox\"")
})

test_that("the warm-start pair walks a Cox path", {
  d <- cox_data(n = 80, seed = 9)
  y <- Surv(d$time, d$status)
  fit <- korvane(d$x, y, family = "cox", group = rep(1:4, each = 2), weights = d$w,
                 nlambda = 8)
  st <- korvane_state(d$x, y, family = "cox", group = rep(1:4, each = 2), weights = d$w)
  for (l in seq_along(fit$lambda)) st <- korvane_step(st, fit$lambda[l])
  expect_equal(unname(drop(coef(st))), unname(fit$beta[, 8]), tolerance = 1e-7)
  expect_equal(drop(predict(st, d$x[1:3, ])), drop(d$x[1:3, ] %*% fit$beta[, 8]), tolerance = 1e-7)
})
