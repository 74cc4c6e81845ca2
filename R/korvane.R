## The user function that fits a penalized path, and its helpers.
##
## The compiled path routines receive every argument by reference and trust
## their inputs, so everything they rely on (layout rules, extents, finite
## values, limits) is checked here before the call.

korvane <- function(x, y, group = seq_len(ncol(x)), subgroup = NULL,
                    family = c("gaussian", "binomial"),
                    lambda = NULL, nlambda = 100L,
                    lambda_min_ratio = if (nrow(x) < ncol(x) || family == "binomial") 0.01 else 1e-4,
                    subgroup_factor = 1, element_factor = 1,
                    group_weight = NULL, var_weight = NULL,
                    lower = -Inf, upper = Inf, intercept = TRUE,
                    tol = 1e-12, max_passes = 1e6,
                    max_nonzero_groups = NULL, max_active_groups = NULL) {
  cl <- match.call()
  family <- match.arg(family)
  logistic <- family == "binomial"

  x <- check_design(x)
  n <- nrow(x)
  p <- ncol(x)
  if (logistic) {
    labels <- check_labels(y, n)
    y <- labels$y
  } else {
    y <- check_response(y, n)
  }

  lay <- group_layout(group, subgroup, p)
  ng <- lay$n_groups

  ## Penalty sequence: generated from the data, or the caller's own.
  generated <- is.null(lambda)
  if (generated) {
    nlambda <- check_count(nlambda, "nlambda", min = 2)
    lambda_min_ratio <- check_real(lambda_min_ratio, "lambda_min_ratio")
    if (!(lambda_min_ratio > 0 && lambda_min_ratio < 1)) {
      stop("'lambda_min_ratio' must lie strictly between 0 and 1", call. = FALSE)
    }
    lambda_ratio <- lambda_min_ratio
    user_lambda <- double(nlambda)
  } else {
    user_lambda <- check_lambda(lambda)
    nlambda <- length(user_lambda)
    lambda_ratio <- 1
  }
  if (as.double(p) * nlambda > .Machine$integer.max) {
    stop("'nlambda' is too large for this design: ncol(x) * nlambda must stay ",
         "below ", .Machine$integer.max, call. = FALSE)
  }

  sparse <- is_sparse_design(x)
  subgroup_factor <- check_per_lambda(subgroup_factor, "subgroup_factor", nlambda, sparse)
  element_factor <- check_per_lambda(element_factor, "element_factor", nlambda, sparse)

  set <- check_settings(lay, p, group_weight, var_weight, lower, upper, intercept, tol,
                        max_passes, max_active_groups)
  group_weight <- set$group_weight
  var_weight <- set$var_weight
  lower <- set$lower
  upper <- set$upper
  tol <- set$tol
  max_passes <- set$max_passes
  max_active_groups <- set$max_active_groups
  max_nonzero_groups <- if (is.null(max_nonzero_groups)) ng else
    check_count(max_nonzero_groups, "max_nonzero_groups", min = 0)
  capacity <- set$capacity

  ## The logistic loss has curvature at most 1/4 of the least-squares one.
  curvature <- group_curvature(x, lay$first, lay$last) / if (logistic) 4 else 1

  ## The logistic routines read their factors at positions 0 .. nlambda; the
  ## search for the first value of a generated sequence reads position 0 and
  ## its solution is stored as fit 2, so position 0 carries fit 2's factors.
  factors <- function(f) {
    if (!logistic) return(f)
    c(if (generated) f[min(2L, nlambda)] else f[1L], f)
  }
  routine <- paste0(if (logistic) "log_" else "",
                    if (sparse) "spmat_four" else "sparse_four")

  ## The dense and the compressed-column routine take the same arguments but
  ## for the design itself.
  design <- if (sparse) {
    list(design_values = x@x, design_rows = x@i + 1L, design_colptr = x@p + 1L,
         n_stored = length(x@x))
  } else {
    list(design = x)
  }
  res <- do.call(.Fortran, c(list(routine,
    n_groups = ng,
    group_size = lay$size,
    group_first = lay$first,
    group_last = lay$last,
    group_curvature = curvature,
    n_obs = n,
    n_vars = p),
    design, list(
    response = y,
    group_weight = as.double(group_weight),
    var_weight = as.double(var_weight),
    max_nonzero_groups = max_nonzero_groups,
    max_active_groups = capacity,
    n_lambda = nlambda,
    lambda_ratio = as.double(lambda_ratio),
    user_lambda = as.double(user_lambda),
    tolerance = tol,
    max_passes = max_passes,
    fit_intercept = as.integer(intercept),
    n_fitted = 0L,
    intercept_path = double(nlambda),
    coef_path = double(p * nlambda),
    active_groups = integer(capacity),
    n_active_path = integer(nlambda),
    lambda_path = double(nlambda),
    n_passes = 0L,
    error_code = 0L),
    if (!logistic) list(mse_path = double(nlambda)),
    list(
    subgroup_factor = factors(subgroup_factor),
    element_factor = factors(element_factor),
    lower_bound = lower,
    upper_bound = upper,
    n_subgroups = lay$n_subgroups,
    subgroup_first = lay$sub_first,
    subgroup_last = lay$sub_last,
    group_sub_first = lay$gsub_first,
    group_sub_last = lay$gsub_last,
    NAOK = TRUE, PACKAGE = "korvane")))

  nfit <- fitted_count(res$error_code, res$n_fitted, max_passes, max_active_groups)

  keep <- seq_len(nfit)
  beta <- matrix(res$coef_path, p, nlambda)[, keep, drop = FALSE]
  steps <- paste0("s", keep)
  dimnames(beta) <- list(colnames(x) %||% paste0("V", seq_len(p)), steps)
  a0 <- res$intercept_path[keep]
  names(a0) <- steps
  lambda_out <- res$lambda_path[keep]
  n_active <- res$n_active_path[keep]
  ## With a generated sequence fit 1 is the empty model, one step above the
  ## first value fitted; the routine writes only its penalty value and mean
  ## square there.
  if (generated && nfit >= 1L) {
    beta[, 1L] <- 0
    a0[1L] <- 0
    n_active[1L] <- 0L
  }
  gid <- lay$group_index
  df <- if (nfit > 0L) {
    as.integer(colSums(rowsum((beta != 0) * 1, gid, reorder = TRUE) > 0))
  } else integer(0)
  n_entered <- if (nfit > 0L) max(n_active) else 0L

  structure(list(
    a0 = a0,
    beta = beta,
    lambda = lambda_out,
    mse = if (logistic) NULL else res$mse_path[keep],
    family = family,
    classes = if (logistic) labels$classes else NULL,
    n_active = n_active,
    df = df,
    npasses = res$n_passes,
    active_groups = lay$group_ids[res$active_groups[seq_len(n_entered)]],
    group = group,
    subgroup = subgroup,
    group_weight = as.double(group_weight),
    var_weight = as.double(var_weight),
    subgroup_factor = subgroup_factor[keep],
    element_factor = element_factor[keep],
    lower = lower,
    upper = upper,
    intercept = intercept,
    generated_lambda = generated,
    lambda_ratio = if (generated) res$lambda_ratio else NA_real_,
    nobs = n,
    call = cl),
    class = "korvane")
}

