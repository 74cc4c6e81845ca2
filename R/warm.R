## Warm-start fits at one penalty value at a time: the caller walks the path,
## and each fit starts from the coefficients of the one before. The model,
## its arguments and their translation are those of korvane().

korvane_state <- function(x, y, family = c("gaussian", "binomial", "poisson"), group = NULL,
                          subgroup = NULL, alpha = 0.95, standardize = TRUE, intercept = TRUE,
                          penalty.factor = NULL, group.weight = NULL, subgroup.factor = 1,
                          lower.limits = -Inf, upper.limits = Inf, tol = 1e-12, maxit = 1e6,
                          weights = NULL, offset = NULL) {
  a <- korvane_args(x, y, family, group, subgroup, alpha, penalty.factor, group.weight,
                    subgroup.factor, lower.limits, upper.limits, standardize, intercept,
                    tol, maxit, weights = weights, offset = offset)
  x <- a$x
  m <- a$model
  nm <- null_model(x, m)
  lmax <- lambda_max(x, m, nm)
  ## The first fit starts from the null model: intercept and free columns.
  structure(list(
    x = x, model = m, groups = a$groups, classes = a$classes, tol = a$tol, maxit = a$maxit,
    lambda_max = lmax, nulldev = nm$nulldev,
    a0 = nm$a0, beta = nm$beta, lambda = NA_real_, deviance = NA_real_,
    npasses = 0L, steps = 0L),
    class = "korvane_state")
}

korvane_step <- function(state, lambda) {
  check_state(state)
  lambda <- check_real(lambda, "lambda")
  if (!is.finite(lambda) || lambda < 0) {
    stop("'lambda' must be a finite non-negative number", call. = FALSE)
  }
  m <- state$model
  previous <- if (is.na(state$lambda)) max(state$lambda_max, lambda) else state$lambda
  start <- solver_start(m, state$a0, state$beta)
  nsg <- m$n_solver_groups
  res <- if (m$fam$kind == "outside") {
    outer_newton_path(state$x, m, lambda, lambda_before = previous, tol = state$tol,
                      maxit = state$maxit, a0 = state$a0, beta = state$beta)
  } else {
    engine_path(state$x, m, lambda, lambda_before = previous, tol = state$tol,
                maxit = state$maxit, max_nonzero = nsg, capacity = nsg, start = start)
  }
  if (res$error_code != 0L) {
    if (res$error_code < 0L && res$error_code > -10000L) {
      stop("the pass limit 'maxit' (", state$maxit, ") was reached at lambda = ",
           format(lambda), "; the state is left as it was. Increase 'maxit' or 'tol'",
           call. = FALSE)
    }
    fitted_count(res$error_code, 0L, state$maxit, nsg)
  }
  beta <- res$beta[, 1L]
  if (!all(is.finite(beta)) || !is.finite(res$a0[1L])) {
    stop("the fit produced values that are not finite; rescale 'x' or 'y'", call. = FALSE)
  }
  state$beta <- beta
  state$a0 <- res$a0[1L]
  state$lambda <- lambda
  state$deviance <- res$deviance[1L] * m$n
  state$npasses <- state$npasses + res$npasses
  state$steps <- state$steps + 1L
  state
}

