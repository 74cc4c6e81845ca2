# Warm-start states of the multinomial and mgaussian families: a walk of
# steps gives the path's fits, the fits are optimal by the subgradient
# conditions computed here, tampered states are refused with the field
# named; and the per-class coefficient matrices of a path are sparse and
# agree with every method that reads them.

mstate_data <- function(seed = 21, n = 50, p = 6) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n)
  x[, 3] <- x[, 3] + 0.7 * x[, 2]  # correlated columns
  colnames(x) <- paste0("x", seq_len(p))
  cls <- factor(apply(x[, 1:3] %*% diag(1.5, 3) + matrix(rnorm(n * 3), n), 1, which.max),
                labels = c("lo", "mid", "hi"))
  Y <- cbind(r1 = x[, 1] - x[, 2] + rnorm(n), r2 = 2 * x[, 4] + rnorm(n) + 5)
  list(x = x, xs = Matrix::Matrix(x * (abs(x) > 0.4), sparse = TRUE), cls = cls, Y = Y,
       w = runif(n, 0.5, 2), off3 = matrix(rnorm(n * 3, sd = 0.4), n),
       off2 = matrix(rnorm(n * 2, sd = 0.4), n))
}

# The cases: korvane()'s arguments, and how the penalty of an alpha = 1 fit
# acts on a variable's row ("entry": each coefficient; "row": the row's
# norm; NA: not checked by the subgradient test).
mstate_cases <- function(d) {
  list(
    list(name = "multinomial ungrouped, dense, weights and offset", kkt = "entry",
         args = list(x = d$x, y = d$cls, family = "multinomial", alpha = 1,
                     standardize = FALSE, weights = d$w, offset = d$off3)),
    list(name = "multinomial grouped, sparse, weights", kkt = "row",
         args = list(x = d$xs, y = d$cls, family = "multinomial", alpha = 1,
                     type.multinomial = "grouped", standardize = FALSE, weights = d$w)),
    list(name = "multinomial grouped with groups and subgroups", kkt = NA,
         args = list(x = d$x, y = d$cls, family = "multinomial", alpha = 0.5,
                     type.multinomial = "grouped", group = rep(1:2, each = 3),
                     subgroup = c(NA, 1, 1, NA, 2, 2))),
    list(name = "multinomial ungrouped, sparse, unpenalized column, no intercept", kkt = NA,
         args = list(x = d$xs, y = d$cls, family = "multinomial", alpha = 0.7,
                     penalty.factor = c(0, rep(1, 5)), intercept = FALSE)),
    list(name = "mgaussian, sparse, weights and offset", kkt = "row",
         args = list(x = d$xs, y = d$Y, family = "mgaussian", alpha = 1,
                     standardize = FALSE, weights = d$w, offset = d$off2)),
    list(name = "mgaussian, groups, standardize.response", kkt = NA,
         args = list(x = d$x, y = d$Y, family = "mgaussian", alpha = 0.6,
                     group = c(1, 1, 2, 2, 3, 3), standardize.response = TRUE, weights = d$w))
  )
}

# The coefficients a fit determines: a multinomial fit's unpenalized
# columns only up to a shift common to the classes, which leaves the
# probabilities unchanged; their rows are compared centred.
identified <- function(multinomial, penalty.factor) {
  function(B) {
    B <- unname(B)
    free <- which(penalty.factor %||% 1 == 0)
    if (multinomial && length(free)) B[free, ] <- B[free, ] - rowMeans(B[free, , drop = FALSE])
    B
  }
}

state_args <- function(args) args[setdiff(names(args), c("lambda", "nlambda"))]

# The path's fit l as a state holds it: K intercepts and a p x K matrix.
path_fit <- function(f, l) {
  list(a0 = f$a0[, l], beta = sapply(f$beta, function(b) as.matrix(b)[, l]))
}

# Subgradient conditions of an alpha = 1, standardize = FALSE fit at
# lambda: G = X'(w (Y - fitted)) / n, the negative gradient of the loss, must
# equal lambda times a subgradient of the penalty (entry by entry, or row by
# row), and the intercepts' gradient must vanish. Returns the largest
# violation relative to lambda.
multi_kkt <- function(a0, B, x, y, w, off, lambda, multinomial, unit) {
  x <- as.matrix(x)
  n <- nrow(x)
  w <- w / sum(w) * n
  eta <- sweep(x %*% B, 2, a0, "+") + (if (is.null(off)) 0 else off)
  if (multinomial) {
    Y <- outer(as.integer(y), seq_len(nlevels(y)), "==") * 1
    P <- exp(eta - apply(eta, 1, max))
    R <- Y - P / rowSums(P)
  } else {
    R <- y - eta
  }
  G <- crossprod(x, w * R) / n
  viol <- max(abs(colSums(w * R) / n))
  if (unit == "entry") {
    nz <- B != 0
    viol <- max(viol, abs(G[nz] - lambda * sign(B[nz])), pmax(abs(G[!nz]) - lambda, 0))
  } else {
    for (j in seq_len(nrow(B))) {
      nb <- sqrt(sum(B[j, ]^2))
      viol <- max(viol, if (nb > 0) max(abs(G[j, ] - lambda * B[j, ] / nb)) else
        max(sqrt(sum(G[j, ]^2)) - lambda, 0))
    }
  }
  viol / lambda
}