`%||%` <- function(a, b) if (is.null(a)) b else a

## Number of fits the routine stored, from its error code. Failures that leave
## no usable fit become R errors; limits hit part-way along the path become
## warnings and the fits before that index are kept.
fitted_count <- function(code, n_fitted, max_passes, max_active_groups) {
  if (code == 0L) return(n_fitted)
  if (code == 10000L) {
    stop("no group can enter the model: every 'group_weight' is zero", call. = FALSE)
  }
  if (code == 10001L) {
    stop("the pass limit 'max_passes' (", max_passes, ") was reached while ",
         "searching for the first penalty value; no fit was stored. ",
         "Increase 'max_passes' or 'tol'", call. = FALSE)
  }
  if (code < 0L && code > -10000L) {
    l <- -code
    if (l <= 1L) {
      stop("the pass limit 'max_passes' (", max_passes, ") was reached at the ",
           "first penalty value; no fit was stored. Increase 'max_passes' or 'tol'",
           call. = FALSE)
    }
    warning("the pass limit 'max_passes' (", max_passes, ") was reached at ",
            "penalty value ", l, "; returning the ", l - 1L, " fit(s) before it",
            call. = FALSE)
    return(l - 1L)
  }
  if (code <= -10001L) {
    l <- -10000L - code
    if (l <= 1L) {
      stop("more groups became nonzero than 'max_active_groups' (",
           max_active_groups, ") allows at the first penalty value; no fit ",
           "was stored", call. = FALSE)
    }
    warning("more groups became nonzero than 'max_active_groups' (",
            max_active_groups, ") allows at penalty value ", l,
            "; returning the ", l - 1L, " fit(s) before it", call. = FALSE)
    return(l - 1L)
  }
  stop("the fitting routine returned the unknown status ", code, call. = FALSE)
}