## A state is the caller's to keep between fits; every field the fit reads is
## checked before it is used.
check_state <- function(state) {
  if (!inherits(state, "korvane_state")) {
    stop("'state' must come from korvane_state() or korvane_step()", call. = FALSE)
  }
  m <- state$model
  bad <- function(what) {
    stop("'state' is damaged (", what, "); create it again with korvane_state()",
         call. = FALSE)
  }
  if (!inherits(m, "korvane_model")) bad("its model is missing")
  x <- state$x
  p <- m$p
  if (!(is_sparse_design(x) || is.matrix(x)) || nrow(x) != m$n || ncol(x) != p) {
    bad("its design does not match its model")
  }
  if (!is.double(state$beta) || length(state$beta) != p || !all(is.finite(state$beta))) {
    bad("'beta' must hold one finite number per column")
  }
  if (!is.double(state$a0) || length(state$a0) != 1L || !is.finite(state$a0)) {
    bad("'a0' must be one finite number")
  }
  if (!is.numeric(state$lambda) || length(state$lambda) != 1L) bad("'lambda'")
  if (!is.integer(state$steps) || length(state$steps) != 1L || is.na(state$steps) ||
      state$steps < 0L) bad("'steps'")
  ng <- m$n_solver_groups
  ok <- is.integer(m$map) && length(m$map) == p && !anyNA(m$map) &&
    identical(sort(m$map), seq_len(p)) &&
    is.double(m$y) && length(m$y) == m$n &&
    is.integer(m$group_first) && length(m$group_first) == ng &&
    is.integer(m$group_last) && length(m$group_last) == ng &&
    length(m$group_weight) == ng && length(m$curvature) == ng &&
    length(m$lower) == ng && length(m$upper) == ng &&
    length(m$var_weight) == p && length(m$scale) == p && length(m$center) == p &&
    length(m$var_lower) == p && length(m$var_upper) == p &&
    length(m$gsub_first) == ng && length(m$gsub_last) == ng &&
    length(m$sub_first) == length(m$sub_last) &&
    is.integer(m$loss) && length(m$loss) == 1L && m$loss %in% loss_codes &&
    (is.null(m$weights) || (is.double(m$weights) && length(m$weights) == m$n &&
                            all(is.finite(m$weights)) && all(m$weights >= 0))) &&
    (is.null(m$offset) || (is.double(m$offset) && length(m$offset) == m$n &&
                           all(is.finite(m$offset)))) &&
    (m$loss != loss_codes[["least_squares"]] || (is.null(m$weights) && is.null(m$offset))) &&
    (m$loss != loss_codes[["glm"]] ||
       (length(m$link) == 1L && m$link %in% link_codes &&
          length(m$variance) == 1L && m$variance %in% variance_codes))
  if (!ok) bad("its model's layout is inconsistent")
  if (ng > 0L && (m$group_first[1L] != 1L || m$group_last[ng] != p ||
                  any(m$group_last < m$group_first) ||
                  any(m$group_first[-1L] != m$group_last[-ng] + 1L))) {
    bad("its groups do not cover the columns")
  }
  ns <- length(m$sub_first)
  if (ns > 0L && (any(m$sub_first < 1L) || any(m$sub_last > p) ||
                  any(m$sub_last < m$sub_first))) bad("its subgroups")
  if (any(m$gsub_first < 1L) || any(m$gsub_last > ns)) bad("its subgroup ranges")
  invisible(TRUE)
}

coef.korvane_state <- function(object, ...) {
  b <- c(object$a0, object$beta)
  names(b) <- c("(Intercept)", colnames(object$x) %||% default_colnames(ncol(object$x)))
  b
}

predict.korvane_state <- function(object, newx, type = c("link", "response", "class"),
                                  newoffset = NULL, ...) {
  type <- match.arg(type)
  if (missing(newx)) {
    newx <- object$x
    if (is.null(newoffset)) newoffset <- object$model$user_offset
  }
  newx <- check_newx(newx, length(object$beta))
  eta <- drop(as.matrix(newx %*% object$beta)) + object$a0 +
    check_newoffset(newoffset, !is.null(object$model$user_offset), nrow(newx))
  link_to_type(eta, type, object$model$family, object$classes)
}

print.korvane_state <- function(x, ...) {
  if (x$steps == 0L) {
    cat("korvane warm-start state: nothing fitted yet\n")
  } else {
    cat(sprintf("korvane warm-start state after %d fit(s): lambda = %.6g, %d nonzero coefficient(s), %d passes\n",
                x$steps, x$lambda, sum(x$beta != 0), x$npasses))
  }
  invisible(x)
}
