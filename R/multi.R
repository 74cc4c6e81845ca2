## Families with K linear predictors per observation: "multinomial" (K
## classes) and "mgaussian" (K responses). Their fits run on the stacked
## design (stack_model in R/translate.R, src/stacked_design.h): the one path
## engine with a coefficient block of K per variable. This file checks their
## response, fits the null model and the path, and turns the solver's columns
## into glmnet's layout: a K x nlambda matrix of intercepts and a list of K
## p x nlambda coefficient matrices (class_coefficients).

multi_family_names <- c("multinomial", "mgaussian")

multi_family <- function(name) {
  list(name = name, object = NULL, native = TRUE, kind = name, labels = FALSE,
       integer_counts = FALSE, multi = TRUE)
}

is_multi <- function(fam) isTRUE(fam$multi)

## The response of a multi-column family as an n x K matrix, with the class
## (or response) names and the weights it implies:
##   multinomial: a factor, character, logical or integer vector of classes,
##     or an n x K matrix of counts or indicators; as glmnet, a row of counts
##     becomes proportions and its total multiplies the row's weight;
##   mgaussian: a numeric matrix of K >= 2 responses.
## `weights`: NULL or the user's n weights (not yet rescaled).
check_multi_response <- function(y, n, fam, weights) {
  what <- paste0("family \"", fam$name, "\"")
  if (is.data.frame(y)) y <- as.matrix(y)
  if (fam$name == "mgaussian") {
    if (!is.matrix(y) || !is.numeric(y)) {
      stop("'y' must be a numeric matrix with one column per response for ", what,
           call. = FALSE)
    }
    if (ncol(y) < 2L) {
      stop("'y' must have at least two columns for ", what,
           " (fit one response with family \"gaussian\")", call. = FALSE)
    }
    if (nrow(y) != n) {
      stop("'y' must have one row per row of 'x' (", n, "), not ", nrow(y), call. = FALSE)
    }
    if (!all_finite(y)) stop("'y' must not contain NA, NaN or infinite values", call. = FALSE)
    storage.mode(y) <- "double"
    classes <- colnames(y) %||% paste0("y", seq_len(ncol(y)))
    return(list(y = unname(y), classes = classes, weights = weights))
  }
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (is.matrix(y)) {
    if (!is.numeric(y) && !is.logical(y)) {
      stop("'y' must be a vector of classes or a matrix of class counts for ", what,
           call. = FALSE)
    }
    if (nrow(y) != n) {
      stop("'y' must have one row per row of 'x' (", n, "), not ", nrow(y), call. = FALSE)
    }
    if (!all_finite(y) || any(y < 0)) {
      stop("'y' must hold non-negative finite class counts for ", what, call. = FALSE)
    }
    classes <- colnames(y) %||% as.character(seq_len(ncol(y)))
    y <- unname(y)
    storage.mode(y) <- "double"
  } else {
    if (!is.null(dim(y)) || !(is.factor(y) || is.logical(y) || is.numeric(y) ||
                              is.character(y))) {
      stop("'y' must be a vector of classes or a matrix of class counts for ", what,
           call. = FALSE)
    }
    if (length(y) != n) {
      stop("'y' must have one value per row of 'x' (", n, "), not ", length(y), call. = FALSE)
    }
    if (anyNA(y)) stop("'y' must not contain NA values", call. = FALSE)
    f <- if (is.factor(y)) droplevels(y) else factor(y)
    classes <- levels(f)
    y <- matrix(0, n, nlevels(f))
    y[cbind(seq_len(n), as.integer(f))] <- 1
  }
  K <- ncol(y)
  if (K < 2L) {
    stop("'y' has only one class: ", what, " needs at least two", call. = FALSE)
  }
  total <- rowSums(y)
  if (!any(total > 0)) stop("'y' holds no counts", call. = FALSE)
  if (any(colSums(y) == 0)) {
    stop("'y' has a class with no observations (column ",
         which(colSums(y) == 0)[1L], "): drop it", call. = FALSE)
  }
  if (any(total != 1)) {
    ## counts: proportions, the row totals moved into the weights
    weights <- (weights %||% rep(1, n)) * total
    y <- y / ifelse(total > 0, total, 1)
  }
  list(y = y, classes = classes, weights = weights)
}