test_that("a walk of steps gives the path's fits, optimal by the subgradient conditions", {
  d <- mstate_data()
  for (cs in mstate_cases(d)) {
    f <- do.call(korvane, c(cs$args, list(nlambda = 12)))
    st <- do.call(korvane_state, state_args(cs$args))
    expect_s3_class(st, "korvane_state_multi")
    expect_equal(st$lambda_max, f$lambda_max, tolerance = 1e-12, label = cs$name)
    mn <- cs$args$family == "multinomial"
    # the multinomial loss leaves the solver's stopping rule further from the
    # optimum than least squares does
    close <- if (mn) 1e-4 else 1e-5
    ident <- identified(mn, cs$args$penalty.factor)
    for (l in seq_len(8)) {
      st <- korvane_step(st, f$lambda[l])
      pf <- path_fit(f, l)
      expect_equal(ident(st$beta), ident(pf$beta), tolerance = close,
                   label = paste(cs$name, "beta at", l))
      expect_equal(unname(st$a0), unname(pf$a0), tolerance = close,
                   label = paste(cs$name, "a0 at", l))
      expect_equal(st$deviance, f$deviance[l], tolerance = close,
                   label = paste(cs$name, "deviance at", l))
    }
    expect_identical(dimnames(st$beta), list(colnames(d$x), f$classnames))
    # held to a tight tolerance, a cold step straight from the null model and
    # a step from a fit at a larger penalty reach the same optimum
    a <- cs$args
    tight <- do.call(korvane_state, c(state_args(a), list(tol = 1e-16)))
    cold <- korvane_step(tight, f$lambda[8])
    warm <- korvane_step(korvane_step(tight, f$lambda[4]), f$lambda[8])
    expect_equal(ident(cold$beta), ident(warm$beta), tolerance = 1e-6,
                 label = paste(cs$name, "cold step"))
    if (!is.na(cs$kkt)) {
      viol <- multi_kkt(warm$a0, warm$beta, a$x, a$y, a$weights, a$offset, warm$lambda,
                        mn, cs$kkt)
      expect_lt(viol, if (mn) 1e-4 else 1e-7, label = paste(cs$name, "subgradient violation"))
    }
  }
})

test_that("coef and predict of a multi-column state are those of the path", {
  d <- mstate_data()
  f <- korvane(d$x, d$cls, family = "multinomial", offset = d$off3, nlambda = 10)
  st <- korvane_state(d$x, d$cls, family = "multinomial", offset = d$off3)
  for (l in 1:6) st <- korvane_step(st, f$lambda[l])
  cf <- coef(st)
  expect_named(cf, c("lo", "mid", "hi"))
  expect_s4_class(cf$lo, "dgCMatrix")
  expect_equal(as.matrix(cf$mid)[, 1], as.matrix(coef(f)$mid)[, 6], tolerance = 1e-6)
  nx <- d$x[1:5, ]
  p_state <- predict(st, nx, type = "response", newoffset = d$off3[1:5, ])
  p_path <- predict(f, nx, s = f$lambda[6], type = "response", newoffset = d$off3[1:5, ])
  expect_equal(dim(p_state), c(5L, 3L, 1L))
  expect_equal(unname(p_state), unname(p_path), tolerance = 1e-6)
  expect_identical(predict(st, type = "class")[, 1],
                   unname(predict(f, d$x, s = f$lambda[6], type = "class", newoffset = d$off3)[, 1]))
  # fits at other penalty values, stepped from the state
  two <- predict(st, nx, s = f$lambda[7:8], newoffset = d$off3[1:5, ])
  expect_equal(unname(two), unname(predict(f, nx, s = f$lambda[7:8], newoffset = d$off3[1:5, ])),
               tolerance = 1e-6)
  expect_error(predict(st, nx), "newoffset")
  expect_output(print(st), "multinomial, 3 classes\\) after 6 fit")
  g <- korvane_state(d$x, d$Y, family = "mgaussian")
  expect_error(predict(korvane_step(g, 0.1), nx, type = "class"), "multinomial")
  expect_output(print(g), "mgaussian, 2 responses\\): nothing fitted")
})

