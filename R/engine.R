## The calls of the compiled code, and nothing else: the front end's path
## entry (.Call, R's own vectors, no copy of the design) and the six
## registered routines (.Fortran, arguments by reference).

## One path of the solver's problem `m` (see build_model) over `lambda`.
## `start`: NULL, or the solver start vector (intercept, solver columns).
## `start_gradient`: NULL, or the gradient at that start in the solver's
## columns and scale (see null_gradient), which spares the path a sweep.
## `dimnames`: NULL, or the names of the coefficient matrix (given here, the
## matrix is named as it is made and never copied to be named).
## Penalty values and results are in the user's units: the solver's response
## is divided by m$yscale, and so are its penalty values.
engine_path <- function(x, m, lambda, lambda_before, tol, maxit, max_nonzero, capacity,
                        start = NULL, dimnames = NULL, start_gradient = NULL) {
  lambda_user <- lambda
  ## A stacked model's loss is a mean over its n K values: its penalty
  ## values are the user's over K (see stack_model).
  lambda <- lambda / (m$yscale * (m$classes %||% 1L))
  lambda_before <- lambda_before / (m$yscale * (m$classes %||% 1L))
  args <- c(design_args(x, m$hole), list(
    loss = as.integer(m$loss), weights = m$weights, offset = m$offset,
    link = as.integer(m$link %||% 0L), variance = as.integer(m$variance %||% 0L),
    map0 = m$map - 1L,
    center = if (any(m$center != 0)) m$center else NULL,
    scale = m$scale,
    y = m$y,
    group_first = m$group_first, group_last = m$group_last,
    sub_first = m$sub_first, sub_last = m$sub_last,
    gsub_first = m$gsub_first, gsub_last = m$gsub_last,
    group_weight = m$group_weight, var_weight = m$var_weight,
    curvature = m$curvature, lower = m$lower, upper = m$upper,
    var_lower = m$var_lower, var_upper = m$var_upper,
    lambda = as.double(lambda), lambda_before = as.double(lambda_before),
    subgroup_factor = m$subgroup_factor, element_factor = m$element_factor,
    tol = as.double(tol), max_passes = as.integer(maxit),
    max_active_groups = as.integer(capacity), intercept = as.integer(m$intercept),
    max_nonzero_groups = as.integer(max_nonzero),
    start = if (is.null(start)) NULL else as.double(start),
    start_gradient = if (is.null(start)) NULL else start_gradient,
    yscale = as.double(m$yscale)),
    if (!is.null(m$user_group)) list(user_group = m$user_group,
                                     n_user_groups = as.integer(m$n_user_groups)),
    if (!is.null(dimnames)) list(dimnames = dimnames),
    m$surv,
    if (!is.null(m$classes)) list(classes = as.integer(m$classes),
                                  stacked_intercepts = as.integer(m$stacked_intercepts),
                                  element_block = as.integer(m$element_block)),
    ## A diagnostic switch: least squares on a tall design without the whole
    ## cross-product matrix (the passes and checks then take products with
    ## the design), for comparing the two ways.
    if (isFALSE(getOption("korvane.full_gram"))) list(full_gram = 0L))
  ## Coefficients and intercepts come back multiplied by m$yscale.
  res <- .Call(C_kv_path, args)
  if (m$yscale != 1 || !is.null(m$classes)) {
    ## the fits are at the values asked for, exactly as given
    res$lambda[seq_len(res$n_fitted)] <- lambda_user[seq_len(res$n_fitted)]
    res$dev_solver <- res$deviance
    res$deviance <- res$deviance * m$yscale^2
  }
  res
}

## A least-squares or logistic path through the registered routine of the
## design's storage, with the routines' own layout and conventions (1-based
## layout arrays, variable 1 unpenalized, heads without an absolute-value
## term). `args` holds every routine argument but the design and outputs.
routine_path <- function(x, args, logistic = FALSE) {
  sparse <- is_sparse_design(x)
  nl <- args$n_lambda
  p <- ncol(x)
  design <- if (sparse) {
    list(design_values = x@x, design_rows = x@i + 1L, design_colptr = x@p + 1L,
         n_stored = length(x@x))
  } else {
    list(design = x)
  }
  routine <- paste0(if (logistic) "log_" else "", if (sparse) "spmat_four" else "sparse_four")
  ints <- c("n_groups", "group_size", "group_first", "group_last", "max_nonzero_groups",
            "max_active_groups", "n_lambda", "max_passes", "fit_intercept", "n_subgroups",
            "subgroup_first", "subgroup_last", "group_sub_first", "group_sub_last")
  for (nm in ints) args[[nm]] <- as.integer(args[[nm]])
  for (nm in setdiff(names(args), ints)) args[[nm]] <- as.double(args[[nm]])
  do.call(.Fortran, c(list(routine,
    n_groups = args$n_groups, group_size = args$group_size,
    group_first = args$group_first, group_last = args$group_last,
    group_curvature = args$group_curvature, n_obs = nrow(x), n_vars = p),
    design, list(
    response = args$response, group_weight = args$group_weight,
    var_weight = args$var_weight, max_nonzero_groups = args$max_nonzero_groups,
    max_active_groups = args$max_active_groups, n_lambda = nl,
    lambda_ratio = args$lambda_ratio, user_lambda = args$user_lambda,
    tolerance = args$tolerance, max_passes = args$max_passes,
    fit_intercept = args$fit_intercept, n_fitted = 0L,
    intercept_path = double(nl), coef_path = double(p * nl),
    active_groups = integer(args$max_active_groups), n_active_path = integer(nl),
    lambda_path = double(nl), n_passes = 0L, error_code = 0L),
    if (!logistic) list(mse_path = double(nl)),
    list(subgroup_factor = args$subgroup_factor, element_factor = args$element_factor,
    lower_bound = args$lower_bound, upper_bound = args$upper_bound,
    n_subgroups = args$n_subgroups, subgroup_first = args$subgroup_first,
    subgroup_last = args$subgroup_last, group_sub_first = args$group_sub_first,
    group_sub_last = args$group_sub_last, NAOK = TRUE, PACKAGE = "korvane")))
}

## The fingerprint of a design and a response (see kv_fingerprint): hashes
## of their dimensions and values, to recognise the data a model was built
## from.
data_fingerprint <- function(x, y) {
  .Call(C_kv_fingerprint, c(design_args(x), list(y = as.double(y))))
}
