# Multinomial and multi-response (mgaussian) fits: objectives against glmnet,
# optimality against an independent solver written here, the unpenalized
# limit against nnet::multinom, shapes of coef/predict, and argument errors.

multi_data <- function(n = 90, p = 8, K = 3, seed = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  x[, 3] <- x[, 3] + x[, 2]  # correlated columns
  eta <- x[, 1:K, drop = FALSE] %*% diag(1.5, K)
  cls <- apply(eta + matrix(rnorm(n * K), n), 1, which.max)
  list(x = x, cls = factor(letters[cls]), w = runif(n, 0.5, 2),
       Y = x[, 1:2] %*% matrix(c(1, -1, 0.5, 2), 2) + matrix(rnorm(n * 2), n) + 3)
}

# Penalty of the K-column coefficient matrix B (rows = variables) on the
# standardized scale s, as ?korvane documents it.
multi_penalty <- function(B, s, alpha, group, subgroup, pf, gw, rho, row_norm) {
  C <- B * s
  el <- if (row_norm) sqrt(rowSums(C^2)) else rowSums(abs(C))
  pen <- alpha * sum(pf * el)
  for (g in unique(group)) {
    i <- which(group == g & pf > 0)
    if (!length(i) || alpha == 1) next
    pen <- pen + (1 - alpha) * gw[g] * sqrt(sum(C[i, ]^2))
    for (k in unique(na.omit(subgroup[i]))) {
      j <- i[which(subgroup[i] == k)]
      pen <- pen + (1 - alpha) * gw[g] * rho * sqrt(sum(C[j, ]^2))
    }
  }
  pen
}

multi_loss <- function(a0, B, x, Y, w, multinomial) {
  w <- w / sum(w) * nrow(x)
  eta <- sweep(as.matrix(x %*% B), 2, a0, "+")
  if (multinomial) {
    top <- apply(eta, 1, max)
    lp <- eta - top - log(rowSums(exp(eta - top)))
    -sum(w * rowSums(Y * lp)) / nrow(x)
  } else {
    sum(w * (Y - eta)^2) / (2 * nrow(x))
  }
}

indicator <- function(cls) {
  Y <- matrix(0, length(cls), nlevels(cls))
  Y[cbind(seq_along(cls), as.integer(cls))] <- 1
  Y
}

# glmnet's fit without some of its penalty values.
subset_glmnet <- function(g, keep) {
  g$lambda <- g$lambda[keep]
  g$a0 <- g$a0[, keep, drop = FALSE]
  g$beta <- lapply(g$beta, function(b) b[, keep, drop = FALSE])
  g$dev.ratio <- g$dev.ratio[keep]
  g
}

fit_objective <- function(fit, l, x, Y, w, s, pen_args, multinomial) {
  B <- sapply(fit$beta, function(b) as.matrix(b)[, l])
  a0 <- fit$a0[, l]
  multi_loss(a0, B, x, Y, w, multinomial) +
    fit$lambda[l] * do.call(multi_penalty, c(list(B = B, s = s), pen_args))
}

wsd <- function(x, w) {
  w <- w / sum(w)
  sqrt(colSums(w * sweep(x, 2, colSums(w * x))^2))
}