test_that("arguments of the multi-column states are checked as korvane() checks them", {
  d <- mstate_data()
  expect_error(korvane_state(d$x, d$cls, family = "multinomial", offset = d$off2),
               "'offset' must be a numeric matrix")
  expect_error(korvane_state(d$x, d$Y[, 1, drop = FALSE], family = "mgaussian"),
               "at least two columns")
  expect_error(korvane_state(d$x, d$cls, family = "multinomial", standardize.response = TRUE),
               "standardize.response")
  expect_error(korvane_state(d$x, d$Y[, 1], type.multinomial = "grouped"), "type.multinomial")
  expect_error(korvane_state(d$x, d$cls, family = "multinomial", strata = d$w), "strata")
  st <- korvane_state(d$x, d$cls, family = "multinomial")
  expect_error(korvane_step(st, -1), "'lambda' must be a finite non-negative number")
  expect_error(korvane_state(d$x, d$cls, family = "multinomial", bogus = 1), "unused argument")
})

# Edits of a multinomial state, and the field each refusal must name.
multi_tamper_cases <- list(
  list("class names dropped", function(s) { s$classes <- s$classes[-1]; s }, "'classes'"),
  list("intercepts of two classes", function(s) { s$a0 <- s$a0[-1]; s }, "'a0'"),
  list("coefficients flattened", function(s) { s$beta <- as.vector(s$beta); s }, "'beta'"),
  list("coefficients transposed", function(s) { s$beta <- t(s$beta); s }, "'beta'"),
  list("coefficients not finite", function(s) { s$beta[2, 2] <- Inf; s }, "'beta'"),
  list("tolerance NaN", function(s) { s$tol <- NaN; s }, "'tol'"),
  list("one class more", function(s) { s$model$classes <- 4L; s }, "n_solver_vars"),
  list("classes as double", function(s) { s$model$classes <- 3; s }, "'classes'"),
  list("solver columns miscounted",
       function(s) { s$model$n_solver_vars <- s$model$n_solver_vars - 1; s },
       "n_solver_vars|group_last"),
  list("weights of n values", function(s) { s$model$weights <- rep(1, s$model$n); s },
       "'weights'"),
  list("offset apart from the user's", function(s) { s$model$offset <- rev(s$model$offset); s },
       "'offset'"),
  list("offset of two classes",
       function(s) { s$model$user_offset <- s$model$user_offset[, 1:2]; s }, "'user_offset'"),
  list("response and its matrix apart", function(s) { s$model$y <- rev(s$model$y); s }, "'yfam'"),
  list("response of another data set", function(s) {
    s$model$y <- rev(s$model$y)
    s$model$yfam[] <- s$model$y
    s
  }, "response 'y' is not the one"),
  list("response beyond proportions", function(s) {
    s$model$y[1] <- 3
    s$model$yfam[1] <- 3
    s
  }, "'y' must hold class proportions"),
  list("element block of two", function(s) { s$model$element_block <- 2L; s }, "element_block"),
  list("element run split", function(s) {
    s$model$group_last[1] <- s$model$group_last[1] - 1L
    s$model$group_first[2] <- s$model$group_first[2] - 1L
    s
  }, "block of 3"),
  list("groups past the solver's columns",
       function(s) { s$model$group_last[2] <- 1000L; s }, "group_last"),
  list("variable weights of p columns",
       function(s) { s$model$var_weight <- s$model$var_weight[seq_len(s$model$p)]; s },
       "var_weight"),
  list("class scale zero", function(s) { s$model$ysd[2] <- 0; s }, "'ysd'"),
  list("family swapped", function(s) { s$model$multinomial <- FALSE; s }, "'multinomial'"),
  list("loss of least squares", function(s) { s$model$loss <- 0L; s }, "'loss'"),
  list("family description lost", function(s) { s$model$fam <- NULL; s }, "'fam'"),
  list("design of another data set", function(s) { s$x <- s$x[rev(seq_len(nrow(s$x))), ]; s },
       "design 'x' is not the one"),
  list("class dropped from the state", function(s) { class(s) <- "korvane_state"; s },
       "'state' is damaged")
)

test_that("a tampered multinomial state is refused with the damaged field named", {
  skip_on_os("windows")
  d <- mstate_data()
  st <- korvane_state(d$x, d$cls, family = "multinomial", type.multinomial = "grouped",
                      alpha = 0.5, group = rep(1:2, each = 3), offset = d$off3)
  st <- korvane_step(st, 0.5 * st$lambda_max)
  expect_identical(run_tampered(st, list(list("untouched", identity)))[[1]], "ran")
  expect_refusals(st, multi_tamper_cases)
  sp <- korvane_state(d$xs, d$Y, family = "mgaussian", weights = d$w)
  sparse_cases <- list(
    list("row index far past the rows", function(s) { s$x@i[3] <- 5000000L; s }, "design 'x'"),
    list("mgaussian offset", function(s) { s$model$offset <- s$model$y; s }, "'offset'"),
    list("weights negative", function(s) { s$model$weights[2] <- -1; s }, "'weights'"))
  expect_refusals(sp, sparse_cases)
  st$a0[2] <- NA
  expect_error(coef(st), "'state' is damaged: its 'a0'")
})

