## Warm-start fits at one penalty value at a time: the caller walks the path,
## and the state (residual, screened and working groups, active list) is
## carried from one fit to the next.

korvane_state <- function(x, y, group = seq_len(ncol(x)), lambda_factor = 1,
                          group_weight = NULL, var_weight = NULL,
                          lower = -Inf, upper = Inf, intercept = TRUE,
                          tol = 1e-12, max_passes = 1e6, max_active_groups = NULL) {
  x <- check_design(x)
  n <- nrow(x)
  p <- ncol(x)
  y <- check_response(y, n)
  lay <- group_layout(group, NULL, p)
  ng <- lay$n_groups
  lambda_factor <- check_real(lambda_factor, "lambda_factor")
  if (!is.finite(lambda_factor) || lambda_factor < 0) {
    stop("'lambda_factor' must be finite and non-negative", call. = FALSE)
  }
  set <- check_settings(lay, p, group_weight, var_weight, lower, upper, intercept, tol,
                        max_passes, max_active_groups)

  structure(list(
    x = x, y = y, layout = lay, group = group,
    curvature = group_curvature(x, lay$first, lay$last),
    group_weight = set$group_weight, var_weight = set$var_weight,
    lower = set$lower, upper = set$upper, lambda_factor = lambda_factor,
    intercept = intercept, tol = set$tol, max_passes = set$max_passes,
    max_active_groups = set$max_active_groups, capacity = set$capacity,
    ## the fit so far: nothing, so the residual is the response
    a0 = 0, beta = numeric(p), residual = y, lambda = NA_real_,
    in_strong_set = integer(ng), in_working_set = integer(ng),
    active_groups = integer(set$capacity), active_position = integer(ng), n_active = 0L,
    n_nonzero_groups = 0L, npasses = 0L, steps = 0L),
    class = "korvane_state")
}

korvane_step <- function(state, lambda, search = FALSE) {
  if (!inherits(state, "korvane_state")) {
    stop("'state' must come from korvane_state() or korvane_step()", call. = FALSE)
  }
  lambda <- check_real(lambda, "lambda")
  if (!is.finite(lambda) || lambda < 0) {
    stop("'lambda' must be a finite non-negative number", call. = FALSE)
  }
  if (!is.logical(search) || length(search) != 1L || is.na(search)) {
    stop("'search' must be TRUE or FALSE", call. = FALSE)
  }
  x <- state$x
  lay <- state$layout
  p <- ncol(x)
  sparse <- is_sparse_design(x)
  step <- state$steps + 1L
  ## With no previous value every group with a positive score is screened in.
  previous <- if (is.na(state$lambda)) Inf else state$lambda
  design <- if (sparse) {
    list(design_values = x@x, design_rows = x@i + 1L, design_colptr = x@p + 1L,
         n_stored = length(x@x))
  } else {
    list(design = x)
  }
  res <- do.call(.Fortran, c(list(if (sparse) "spmat_wsgl" else "wsgl",
    n_groups = lay$n_groups,
    group_size = lay$size,
    group_first = lay$first,
    group_last = lay$last,
    group_curvature = state$curvature,
    n_obs = nrow(x),
    n_vars = p),
    design, list(
    r = state$residual,
    group_weight = state$group_weight,
    var_weight = state$var_weight,
    max_active_groups = state$capacity,
    current_lambda = as.double(lambda),
    tolerance = state$tol,
    max_passes = state$max_passes,
    fit_intercept = as.integer(state$intercept),
    fitted_intercept = 0,
    fitted_coef = state$beta,
    active_groups = state$active_groups,
    active_position = state$active_position,
    n_active = state$n_active,
    n_passes = 0L,
    error_code = 0L,
    lambda_factor = state$lambda_factor,
    ignored_value = 0,
    lower_bound = state$lower,
    upper_bound = state$upper,
    in_strong_set = state$in_strong_set,
    in_working_set = state$in_working_set,
    start_intercept = state$a0,
    start_coef = state$beta,
    previous_lambda = as.double(previous),
    search_flag = as.integer(search),
    lambda_index = step,
    n_nonzero_groups = 0L,
    n_subgroups = 0L,
    NAOK = TRUE, PACKAGE = "korvane")))

  code <- res$error_code
  if (code == 10000L) {
    stop("no group can enter the model: every 'group_weight' is zero", call. = FALSE)
  }
  if (code < 0L && code > -10000L) {
    stop("the pass limit 'max_passes' (", state$max_passes, ") was reached at lambda = ",
         format(lambda), "; the state is left as it was. Increase 'max_passes' or 'tol'",
         call. = FALSE)
  }
  if (code <= -10001L) {
    stop("more groups became nonzero than 'max_active_groups' (", state$max_active_groups,
         ") allows at lambda = ", format(lambda), "; the state is left as it was",
         call. = FALSE)
  }
  ## fitted_coef holds the start values outside the active groups, which is
  ## where the fit keeps them too.
  state$beta <- res$fitted_coef
  state$a0 <- res$fitted_intercept
  state$residual <- res$r
  state$lambda <- res$current_lambda
  state$in_strong_set <- res$in_strong_set
  state$in_working_set <- res$in_working_set
  state$active_groups <- res$active_groups
  state$active_position <- res$active_position
  state$n_active <- res$n_active
  state$n_nonzero_groups <- res$n_nonzero_groups
  state$npasses <- state$npasses + res$n_passes
  state$steps <- step
  state
}

coef.korvane_state <- function(object, ...) {
  b <- c(object$a0, object$beta)
  names(b) <- c("(Intercept)", colnames(object$x) %||% paste0("V", seq_len(ncol(object$x))))
  b
}

predict.korvane_state <- function(object, newx, ...) {
  if (missing(newx)) newx <- object$x
  if (is.data.frame(newx)) newx <- as.matrix(newx)
  if (!is_sparse_design(newx) && (!is.matrix(newx) || !is.numeric(newx))) {
    stop("'newx' must be a numeric matrix, dense or sparse", call. = FALSE)
  }
  if (ncol(newx) != length(object$beta)) {
    stop("'newx' must have ", length(object$beta), " columns, like 'x'", call. = FALSE)
  }
  drop(as.matrix(newx %*% object$beta)) + object$a0
}

print.korvane_state <- function(x, ...) {
  if (x$steps == 0L) {
    cat("korvane warm-start state: nothing fitted yet\n")
  } else {
    cat(sprintf("korvane warm-start state after %d fit(s): lambda = %.6g, %d nonzero group(s), %d passes\n",
                x$steps, x$lambda, x$n_nonzero_groups, x$npasses))
  }
  invisible(x)
}