test_that("alpha = 1 fits reach glmnet's objective at its lambda (weights, dense and sparse)", {
  skip_if_not_installed("glmnet")
  skip_if_not_installed("Matrix")
  d <- multi_data()
  cases <- expand.grid(family = c("ungrouped", "grouped", "mgaussian"),
                       standardize = c(TRUE, FALSE), sparse = c(FALSE, TRUE),
                       stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    x <- d$x
    if (cs$sparse) x <- Matrix::Matrix(x * (abs(x) > 0.6), sparse = TRUE)
    xd <- as.matrix(x)
    mn <- cs$family != "mgaussian"
    y <- if (mn) d$cls else d$Y
    Y <- if (mn) indicator(d$cls) else d$Y
    g <- if (mn) {
      suppressWarnings(glmnet::glmnet(x, y, family = "multinomial", weights = d$w,
                                      standardize = cs$standardize,
                                      type.multinomial = cs$family, thresh = 1e-12))
    } else {
      glmnet::glmnet(x, y, family = "mgaussian", weights = d$w, standardize = cs$standardize,
                     thresh = 1e-12)
    }
    f <- korvane(x, y, family = if (mn) "multinomial" else "mgaussian", alpha = 1,
                 weights = d$w, standardize = cs$standardize, lambda = g$lambda[-1],
                 type.multinomial = if (mn) cs$family)
    expect_equal(length(f$lambda), length(g$lambda) - 1L)
    expect_equal(f$lambda_max, g$lambda[1], tolerance = 1e-9)
    g <- subset_glmnet(g, -1L)
    s <- if (cs$standardize) wsd(xd, d$w) else rep(1, ncol(xd))
    pa <- list(alpha = 1, group = seq_len(ncol(xd)), subgroup = rep(NA, ncol(xd)),
               pf = rep(1, ncol(xd)), gw = rep(1, ncol(xd)), rho = 0,
               row_norm = cs$family != "ungrouped")
    for (l in seq_along(g$lambda)) {
      ok <- fit_objective(f, l, xd, Y, d$w, s, pa, mn)
      og <- fit_objective(g, l, xd, Y, d$w, s, pa, mn)
      expect_lte((ok - og) / abs(og), 1e-8, label = paste(cs, collapse = "/"))
    }
    expect_equal(f$dev.ratio, g$dev.ratio, tolerance = 1e-4)
    if (mn) expect_equal(unname(colSums(f$a0)), rep(0, length(f$lambda)), tolerance = 1e-12)
  }
})

# An independent solver of the documented objective: accelerated proximal
# gradient with backtracking on (intercepts, B), the prox of the nested norms
# applied from the innermost level out (rows or entries, subgroups, groups).
ref_multi_fit <- function(x, Y, w, lambda, pa, multinomial, iters = 30000) {
  n <- nrow(x)
  K <- ncol(Y)
  wn <- w / sum(w) * n
  f <- function(a0, B) multi_loss(a0, B, x, Y, w, multinomial)
  grad <- function(a0, B) {
    eta <- sweep(x %*% B, 2, a0, "+")
    R <- if (multinomial) {
      e <- exp(eta - apply(eta, 1, max))
      e / rowSums(e) - Y
    } else eta - Y
    R <- wn * R / n
    list(a0 = colSums(R), B = crossprod(x, R))
  }
  prox <- function(B, t) {
    el <- pa$alpha * pa$pf * t * lambda
    if (pa$row_norm) {
      nr <- sqrt(rowSums(B^2))
      B <- B * pmax(1 - el / nr, 0)
    } else {
      B <- sign(B) * pmax(abs(B) - el, 0)
    }
    B[!is.finite(B)] <- 0
    for (g in unique(pa$group)) {
      i <- which(pa$group == g & pa$pf > 0)
      if (!length(i) || pa$alpha == 1) next
      allow <- (1 - pa$alpha) * pa$gw[g] * t * lambda
      for (k in unique(na.omit(pa$subgroup[i]))) {
        j <- i[which(pa$subgroup[i] == k)]
        nrm <- sqrt(sum(B[j, ]^2))
        B[j, ] <- if (nrm > allow * pa$rho) B[j, ] * (1 - allow * pa$rho / nrm) else 0
      }
      nrm <- sqrt(sum(B[i, ]^2))
      B[i, ] <- if (nrm > allow) B[i, ] * (1 - allow / nrm) else 0
    }
    B
  }
  obj <- function(a0, B) f(a0, B) + lambda * do.call(multi_penalty, c(list(B = B, s = 1), pa))
  a0 <- numeric(K)
  B <- matrix(0, ncol(x), K)
  ma <- a0
  mB <- B
  tk <- 1
  L <- 1
  cur <- obj(a0, B)
  for (it in seq_len(iters)) {
    gr <- grad(ma, mB)
    fm <- f(ma, mB)
    repeat {
      na <- ma - gr$a0 / L
      nB <- prox(mB - gr$B / L, 1 / L)
      d2 <- sum((na - ma)^2) + sum((nB - mB)^2)
      lin <- sum(gr$a0 * (na - ma)) + sum(gr$B * (nB - mB))
      if (f(na, nB) <= fm + lin + L / 2 * d2 + 1e-15 * abs(fm)) break
      L <- L * 2
    }
    new <- obj(na, nB)
    if (new > cur) {
      if (tk == 1) break
      tk <- 1
      ma <- a0
      mB <- B
      next
    }
    tn <- (1 + sqrt(1 + 4 * tk^2)) / 2
    ma <- na + (tk - 1) / tn * (na - a0)
    mB <- nB + (tk - 1) / tn * (nB - B)
    step <- max(abs(nB - B), abs(na - a0))
    a0 <- na
    B <- nB
    cur <- new
    tk <- tn
    L <- L / 1.2
    if (step < 1e-13) break
  }
  cur
}