## An n x K offset of a multi-column family (a vector is taken for every
## class alike? no: glmnet asks for the matrix), checked; NULL stays NULL.
check_multi_offset <- function(offset, n, K, what = "offset") {
  if (is.null(offset)) return(NULL)
  if (is.data.frame(offset)) offset <- as.matrix(offset)
  rows <- if (what == "offset") "'x'" else "'newx'"
  if (!is.matrix(offset) || !is.numeric(offset) || nrow(offset) != n || ncol(offset) != K) {
    stop("'", what, "' must be a numeric matrix with one row per row of ", rows, " (", n,
         ") and one column per class or response (", K, ")", call. = FALSE)
  }
  if (!all_finite(offset)) stop("'", what, "' must be finite (no NA, NaN or Inf)", call. = FALSE)
  storage.mode(offset) <- "double"
  unname(offset)
}

check_type_multinomial <- function(type.multinomial, fam) {
  if (is.null(type.multinomial)) return(fam$name == "mgaussian")
  if (fam$name != "multinomial") {
    stop("'type.multinomial' applies to family \"multinomial\" only, not to ",
         family_label(fam$name %||% "this family"), call. = FALSE)
  }
  type <- check_choice(type.multinomial, c("ungrouped", "grouped"), "type.multinomial")
  type == "grouped"
}

## Checks the arguments of a multi-column fit and builds its stacked model.
multi_args <- function(x, y, fam, group, subgroup, alpha, penalty.factor, group.weight,
                       subgroup.factor, lower.limits, upper.limits, standardize, intercept,
                       tol, maxit, hole = NULL, weights = NULL, offset = NULL, exclude = NULL,
                       type.multinomial = NULL, standardize.response = FALSE) {
  grouped <- check_type_multinomial(type.multinomial, fam)
  standardize.response <- check_flag(standardize.response, "standardize.response")
  if (standardize.response && fam$name != "mgaussian") {
    stop("'standardize.response' applies to family \"mgaussian\" only", call. = FALSE)
  }
  x <- check_design(x)
  n <- nrow(x) - (hole$len %||% 0L)
  p <- ncol(x)
  if (!is.null(weights)) weights <- check_weights(weights, n) %||% rep(1, n)
  resp <- check_multi_response(y, n, fam, weights)
  Y <- resp$y
  K <- ncol(Y)
  weights <- if (is.null(resp$weights)) NULL else check_weights(resp$weights, n)
  offset <- check_multi_offset(offset, n, K)
  alpha <- check_alpha(alpha)
  standardize <- check_flag(standardize, "standardize")
  intercept <- check_flag(intercept, "intercept")
  ug <- user_groups(group, subgroup, p)
  penalty.factor <- if (is.null(penalty.factor)) rep(1, p) else
    check_factors(penalty.factor, "penalty.factor", p, "column of 'x'")
  sizes <- tabulate(ug$index, ug$n)
  group.weight <- if (is.null(group.weight)) sqrt(sizes) else
    per_group(group.weight, "group.weight", as.character(ug$levels),
              function(v) check_factors(v, "group.weight", ug$n, "group"))
  subgroup.factor <- check_real(subgroup.factor, "subgroup.factor")
  if (!is.finite(subgroup.factor) || subgroup.factor < 0) {
    stop("'subgroup.factor' must be finite and non-negative", call. = FALSE)
  }
  limits <- check_limits(lower.limits, upper.limits, as.character(ug$levels))
  tol <- check_tol(tol)
  maxit <- check_count(maxit, "maxit", min = 1)
  exclude <- check_exclude(exclude, p, colnames(x))
  base <- build_model(x, NULL, fam, ug, alpha, penalty.factor, group.weight, subgroup.factor,
                      limits, standardize, intercept, hole, weights, NULL, exclude = exclude,
                      fold_single = grouped)
  multinomial <- fam$name == "multinomial"
  m <- stack_model(base, K, grouped, intercept, multinomial)
  ## The response on the solver's scale: mgaussian responses divided by their
  ## standard deviations (standardize.response) and then by one common
  ## scale, so that the tolerance means the same whatever their units.
  ysd <- rep(1, K)
  if (!multinomial) {
    ## the offset comes off first, in the responses' own units
    if (!is.null(offset)) Y <- Y - offset
    if (standardize.response) {
      ww <- weights %||% rep(1, n)
      ysd <- vapply(seq_len(K), function(k) {
        yk <- Y[, k]
        c0 <- if (intercept) sum(ww * yk) / n else 0
        s <- sqrt(sum(ww * (yk - c0)^2) / n)
        if (s > 0) s else 1
      }, 1)
      Y <- sweep(Y, 2L, ysd, "/")
    }
    z <- if (intercept) sweep(Y, 2L, colMeans(Y)) else Y
    m$yscale <- response_scale(as.vector(z), FALSE)
    Y <- Y / m$yscale
  }
  m$loss <- if (multinomial) loss_codes[["multinomial"]] else
    if (is.null(weights)) loss_codes[["least_squares"]] else loss_codes[["gaussian"]]
  m$ls <- FALSE
  m$ysd <- ysd
  m$grouped <- grouped
  m$multinomial <- multinomial
  m$yfam <- Y
  m$y <- as.vector(Y)
  m$user_offset <- offset
  m$offset <- if (multinomial && !is.null(offset)) as.vector(offset)
  m$user_weights <- weights
  m$weights <- if (!is.null(weights)) rep(weights, K)
  m$family <- fam$name
  list(x = x, model = m, groups = ug, classes = resp$classes, tol = tol, maxit = maxit)
}