check_design <- function(x) {
  if (is_sparse_design(x)) {
    x <- as_column_compressed(x)
  } else if (!is.matrix(x) || !is.numeric(x)) {
    stop("'x' must be a numeric matrix, dense or sparse (a 'sparseMatrix' of the ",
         "Matrix package)", call. = FALSE)
  }
  if (nrow(x) < 2L) stop("'x' must have at least 2 rows", call. = FALSE)
  if (ncol(x) < 1L) stop("'x' must have at least 1 column", call. = FALSE)
  if (as.double(nrow(x)) * ncol(x) > .Machine$integer.max && !is_sparse_design(x)) {
    stop("'x' is too large: at most ", .Machine$integer.max, " entries", call. = FALSE)
  }
  values <- if (is_sparse_design(x)) x@x else x
  if (!all_finite(values)) stop("'x' must not contain NA, NaN or infinite values", call. = FALSE)
  if (!is_sparse_design(x) && !is.double(x)) storage.mode(x) <- "double"
  x
}

is_sparse_design <- function(x) isS4(x) && methods::is(x, "sparseMatrix")

## The compressed-column form with double values that the sparse routine reads.
as_column_compressed <- function(x) {
  if (!requireNamespace("Matrix", quietly = TRUE)) {
    stop("a sparse 'x' needs the Matrix package", call. = FALSE)
  }
  if (!methods::is(x, "dgCMatrix")) {
    x <- tryCatch({
      x <- methods::as(x, "CsparseMatrix")
      x <- methods::as(x, "generalMatrix")
      methods::as(x, "dMatrix")
    }, error = function(e) {
      stop("'x' could not be turned into a numeric compressed-column matrix: ",
           conditionMessage(e), call. = FALSE)
    })
  }
  x
}

## Two classes, as a factor, logical, character or numeric vector; coded -1
## for the first class and +1 for the second (sorted order unless a factor).
check_labels <- function(y, n) {
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!is.null(dim(y)) || !(is.factor(y) || is.logical(y) || is.numeric(y) ||
                            is.character(y))) {
    stop("'y' must be a vector of two classes for family \"binomial\"", call. = FALSE)
  }
  if (length(y) != n) {
    stop("'y' must have one value per row of 'x' (", n, "), not ", length(y), call. = FALSE)
  }
  if (anyNA(y)) stop("'y' must not contain NA values", call. = FALSE)
  f <- if (is.factor(y)) droplevels(y) else factor(y)
  if (nlevels(f) != 2L) {
    stop("'y' must have exactly two classes for family \"binomial\", not ", nlevels(f),
         call. = FALSE)
  }
  list(y = ifelse(as.integer(f) == 2L, 1, -1), classes = levels(f))
}

check_response <- function(y, n) {
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  if (!is.numeric(y) || !is.null(dim(y))) stop("'y' must be a numeric vector", call. = FALSE)
  if (length(y) != n) {
    stop("'y' must have one value per row of 'x' (", n, "), not ", length(y), call. = FALSE)
  }
  if (!all_finite(y)) stop("'y' must not contain NA, NaN or infinite values", call. = FALSE)
  as.double(y)
}

## TRUE when no entry is NA, NaN or infinite. A finite sum settles it without
## the full-size logical vector of is.finite(); only a non-finite sum (which a
## sum of large finite values can also give) needs the entry-wise check.
all_finite <- function(v) {
  if (is.integer(v)) return(!anyNA(v))
  is.finite(sum(v)) || all(is.finite(v))
}

check_real <- function(v, name) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v)) {
    stop("'", name, "' must be a single number", call. = FALSE)
  }
  as.double(v)
}

check_count <- function(v, name, min) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v) || !is.finite(v) ||
      v != round(v) || v < min || v > .Machine$integer.max) {
    stop("'", name, "' must be a single whole number of at least ", min,
         call. = FALSE)
  }
  as.integer(v)
}

check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) < 1L) {
    stop("'lambda' must be a non-empty numeric vector (or NULL)", call. = FALSE)
  }
  if (!all(is.finite(lambda))) stop("'lambda' must be finite", call. = FALSE)
  if (any(lambda < 0)) stop("'lambda' must be non-negative", call. = FALSE)
  if (length(lambda) > 1L && any(diff(lambda) >= 0)) {
    stop("'lambda' must be strictly decreasing", call. = FALSE)
  }
  as.double(lambda)
}