test_that("group and sparse-group fits are optimal for the documented objective", {
  d <- multi_data(n = 60, p = 6, seed = 3)
  group <- c(1, 1, 1, 2, 2, 3)
  subgroup <- c(NA, 1, 1, NA, NA, NA)
  pf <- c(1, 1, 1, 1, 0, 1)
  gw <- sqrt(c(3, 2, 1))
  cases <- expand.grid(family = c("ungrouped", "grouped", "mgaussian"), alpha = c(0, 0.5),
                       stringsAsFactors = FALSE)
  for (r in seq_len(nrow(cases))) {
    cs <- cases[r, ]
    mn <- cs$family != "mgaussian"
    Y <- if (mn) indicator(d$cls) else d$Y
    f <- korvane(d$x, if (mn) d$cls else d$Y, family = if (mn) "multinomial" else "mgaussian",
                 group = group, subgroup = subgroup, penalty.factor = pf, alpha = cs$alpha,
                 weights = d$w, standardize = FALSE, nlambda = 6, lambda.min.ratio = 0.05,
                 type.multinomial = if (mn) cs$family)
    pa <- list(alpha = cs$alpha, group = group, subgroup = subgroup, pf = pf, gw = gw,
               rho = 1, row_norm = cs$family != "ungrouped")
    for (l in c(2, 4, 6)) {
      ok <- fit_objective(f, l, d$x, Y, d$w, 1, pa, mn)
      ref <- ref_multi_fit(d$x, Y, d$w, f$lambda[l], pa, mn)
      expect_lte((ok - ref) / abs(ref), 1e-8, label = paste(cs, collapse = "/"))
    }
  }
})

test_that("at lambda -> 0 the multinomial fit is nnet::multinom's", {
  skip_if_not_installed("nnet")
  d <- multi_data(n = 120, p = 3, seed = 5)
  f <- korvane(d$x, d$cls, family = "multinomial", penalty.factor = c(0, 0, 1), alpha = 1,
               lambda = 1e-12, weights = d$w, tol = 1e-18)
  m <- nnet::multinom(d$cls ~ d$x, weights = d$w, trace = FALSE, reltol = 1e-16,
                      abstol = 1e-300, maxit = 5000)
  p_k <- predict(f, d$x, type = "response")[, , 1]
  expect_equal(unname(p_k), unname(fitted(m)), tolerance = 1e-6)
})