## X' V for the n x K matrix V, over the rows a fit with `hole` sees: p x K.
design_crossprod <- function(x, hole, V) {
  if (is.null(hole)) {
    return(if (is_sparse_design(x)) as.matrix(Matrix::crossprod(x, V)) else crossprod(x, V))
  }
  vapply(seq_len(ncol(V)), function(k) {
    .Call(C_kv_column_stats, c(design_args(x, hole),
                               list(centre = 0L, standardize = 0L, v = V[, k])))$xv
  }, numeric(ncol(x)))
}

## The stacked linear predictor (n x K) of solver coefficients `coef`
## (intercept slot first, then the solver's columns), on the rows seen.
stacked_eta <- function(x, m, coef) {
  K <- m$classes
  n <- m$n
  solver <- m
  solver$yscale <- 1
  solver$ysd <- rep(1, K)
  B <- class_coefficients(coef[-1L], solver, 1L)
  eta <- matrix(rep(B$a0[, 1L], each = n), n, K)
  b <- matrix(B$beta, m$p, K)
  nz <- which(rowSums(abs(b)) > 0)
  if (length(nz)) {
    xs <- seen_rows(x[, nz, drop = FALSE], m$hole)
    eta <- eta + as.matrix(xs %*% b[nz, , drop = FALSE])
  }
  if (m$multinomial && !is.null(m$user_offset)) eta <- eta + m$user_offset
  eta
}

## Pseudo-residuals (n x K, the negative gradient of the loss times n) and
## the loss's deviance at the stacked linear predictor `eta` (solver scale).
multi_at <- function(m, eta) {
  Y <- m$yfam
  w <- m$user_weights %||% rep(1, m$n)
  if (m$multinomial) {
    top <- apply(eta, 1L, max)
    e <- exp(eta - top)
    s <- rowSums(e)
    P <- e / s
    logp <- eta - top - log(s)
    dev <- 2 * sum(w * rowSums(ifelse(Y > 0, Y * (log(Y) - logp), 0)))
    list(u = w * (Y - P), dev = dev)
  } else {
    r <- Y - eta
    list(u = w * r, dev = sum(w * r^2))
  }
}

