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
  if (is.function(exclude)) exclude <- exclude_from(exclude, x, y, weights, hole)
  if (!is.null(weights)) {
    checked <- check_weights(weights, n)
    unit <- deviance_unit(weights, n)
    weights <- checked %||% rep(1, n)
  } else unit <- 1
  resp <- check_multi_response(y, n, fam, weights)
  Y <- resp$y
  K <- ncol(Y)
  ## count responses move their row totals into the weights
  unit <- unit * deviance_unit(resp$weights, n)
  weights <- if (is.null(resp$weights)) NULL else check_weights(resp$weights, n)
  offset <- check_multi_offset(offset, n, K)
  alpha <- check_alpha(alpha)
  standardize <- check_flag(standardize, "standardize")
  intercept <- check_flag(intercept, "intercept")
  pa <- penalty_args(x, group, subgroup, penalty.factor, group.weight, subgroup.factor,
                     lower.limits, upper.limits, tol, maxit, exclude)
  base <- build_model(x, NULL, fam, pa$groups, alpha, pa$penalty.factor, pa$group.weight,
                      pa$subgroup.factor, pa$limits, standardize, intercept, hole, weights, NULL,
                      exclude = pa$exclude, fold_single = grouped)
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
  m$dev_unit <- unit
  m$weights <- if (!is.null(weights)) rep(weights, K)
  m$family <- fam$name
  list(x = x, model = m, groups = pa$groups, classes = resp$classes, tol = pa$tol,
       maxit = pa$maxit)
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
  B <- class_coefficients(matrix(coef[-1L], ncol = 1L), solver, 1L)
  eta <- matrix(rep(B$a0[, 1L], each = n), n, K)
  b <- do.call(cbind, B$beta)  # p x K, sparse
  nz <- sort(unique(nonzero_entries(b)$i))
  if (length(nz)) {
    xs <- seen_rows(x[, nz, drop = FALSE], m$hole)
    eta <- eta + as.matrix(xs %*% as.matrix(b[nz, , drop = FALSE]))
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
  list(coef = coef, gradient = g, grad_source = at$u,
       nulldev = nulldev * m$yscale^2 * (m$dev_unit %||% 1), nulldev_solver = nulldev)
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

## Solver coefficients (the solver's columns and scale, fits in columns: a
## sparse matrix, or any matrix) in glmnet's layout, on the user's scale:
## a0, K x nfit, and beta, a list of one sparse p x nfit matrix per class
## named `classes`, with dimnames `rows` and `cols`. Only the stored entries
## are read and written: nothing of size p x nfit x K is made.
## The solver's row (j - 1) K + k is coefficient k of solver column j, user
## column map[j]; rows p K + k are the intercept columns.
class_coefficients <- function(beta, m, nfit, classes = NULL, rows = NULL, cols = NULL) {
  K <- m$classes
  p <- m$p
  nz <- nonzero_entries(beta)
  r <- nz$i - 1L
  k <- r %% K + 1L
  col <- nz$j
  icpt <- r >= p * K
  a0 <- matrix(0, K, nfit)
  if (any(icpt)) a0[cbind(k[icpt], col[icpt])] <- nz$x[icpt]
  coef <- !icpt
  v <- r[coef] %/% K + 1L
  k <- k[coef]
  col <- col[coef]
  b <- nz$x[coef] * m$scale[v]
  ## the centring moves into the intercepts: a0 - sum_j center_j b_j, summed
  ## in the order of the columns
  cen <- b * m$center[v]
  key <- (col - 1L) * K + k
  if (length(key)) {
    shift <- vapply(split(cen, key), sum, 1)
    at <- as.integer(names(shift))
    a0[at] <- a0[at] - shift
  }
  scale <- m$yscale * m$ysd
  b <- b * scale[k]
  a0 <- a0 * scale
  keep <- b != 0
  user_row <- m$map[v]
  beta <- lapply(seq_len(K), function(kk) {
    sel <- which(keep & k == kk)
    o <- sel[order(col[sel], user_row[sel], method = "radix")]
    methods::new("dgCMatrix", i = user_row[o] - 1L,
                 p = c(0L, cumsum(tabulate(col[o], nfit))), x = b[o], Dim = c(p, nfit),
                 Dimnames = list(rows, cols))
  })
  names(beta) <- classes
  list(a0 = a0, beta = beta)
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
  lambda <- path_lambda(lmax, lambda, nlambda, lambda.min.ratio)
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
    nz <- class_entries(fit$beta)
    first_in <- if (length(nz$i)) tapply(nz$j, nz$i, min) else integer(0)
    counts <- cumsum(tabulate(first_in, nfit))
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

## The nonzero entries of a list of per-class coefficient matrices, all
## classes together (see nonzero_entries).
class_entries <- function(beta) {
  e <- lapply(beta, nonzero_entries)
  list(i = unlist(lapply(e, `[[`, "i")), j = unlist(lapply(e, `[[`, "j")))
}

## The fit object of a multi-column family, in glmnet's layout.
multi_result <- function(res, nfit, m, ug, x, nm, classes) {
  keep <- seq_len(nfit)
  steps <- paste0("s", keep - 1L)
  rows <- colnames(x) %||% default_colnames(m$p)
  cb <- class_coefficients(res$beta[, keep, drop = FALSE], m, nfit, classes, rows, steps)
  if (m$multinomial && m$stacked_intercepts) {
    cb$a0 <- sweep(cb$a0, 2L, colMeans(cb$a0))
  }
  if (!all(is.finite(cb$a0)) || !all(vapply(cb$beta, function(b) all(is.finite(b@x)), NA))) {
    stop("the fit produced values that are not finite: the data are out of the range ",
         "double precision can fit (values of 'x' or 'y' too large or too small); ",
         "rescale them", call. = FALSE)
  }
  K <- m$classes
  beta <- cb$beta
  a0 <- cb$a0
  dimnames(a0) <- list(classes, steps)
  dfmat <- matrix(vapply(beta, function(b) diff(b@p), integer(nfit)), nfit, K)
  dfmat <- t(dfmat)
  dimnames(dfmat) <- list(classes, steps)
  ## variables and groups nonzero in some class, per fit
  nz <- class_entries(beta)
  fit_of <- function(i, size) {
    key <- unique((nz$j - 1) * size + (i - 1))  # one per (fit, variable or group)
    tabulate(key %/% size + 1, nfit)
  }
  df <- fit_of(nz$i, m$p)
  dfgroup <- fit_of(ug$index[nz$i], ug$n)
  ## deviance: the solver's mean over n K values
  dev_solver <- (res$dev_solver %||% res$deviance)[keep] * m$n * K
  dev <- res$deviance[keep] * m$n * K * (m$dev_unit %||% 1)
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