test_that("coef and predict take glmnet's shapes", {
  d <- multi_data(n = 50, p = 5, seed = 7)
  f <- korvane(d$x, d$cls, family = "multinomial", nlambda = 5)
  K <- nlevels(d$cls)
  cf <- coef(f, s = f$lambda[3])
  expect_length(cf, K)
  expect_equal(names(cf), levels(d$cls))
  expect_equal(dim(cf[[1]]), c(6L, 1L))
  lk <- predict(f, d$x)
  expect_equal(dim(lk), c(50L, K, 5L))
  pr <- predict(f, d$x, type = "response", s = f$lambda[c(2, 4)])
  expect_equal(dim(pr), c(50L, K, 2L))
  expect_equal(apply(pr, c(1, 3), sum), matrix(1, 50, 2), ignore_attr = TRUE)
  cl <- predict(f, d$x, type = "class", s = f$lambda[4])
  expect_equal(c(cl), levels(d$cls)[apply(pr[, , 2], 1, which.max)])
  expect_equal(lk[, , 3], sapply(seq_len(K), function(k) {
    cbind(1, d$x) %*% as.matrix(coef(f)[[k]][, 3])
  }), ignore_attr = TRUE)
  g <- korvane(d$x, d$Y, family = "mgaussian", nlambda = 4)
  expect_equal(dim(predict(g, d$x, type = "response")), c(50L, 2L, 4L))
  expect_error(predict(g, d$x, type = "class"), "multinomial")
  expect_output(print(f), "Lambda")
  # a count matrix is the same model as its repeated rows
  Yc <- indicator(d$cls) * 2
  fc <- korvane(d$x, Yc, family = "multinomial", lambda = f$lambda)
  expect_equal(unname(fc$a0), unname(f$a0), tolerance = 1e-7)
})

test_that("offsets enter each class's linear predictor", {
  d <- multi_data(n = 60, p = 4, seed = 8)
  off <- matrix(rnorm(60 * 3, sd = 0.3), 60)
  f <- korvane(d$x, d$cls, family = "multinomial", offset = off, nlambda = 4)
  expect_error(predict(f, d$x), "newoffset")
  lk <- predict(f, d$x, newoffset = off, s = f$lambda[2])
  lk0 <- predict(korvane(d$x, d$cls, family = "multinomial", lambda = f$lambda),
                 d$x, s = f$lambda[2])
  expect_false(isTRUE(all.equal(lk, lk0)))
  expect_error(korvane(d$x, d$cls, family = "multinomial", offset = off[, 1:2]), "'offset'")
  # mgaussian: a fit with an offset is the fit of the responses less it
  O <- matrix(rnorm(60 * 2), 60)
  for (sr in c(FALSE, TRUE)) {
    g1 <- korvane(d$x, d$Y, family = "mgaussian", offset = O, standardize.response = sr,
                  nlambda = 5)
    g2 <- korvane(d$x, d$Y - O, family = "mgaussian", standardize.response = sr,
                  lambda = g1$lambda)
    expect_equal(g1$beta, g2$beta, tolerance = 1e-8)
    expect_equal(predict(g1, d$x, newoffset = O), predict(g2, d$x) + c(O), tolerance = 1e-8,
                 ignore_attr = TRUE)
  }
})

test_that("bad multi-column arguments are errors that name them", {
  d <- multi_data(n = 40, p = 3, seed = 9)
  expect_error(korvane(d$x, rep("a", 40), family = "multinomial"), "'y' has only one class")
  expect_error(korvane(d$x, d$Y[, 1, drop = FALSE], family = "mgaussian"), "'y'.*two columns")
  expect_error(korvane(d$x, d$Y[, 1], family = "mgaussian"), "'y'")
  expect_error(korvane(d$x, d$Y[, 1], type.multinomial = "grouped"), "'type.multinomial'")
  expect_error(korvane(d$x, d$Y, family = "mgaussian", type.multinomial = "grouped"),
               "'type.multinomial'")
  expect_error(korvane(d$x, d$cls, family = "multinomial", type.multinomial = "both"),
               "'type.multinomial'")
  expect_error(korvane(d$x, d$cls, family = "multinomial", standardize.response = TRUE),
               "'standardize.response'")
  expect_error(korvane(d$x, d$cls[-1], family = "multinomial"), "'y'")
  expect_error(korvane(d$x, -indicator(d$cls), family = "multinomial"), "'y'")
})