## The null model (intercepts and unpenalized columns): solver coefficients,
## the gradient there in the solver's columns and scale, and the deviances.
## With unpenalized columns or an offset it is fitted by the path engine at
## a penalty value that keeps every penalized group at zero.
multi_null <- function(x, m) {
  K <- m$classes
  n <- m$n
  P <- m$n_solver_vars
  coef <- numeric(P + 1L)
  w <- m$user_weights %||% rep(1, n)
  Y <- m$yfam
  if (m$stacked_intercepts) {
    mean_y <- colSums(w * Y) / sum(w)
    coef[1L + m$p * K + seq_len(K)] <- if (m$multinomial) log(mean_y) - mean(log(mean_y)) else
      mean_y
  }
  closed <- m$n_free_groups == (if (m$stacked_intercepts) K else 0L) &&
    (is.null(m$user_offset) || !m$multinomial || !m$stacked_intercepts)
  if (!closed) {
    big <- 1e200
    res <- engine_path(x, m, big, lambda_before = big, tol = 1e-14, maxit = 1e6,
                       max_nonzero = m$n_solver_groups, capacity = m$n_solver_groups,
                       start = coef)
    if (res$error_code != 0L) stop("the null model could not be fitted", call. = FALSE)
    coef <- c(0, res$beta[, 1L])
  }
  eta <- stacked_eta(x, m, coef)
  at <- multi_at(m, eta)
  ## intercept-only (or empty) model's deviance, for dev.ratio
  null_eta <- matrix(0, n, K)
  if (!is.null(m$user_offset) && m$multinomial) null_eta <- m$user_offset
  if (m$stacked_intercepts) {
    icpt <- if (m$multinomial && !is.null(m$user_offset)) {
      multinomial_offset_intercepts(m, w)
    } else if (m$multinomial) {
      log(colSums(w * Y) / sum(w))
    } else {
      colSums(w * Y) / sum(w)
    }
    null_eta <- null_eta + rep(icpt, each = n)
  }
  nulldev <- multi_at(m, null_eta)$dev
  xu <- design_crossprod(x, m$hole, at$u)
  su <- colSums(at$u)
  g <- numeric(P)
  j <- seq_len(m$p)
  for (k in seq_len(K)) {
    g[(j - 1L) * K + k] <- (xu[m$map, k] - m$center * su[k]) * m$scale / (n * K)
  }
  if (m$stacked_intercepts) g[m$p * K + seq_len(K)] <- su / (n * K)
  list(coef = coef, gradient = g, grad_source = at$u, nulldev = nulldev * m$yscale^2,
       nulldev_solver = nulldev)
}

## Intercepts of the intercept-only multinomial model with an offset, by
## Newton steps on the K intercepts (the last fixed at 0).
multinomial_offset_intercepts <- function(m, w) {
  K <- m$classes
  a <- numeric(K)
  for (it in 1:50) {
    eta <- m$user_offset + rep(a, each = m$n)
    at <- multi_at(m, eta)
    top <- apply(eta, 1L, max)
    e <- exp(eta - top)
    P <- e / rowSums(e)
    g <- colSums(at$u)[-K]
    H <- -crossprod(P[, -K, drop = FALSE] * sqrt(w))
    diag(H) <- diag(H) + colSums(w * P[, -K, drop = FALSE])
    step <- solve(H, g)
    a[-K] <- a[-K] + step
    if (max(abs(step)) < 1e-12) break
  }
  a - mean(a)
}

## Solver coefficients (the solver's columns, fits in columns) in glmnet's
## layout: a0, K x nfit, and beta, a p x K x nfit array whose slices
## class_list() hands out as a list of K matrices. Intercepts and
## coefficients on the user's scale.
class_coefficients <- function(beta, m, nfit) {
  K <- m$classes
  p <- m$p
  beta <- matrix(beta, ncol = nfit)
  out <- array(0, c(p, K, nfit))
  a0 <- matrix(0, K, nfit)
  j <- seq_len(p)
  for (k in seq_len(K)) {
    b <- beta[(j - 1L) * K + k, , drop = FALSE] * m$scale
    shift <- colSums(b * m$center)
    out[m$map, k, ] <- b
    a0[k, ] <- if (m$stacked_intercepts) beta[p * K + k, ] - shift else -shift
  }
  scale <- m$yscale * m$ysd
  for (k in seq_len(K)) {
    out[, k, ] <- out[, k, ] * scale[k]
    a0[k, ] <- a0[k, ] * scale[k]
  }
  list(a0 = a0, beta = aperm(out, c(1L, 3L, 2L)))  # p x nfit x K
}

## One p x nfit matrix per class, named as glmnet names them.
class_list <- function(beta3, classes, rows, cols) {
  out <- lapply(seq_along(classes), function(k) {
    b <- beta3[, , k, drop = TRUE]
    dim(b) <- dim(beta3)[1:2]
    dimnames(b) <- list(rows, cols)
    b
  })
  names(out) <- classes
  out
}