## Per-penalty-value factors; the compressed-column routine reads one factor
## for the whole path.
## The settings a path and a warm-start state share: weights (group weights
## default to the square root of the group size), boxes containing 0, the
## intercept flag, the tolerance and the limits. The capacity of the active
## list is max_active_groups capped by the number of groups: no more can
## become nonzero.
check_settings <- function(lay, p, group_weight, var_weight, lower, upper, intercept, tol,
                           max_passes, max_active_groups) {
  ng <- lay$n_groups
  if (is.null(group_weight)) {
    group_weight <- sqrt(lay$size)
  } else {
    group_weight <- check_weights(group_weight, "group_weight", ng, "group")
    if (!any(group_weight > 0)) {
      stop("'group_weight' must have at least one positive entry", call. = FALSE)
    }
  }
  var_weight <- if (is.null(var_weight)) rep(1, p) else
    check_weights(var_weight, "var_weight", p, "column of 'x'")
  lower <- check_bound(lower, "lower", ng)
  upper <- check_bound(upper, "upper", ng)
  if (any(lower > 0)) stop("'lower' must be non-positive (each box must contain 0)", call. = FALSE)
  if (any(upper < 0)) stop("'upper' must be non-negative (each box must contain 0)", call. = FALSE)
  if (!is.logical(intercept) || length(intercept) != 1L || is.na(intercept)) {
    stop("'intercept' must be TRUE or FALSE", call. = FALSE)
  }
  tol <- check_real(tol, "tol")
  if (!(tol > 0) || !is.finite(tol)) stop("'tol' must be a positive finite number", call. = FALSE)
  max_passes <- check_count(max_passes, "max_passes", min = 1)
  max_active_groups <- if (is.null(max_active_groups)) ng else
    check_count(max_active_groups, "max_active_groups", min = 1)
  list(group_weight = as.double(group_weight), var_weight = as.double(var_weight),
       lower = lower, upper = upper, tol = tol, max_passes = max_passes,
       max_active_groups = max_active_groups, capacity = min(max_active_groups, ng))
}

check_per_lambda <- function(v, name, nlambda, single = FALSE) {
  if (!is.numeric(v) || !(length(v) %in% c(1L, nlambda))) {
    stop("'", name, "' must be a single number or one per penalty value (",
         nlambda, ")", call. = FALSE)
  }
  if (!all(is.finite(v)) || any(v < 0)) {
    stop("'", name, "' must be finite and non-negative", call. = FALSE)
  }
  if (single && any(v != v[1L])) {
    stop("'", name, "' must be a single number when 'x' is a sparse matrix", call. = FALSE)
  }
  rep_len(as.double(v), nlambda)
}

check_weights <- function(v, name, len, what) {
  if (!is.numeric(v) || !(length(v) %in% c(1L, len))) {
    stop("'", name, "' must be a single number or one per ", what, " (", len, ")",
         call. = FALSE)
  }
  if (!all(is.finite(v)) || any(v < 0)) {
    stop("'", name, "' must be finite and non-negative", call. = FALSE)
  }
  rep_len(as.double(v), len)
}

check_bound <- function(v, name, ng) {
  if (!is.numeric(v) || !(length(v) %in% c(1L, ng)) || anyNA(v)) {
    stop("'", name, "' must be a single number or one per group (", ng,
         "), without NA", call. = FALSE)
  }
  rep_len(as.double(v), ng)
}

## Runs of equal values: start and end of each run and its value.
value_runs <- function(v) {
  n <- length(v)
  if (n == 0L) return(list(start = integer(0), end = integer(0), value = v[0]))
  brk <- which(v[-1L] != v[-n])
  start <- c(1L, brk + 1L)
  end <- c(brk, n)
  list(start = start, end = end, value = v[start])
}