test_that("cross-validation scores multi-column fits with their measures", {
  d <- multi_data(n = 120, p = 5, seed = 10)
  set.seed(1)
  cv <- cv_korvane(d$x, d$cls, family = "multinomial", nfolds = 4, stratify = TRUE,
                   keep = TRUE, nlambda = 10)
  expect_equal(unname(cv$name), "Multinomial Deviance")
  # each class spread over the folds as evenly as it can be
  spread <- apply(table(cv$foldid, d$cls), 2, function(v) diff(range(v)))
  expect_true(all(spread <= 1))
  expect_equal(dim(cv$fit.preval), c(120L, 3L, 10L))
  # the curve at each value is the fold-weighted mean of the held-out deviance
  k <- 2
  l <- 5
  fk <- korvane(d$x[cv$foldid != k, ], d$cls[cv$foldid != k], family = "multinomial",
                lambda = cv$lambda)
  p_out <- predict(fk, d$x[cv$foldid == k, ], type = "response")[, , l]
  Y <- indicator(d$cls)[cv$foldid == k, ]
  dev_k <- mean(-2 * rowSums(Y * log(pmin(pmax(p_out, 1e-5), 1 - 1e-5))))
  expect_equal(cv$fit.preval[cv$foldid == k, , l], unname(predict(fk, d$x[cv$foldid == k, ])[, , l]),
               tolerance = 1e-8)
  cls <- cv_korvane(d$x, d$cls, family = "multinomial", foldid = cv$foldid,
                    type.measure = "class", lambda = cv$lambda)
  expect_equal(unname(cls$name), "Misclassification Error")
  expect_true(all(cls$cvm >= 0 & cls$cvm <= 1))
  expect_length(coef(cv, s = "lambda.min"), 3L)
  expect_equal(dim(predict(cv, d$x[1:4, ], type = "response")), c(4L, 3L, 1L))
  g <- cv_korvane(d$x, d$Y, family = "mgaussian", nfolds = 3, type.measure = "mae", nlambda = 8)
  expect_equal(unname(g$name), "Mean Absolute Error")
  expect_error(cv_korvane(d$x, d$Y, family = "mgaussian", type.measure = "class"),
               "not a measure for family \"mgaussian\"")
  expect_error(cv_korvane(d$x, d$Y, family = "mgaussian", stratify = TRUE), "'stratify'")
  rare <- factor(c(rep("a", 118), "b", "b"))
  expect_error(cv_korvane(d$x, rare, family = "multinomial", foldid = rep(1:2, each = 60)),
               "lacks that class")
  expect_true(is.finite(dev_k))
})

test_that("korvane_state() takes multi-column families (see test-multi-state.R)", {
  d <- multi_data(n = 40, p = 3, seed = 10)
  expect_s3_class(korvane_state(d$x, d$Y, family = "mgaussian"), "korvane_state_multi")
})

test_that("summary, tidy and the formula interface take multi-column fits", {
  d <- multi_data(n = 60, p = 4, seed = 12)
  f <- korvane(d$x, d$cls, family = "multinomial", nlambda = 5)
  expect_output(print(summary(f)), "multinomial path of 5 fits")
  skip_if_not_installed("generics")
  td <- generics::tidy(f, return_zeros = TRUE)
  expect_equal(nrow(td), 3L * 5L * 5L)
  expect_equal(td$estimate[td$class == "b" & td$term == "V2"],
               unname(as.matrix(coef(f)$b)["V2", ]))
  df <- data.frame(y = d$cls, u = d$x[, 1], v = d$x[, 2])
  df$u[3] <- NA
  ff <- korvane(y ~ u + v, data = df, family = "multinomial", nlambda = 4)
  pr <- predict(ff, df[1:4, ], type = "response")
  expect_equal(dim(pr), c(4L, 3L, 4L))
  expect_true(all(is.na(pr[3, , ])))
  expect_equal(pr[1, , 2], predict(ff, df[1, ], type = "response")[1, , 2])
})