## The path of a multi-column family: korvane()'s fit for these families.
multi_fit <- function(x, y, family, fam, group, subgroup, alpha, lambda, nlambda,
                      lambda.min.ratio, standardize, intercept, penalty.factor, group.weight,
                      subgroup.factor, lower.limits, upper.limits, tol, maxit, dfmax, pmax,
                      exclude, weights, offset, type.multinomial, standardize.response,
                      hole = NULL) {
  a <- multi_args(x, y, fam, group, subgroup, alpha, penalty.factor, group.weight,
                  subgroup.factor, lower.limits, upper.limits, standardize, intercept, tol,
                  maxit, hole, weights, offset, exclude, type.multinomial, standardize.response)
  x <- a$x
  m <- a$model
  K <- m$classes
  nm <- multi_null(x, m)
  lmax <- lambda_max(x, m, nm, nm$gradient) * K
  if (is.null(lambda)) {
    check_lambda_max(lmax)
    nlambda <- check_count(nlambda, "nlambda", min = 1)
    if (nlambda > 1e6) stop("'nlambda' must be at most 1e6", call. = FALSE)
    lambda.min.ratio <- check_real(lambda.min.ratio, "lambda.min.ratio")
    if (!(lambda.min.ratio > 0 && lambda.min.ratio < 1)) {
      stop("'lambda.min.ratio' must lie strictly between 0 and 1", call. = FALSE)
    }
    if (!(lmax > 0)) {
      warning("no penalized column can enter the model (the response is constant, or ",
              "every penalized column is constant): returning the null model", call. = FALSE)
      lambda <- 0
    } else {
      lambda <- lmax * lambda.min.ratio^(seq(0, 1, length.out = nlambda))
    }
  } else {
    lambda <- check_lambda(lambda)
    if (length(lambda) > 1e6) stop("'lambda' must hold at most 1e6 values", call. = FALSE)
  }
  if (as.double(m$n_solver_vars) * length(lambda) > 2^31 - 1) {
    stop("'nlambda' is too large for this design: ncol(x) * K * nlambda must stay below ",
         2^31 - 1, call. = FALSE)
  }
  if (!is.null(dfmax)) dfmax <- check_count(dfmax, "dfmax", min = 0)
  if (!is.null(pmax)) pmax <- check_count(pmax, "pmax", min = 1)
  ## The solver's curvatures are the user's over K, and its changes, weighed
  ## by them, 1 / K^2 of the user's: so is the tolerance they are held to.
  res <- engine_path(x, m, lambda, lambda_before = max(lmax, lambda[1L]), tol = a$tol / K^2,
                     maxit = a$maxit, max_nonzero = m$n_solver_groups,
                     capacity = m$n_solver_groups, start = nm$coef,
                     start_gradient = nm$gradient)
  nfit <- fitted_count(res$error_code, res$n_fitted, a$maxit, pmax)
  fit <- multi_result(res, nfit, m, a$groups, x, nm, a$classes)
  fit$lambda_max <- lmax
  fit$offset <- !is.null(m$user_offset)
  fit$settings <- list(alpha = m$alpha, standardize = m$standardize, intercept = m$intercept,
                       subgroup.factor = m$subgroup_factor)
  if (!is.null(pmax)) {
    ## variables ever nonzero, as glmnet counts them
    nzv <- Reduce(`|`, lapply(fit$beta, function(b) b != 0))
    first_in <- apply(nzv, 1L, function(r) if (any(r)) which(r)[1L] else NA_integer_)
    counts <- vapply(seq_len(nfit), function(l) sum(first_in <= l, na.rm = TRUE), 1L)
    over <- which(counts > pmax)
    if (length(over)) {
      l <- over[1L]
      fitted_count(-10000L - l, nfit, NA, pmax)
      fit <- subset_multi(fit, seq_len(l - 1L))
    }
  }
  if (!is.null(dfmax)) {
    over <- which(fit$df > dfmax)
    if (length(over) && over[1L] < length(fit$lambda)) fit <- subset_multi(fit, seq_len(over[1L]))
  }
  fit
}

subset_multi <- function(fit, keep) {
  for (nm in c("lambda", "df", "dfgroup", "dev.ratio", "deviance", "n_active")) {
    if (!is.null(fit[[nm]])) fit[[nm]] <- fit[[nm]][keep]
  }
  fit$a0 <- fit$a0[, keep, drop = FALSE]
  fit$dfmat <- fit$dfmat[, keep, drop = FALSE]
  fit$beta <- lapply(fit$beta, function(b) b[, keep, drop = FALSE])
  fit$dim <- c(fit$dim[1L], length(keep))
  fit
}