test_that("a start far beyond the data gives way to the zero start", {
  d <- mstate_data()
  for (fam in c("multinomial", "mgaussian")) {
    y <- if (fam == "multinomial") d$cls else d$Y
    st <- korvane_step(korvane_state(d$x, y, family = fam), 0.05)
    far <- st
    far$a0[] <- c(1e15, -1e15, 0)[seq_along(far$a0)]
    far$beta[1, ] <- 1e12
    expect_equal(korvane_step(far, 0.04)$beta, korvane_step(st, 0.04)$beta, tolerance = 1e-6,
                 label = fam)
  }
})

test_that("per-class coefficients are sparse matrices that every method reads alike", {
  d <- mstate_data()
  for (fam in c("multinomial", "mgaussian")) {
    y <- if (fam == "multinomial") d$cls else d$Y
    f <- korvane(d$xs, y, family = fam, group = rep(1:3, each = 2), alpha = 0.8, nlambda = 15)
    K <- length(f$classnames)
    nfit <- length(f$lambda)
    for (b in f$beta) {
      expect_s4_class(b, "dgCMatrix")
      expect_identical(dimnames(b), list(colnames(d$x), paste0("s", seq_len(nfit) - 1L)))
      expect_false(any(b@x == 0))
    }
    dense <- lapply(f$beta, as.matrix)
    expect_equal(unname(f$dfmat), unname(t(vapply(dense, function(b) colSums(b != 0),
                                                   numeric(nfit)))))
    any_nz <- Reduce(`|`, lapply(dense, function(b) b != 0))
    expect_equal(f$df, unname(colSums(any_nz)))
    expect_equal(f$dfgroup, unname(apply(any_nz, 2, function(v) {
      length(unique(rep(1:3, each = 2)[v]))
    })))
    # coef and predict from the matrices, computed here
    l <- 9
    cf <- coef(f)
    for (k in seq_len(K)) {
      expect_s4_class(cf[[k]], "dgCMatrix")
      expect_identical(as.matrix(cf[[k]])[, l], c("(Intercept)" = f$a0[k, l], dense[[k]][, l]))
    }
    eta <- predict(f, d$x, s = f$lambda[l])
    for (k in seq_len(K)) {
      expect_equal(eta[, k, 1], drop(d$x %*% dense[[k]][, l]) + f$a0[k, l], tolerance = 1e-13)
    }
    half <- mean(f$lambda[l:(l + 1)])
    mid <- coef(f, s = half)
    expect_equal(as.matrix(mid[[1]])[, 1],
                 (as.matrix(cf[[1]])[, l] + as.matrix(cf[[1]])[, l + 1]) / 2, tolerance = 1e-12)
    nz <- predict(f, type = "nonzero", s = f$lambda[l])
    expect_identical(nz[[1]][[1]], unname(which(dense[[1]][, l] != 0)))
    td <- generics::tidy(f)
    expect_equal(nrow(td), sum(vapply(dense, function(b) sum(b != 0), 1)) + K * nfit)
    expect_output(print(summary(f)), "groups in order of entry")
    pdf(NULL)
    expect_silent(plot(f))
    dev.off()
  }
  cv <- cv_korvane(d$x, d$cls, family = "multinomial", nfolds = 3, nlambda = 10)
  expect_output(print(summary(cv)), "groups in the model")
  expect_s4_class(coef(cv)[[1]], "dgCMatrix")
})

test_that("formula fits of a multi-column family print, summarise and tidy", {
  d <- mstate_data()
  df <- data.frame(d$x[, 1:3], f = factor(rep(c("a", "b", "c"), length.out = nrow(d$x))),
                   cls = d$cls)
  f <- korvane(cls ~ ., data = df, family = "multinomial", nlambda = 10)
  expect_output(print(f), "Terms in order of entry")
  expect_s3_class(summary(f), "summary.korvane_formula")
  expect_output(print(summary(f)), "groups in order of entry")
  td <- generics::tidy(f)
  expect_true(all(c("class", "formula_term") %in% names(td)))
  expect_s3_class(selected_terms(f, s = f$lambda[8]), "korvane_selection")
  st <- korvane_step(korvane_state(cls ~ ., data = df, family = "multinomial"), f$lambda[5])
  expect_equal(unname(predict(st, df[1:4, ], type = "response")),
               unname(predict(f, df[1:4, ], s = f$lambda[5], type = "response")),
               tolerance = 1e-6)
})