## Turns per-column group and subgroup ids into the routine's 1-based layout
## arrays. A group is a run of columns; its first column (the head) lies in no
## subgroup; its subgroups are runs inside it, the first one starting right
## after the head. Columns after the head may also lie in no subgroup.
group_layout <- function(group, subgroup, p) {
  if (is.null(group) || !is.atomic(group) || length(group) != p) {
    stop("'group' must give one group id per column of 'x' (", p, ")", call. = FALSE)
  }
  if (anyNA(group)) stop("'group' must not contain NA", call. = FALSE)
  gkey <- as.character(group)
  gr <- value_runs(gkey)
  if (anyDuplicated(gr$value)) {
    bad <- gr$value[anyDuplicated(gr$value)]
    stop("'group' must list each group as one contiguous run of columns; group '",
         bad, "' is split", call. = FALSE)
  }
  ng <- length(gr$start)
  group_index <- rep.int(seq_len(ng), gr$end - gr$start + 1L)

  sub_first <- integer(0)
  sub_last <- integer(0)
  gsub_first <- integer(ng)
  gsub_last <- integer(ng)
  if (is.null(subgroup)) {
    gsub_first[] <- 1L
    gsub_last[] <- 0L
  } else {
    if (!is.atomic(subgroup) || length(subgroup) != p) {
      stop("'subgroup' must give one subgroup id (or NA) per column of 'x' (", p, ")",
           call. = FALSE)
    }
    skey <- as.character(subgroup)
    heads <- gr$start
    if (any(!is.na(skey[heads]))) {
      j <- heads[!is.na(skey[heads])][1L]
      stop("'subgroup' must be NA at the first column of each group (column ", j,
           " heads group '", gr$value[group_index[j]], "')", call. = FALSE)
    }
    ## Subgroup ids are read within their group, so the same id may name
    ## subgroups of different groups. A run that reaches into the next group
    ## would cover that group's head, which is refused above.
    skey_run <- ifelse(is.na(skey), NA_character_, paste(group_index, skey, sep = "\r"))
    sr <- value_runs(ifelse(is.na(skey_run), "", skey_run))
    inside <- sr$value != ""
    sr <- lapply(sr, `[`, inside)
    if (anyDuplicated(sr$value)) {
      bad <- skey[sr$start[anyDuplicated(sr$value)]]
      stop("'subgroup' must list each subgroup as one contiguous run of columns; ",
           "subgroup '", bad, "' is split", call. = FALSE)
    }
    owner <- group_index[sr$start]
    sub_first <- as.integer(sr$start)
    sub_last <- as.integer(sr$end)
    k <- 0L
    for (g in seq_len(ng)) {
      mine <- which(owner == g)
      if (length(mine)) {
        if (sub_first[mine[1L]] != heads[g] + 1L) {
          stop("'subgroup': the first subgroup of group '", gr$value[g],
               "' must start at the column right after the group's first column (",
               heads[g] + 1L, ")", call. = FALSE)
        }
        gsub_first[g] <- mine[1L]
        gsub_last[g] <- mine[length(mine)]
        k <- mine[length(mine)]
      } else {
        gsub_first[g] <- k + 1L
        gsub_last[g] <- k
      }
    }
  }

  list(n_groups = ng,
       first = as.integer(gr$start),
       last = as.integer(gr$end),
       size = as.integer(gr$end - gr$start + 1L),
       group_ids = group[gr$start],
       group_index = group_index,
       n_subgroups = length(sub_first),
       sub_first = sub_first,
       sub_last = sub_last,
       gsub_first = as.integer(gsub_first),
       gsub_last = as.integer(gsub_last))
}

## Majorization constant of each group: the largest eigenvalue of X_g'X_g / n,
## the Lipschitz constant of the loss gradient over the group's coefficients.
## A column of zeros (or a group of them) gets a tiny positive floor relative to
## the other groups, so that the block step 1 / curvature stays finite; such a
## group has a zero gradient and never moves.
group_curvature <- function(x, first, last) {
  n <- nrow(x)
  curv <- numeric(length(first))
  single <- first == last
  ## Singleton groups: the squared column norm, one BLAS product per column,
  ## so that no temporary of the design's size is formed.
  sq <- if (is_sparse_design(x)) {
    Matrix::colSums(x[, first[single], drop = FALSE]^2)
  } else {
    vapply(first[single], function(j) crossprod(x[, j])[1L], numeric(1))
  }
  curv[single] <- sq / n
  for (g in which(!single)) {
    xg <- x[, first[g]:last[g], drop = FALSE]
    if (is_sparse_design(xg)) xg <- as.matrix(xg)
    cp <- if (ncol(xg) <= n) crossprod(xg) else tcrossprod(xg)
    curv[g] <- max(eigen(cp, symmetric = TRUE, only.values = TRUE)$values) / n
  }
  top <- max(curv)
  floor <- if (top > 0) top * .Machine$double.eps else 1
  pmax(curv, floor)
}