## The fit object of a multi-column family, in glmnet's layout.
multi_result <- function(res, nfit, m, ug, x, nm, classes) {
  keep <- seq_len(nfit)
  steps <- paste0("s", keep - 1L)
  P <- m$n_solver_vars
  cb <- class_coefficients(res$beta[, keep, drop = FALSE], m, nfit)
  if (m$multinomial && m$stacked_intercepts) {
    cb$a0 <- sweep(cb$a0, 2L, colMeans(cb$a0))
  }
  if (!all(is.finite(cb$a0)) || !all(is.finite(cb$beta))) {
    stop("the fit produced values that are not finite: the data are out of the range ",
         "double precision can fit (values of 'x' or 'y' too large or too small); ",
         "rescale them", call. = FALSE)
  }
  K <- m$classes
  rows <- colnames(x) %||% default_colnames(m$p)
  beta <- class_list(cb$beta, classes, rows, steps)
  a0 <- cb$a0
  dimnames(a0) <- list(classes, steps)
  nz <- cb$beta != 0
  dfmat <- t(apply(nz, c(2L, 3L), sum))
  dim(dfmat) <- c(K, nfit)
  dimnames(dfmat) <- list(classes, steps)
  anyv <- apply(nz, c(1L, 2L), any)
  dim(anyv) <- c(m$p, nfit)
  df <- colSums(anyv)
  dfgroup <- vapply(keep, function(l) length(unique(ug$index[anyv[, l]])), 1L)
  ## deviance: the solver's mean over n K values
  dev_solver <- (res$dev_solver %||% res$deviance)[keep] * m$n * K
  dev <- res$deviance[keep] * m$n * K
  ratio <- if (nm$nulldev_solver > 0) 1 - dev_solver / nm$nulldev_solver else rep(0, nfit)
  structure(list(
    a0 = a0, beta = beta, dfmat = dfmat, df = df, dfgroup = dfgroup,
    lambda = res$lambda[keep], dev.ratio = ratio,
    nulldev = nm$nulldev, deviance = dev,
    family = m$family, classnames = classes, grouped = m$grouped,
    n_active = res$n_active[keep], npasses = res$npasses,
    group = ug$group, subgroup = ug$subgroup, group_levels = ug$levels,
    nobs = m$n, dim = c(m$p, nfit)),
    class = c(if (m$multinomial) "korvane_multinomial" else "korvane_mgaussian",
              "korvane_multi", "korvane"))
}

## korvane_state() does not take the multi-column families yet: its state
## holds one column per variable.
multi_not_here <- function(what, fam) {
  stop(what, " does not take family \"", fam$name, "\" yet: fit its path with korvane()",
       call. = FALSE)
}

## ---- cross-validation --------------------------------------------------

## The held-out linear predictors of a multi-column fold fit at the rows
## `rows` of x: n_out x K x nfit.
multi_fold_eta <- function(fit, x, rows, offset) {
  K <- length(fit$classnames)
  nfit <- length(fit$lambda)
  eta <- array(0, c(length(rows), K, nfit))
  for (k in seq_len(K)) {
    eta[, k, ] <- linear_predictor(fit$a0[k, ], fit$beta[[k]], x, rows)
    if (!is.null(offset)) eta[, k, ] <- eta[, k, ] + offset[, k]
  }
  eta
}

## A fold's error at each fit, the weighted mean over its observations of
##   multinomial: "deviance" -2 sum_k y_k log p_k (p clipped to
##     [1e-5, 1 - 1e-5], as cv.glmnet clips it), "class" the share of the
##     observation outside its most probable class, "mse" sum_k (y_k - p_k)^2,
##     "mae" sum_k |y_k - p_k|;
##   mgaussian: "mse" (and "deviance") sum_k (y_k - eta_k)^2, "mae" the
##     sum of the absolute errors.
multi_fold_error <- function(eta, Y, w, measure, kind) {
  nfit <- dim(eta)[3L]
  vapply(seq_len(nfit), function(l) {
    e <- eta[, , l, drop = FALSE]
    dim(e) <- dim(eta)[1:2]
    per_obs <- if (kind == "multinomial") {
      p <- exp(e - apply(e, 1L, max))
      p <- p / rowSums(p)
      switch(measure,
        deviance = -2 * rowSums(Y * log(pmin(pmax(p, 1e-5), 1 - 1e-5))),
        class = 1 - Y[cbind(seq_len(nrow(Y)), max.col(p, ties.method = "first"))],
        mse = rowSums((Y - p)^2),
        mae = rowSums(abs(Y - p)))
    } else {
      switch(measure, mae = rowSums(abs(Y - e)), rowSums((Y - e)^2))
    }
    sum(w * per_obs) / sum(w)
  }, 1)
}
