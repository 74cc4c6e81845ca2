## The user function that fits a penalized path: checks, translation, the
## compiled path, and the fit object in the user's terms. korvane() takes a
## design matrix and a response (the default method, here) or a model formula
## and a data frame (R/formula.R, which builds the design and calls this one).

korvane <- function(x, ...) UseMethod("korvane")

korvane.default <- function(x, y, family = c("gaussian", "binomial", "poisson", "multinomial",
                                             "cox", "mgaussian"), group = NULL,
                    subgroup = NULL,
                    alpha = 0.95, lambda = NULL, nlambda = 100L,
                    lambda.min.ratio = ifelse(nrow(x) < ncol(x), 0.01, 1e-4),
                    standardize = TRUE, intercept = TRUE,
                    penalty.factor = NULL, group.weight = NULL, subgroup.factor = 1,
                    lower.limits = -Inf, upper.limits = Inf,
                    tol = 1e-12, maxit = 1e6, dfmax = NULL, pmax = NULL,
                    thresh = NULL, exclude = NULL, weights = NULL, offset = NULL,
                    ties = c("breslow", "efron"), strata = NULL,
                    type.multinomial = NULL, standardize.response = FALSE, ...) {
  unused_arguments(...)
  cl <- match.call()
  cl[[1L]] <- as.name("korvane")
  # a big.matrix descriptor has no dimensions of its own: read them (and
  # check the matrix) before the default lambda.min.ratio asks for them
  if (is_big_matrix(x)) x <- big_design(x)
  if (!is.null(thresh) && !missing(tol)) {
    stop("give the tolerance as 'tol' or as 'thresh', not both", call. = FALSE)
  }
  fit <- korvane_fit(x, y, family, group, subgroup, alpha, lambda, nlambda, lambda.min.ratio,
                     standardize, intercept, penalty.factor, group.weight, subgroup.factor,
                     lower.limits, upper.limits, tol, maxit, dfmax, pmax, thresh, exclude,
                     weights, offset, ties, strata, type.multinomial, standardize.response)
  fit$call <- cl
  fit
}

## The fit of korvane(), with its arguments and defaults, on the rows of `x`
## outside the block `hole` (see design_args): a fold's training part of a
## design whose rows are sorted by fold, fitted in place.
korvane_fit <- function(hole = NULL) {
  ## glmnet's name for the tolerance
  if (!is.null(thresh)) tol <- check_tol(thresh, "thresh")
  fam <- check_family(family)
  if (is_multi(fam)) {
    return(multi_fit(x, y, family, fam, group, subgroup, alpha, lambda, nlambda,
                     lambda.min.ratio, standardize, intercept, penalty.factor, group.weight,
                     subgroup.factor, lower.limits, upper.limits, tol, maxit, dfmax, pmax,
                     exclude, weights, offset, type.multinomial, standardize.response, hole))
  }
  if (!is.null(type.multinomial)) {
    stop("'type.multinomial' applies to family \"multinomial\" only, not to family ",
         family_label(fam$name), call. = FALSE)
  }
  if (!isFALSE(standardize.response)) {
    stop("'standardize.response' applies to family \"mgaussian\" only", call. = FALSE)
  }
  a <- korvane_args(x, y, family, group, subgroup, alpha, penalty.factor, group.weight,
                    subgroup.factor, lower.limits, upper.limits, standardize, intercept,
                    tol, maxit, hole, weights, offset, exclude, ties, strata)
  x <- a$x
  m <- a$model
  ug <- a$groups

  nm <- null_model(x, m)
  g <- null_gradient(x, m, nm)
  lmax <- lambda_max(x, m, nm, g)
  lambda <- path_lambda(lmax, lambda, nlambda, lambda.min.ratio)
  lim <- path_limits(m, ug, dfmax, pmax)
  start <- solver_start(m, nm$a0, nm$beta)
  start_gradient <- NULL
  if (!is.null(m$null_fit)) {
    ## The intercept alone: the path starts from exactly the intercept the
    ## residual was formed with, and takes the gradient there as formed above
    ## instead of a sweep of its own.
    start[1L] <- m$null_fit$a0
    if (all(is.finite(g))) start_gradient <- g
  }

  ## The path starts from the null model (intercept and free columns fitted).
  dn <- list(colnames(x) %||% default_colnames(m$p), paste0("s", seq_along(lambda) - 1L))
  res <- if (m$fam$kind == "outside") {
    outer_newton_path(x, m, lambda, lambda_before = max(lmax, lambda[1L]), tol = a$tol,
                      maxit = a$maxit, a0 = nm$a0, beta = nm$beta, dimnames = dn)
  } else {
    engine_path(x, m, lambda, lambda_before = max(lmax, lambda[1L]), tol = a$tol,
                maxit = a$maxit, max_nonzero = lim$max_nonzero, capacity = lim$capacity,
                start = start, start_gradient = start_gradient, dimnames = dn)
  }
  nfit <- fitted_count(res$error_code, res$n_fitted, a$maxit, lim$pmax)
  fit <- path_result(res, nfit, m, ug, x, nm)
  fit$lambda_max <- lmax
  fit$classes <- a$classes
  fit$offset <- !is.null(m$user_offset)
  fit$settings <- list(alpha = m$alpha, standardize = m$standardize, intercept = m$intercept,
                       subgroup.factor = m$subgroup_factor)
  if (!is.null(pmax) && m$lasso) fit <- truncate_pmax(fit, lim$pmax, ug$index, m$free)
  if (!is.null(dfmax) && m$lasso) fit <- truncate_dfmax(fit, lim$dfmax)
  fit
}

## The penalty values of a path: the user's `lambda`, checked, or nlambda
## values from lmax down to lmax * lambda.min.ratio, evenly spaced in log.
path_lambda <- function(lmax, lambda, nlambda, lambda.min.ratio) {
  if (!is.null(lambda)) {
    lambda <- check_lambda(lambda)
    if (length(lambda) > 1e6) stop("'lambda' must hold at most 1e6 values", call. = FALSE)
    return(lambda)
  }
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
    return(0)
  }
  lmax * lambda.min.ratio^(seq(0, 1, length.out = nlambda))
}

## The largest useful penalty value divides the gradient by the penalty
## factors: a factor that is tiny next to the gradient (a subnormal number,
## say) sends it past the largest double, and no sequence can start there.
## `hint`: the caller can give 'lambda' instead.
check_lambda_max <- function(lmax, hint = TRUE) {
  if (!is.finite(lmax)) {
    stop("the largest useful penalty value is not finite: some 'penalty.factor' or ",
         "'group.weight' values are too small next to the others (such a column or ",
         "group is in effect unpenalized: give it 0)", if (hint) ", or give 'lambda'",
         call. = FALSE)
  }
  lmax
}
formals(korvane_fit) <- c(formals(korvane.default)[names(formals(korvane.default)) != "..."],
                         formals(korvane_fit))

## The generic's `...` reaches the default method, which knows every
## argument it takes: anything else is a mistake the user must hear of.
unused_arguments <- function(...) {
  if (!...length()) return(invisible())
  nm <- ...names() %||% rep("", ...length())
  stop("unused argument", if (...length() > 1L) "s", ": ",
       paste(ifelse(nzchar(nm), nm, "(unnamed)"), collapse = ", "), call. = FALSE)
}

## Checks every argument the path and the warm-start fits share and builds the
## solver's problem.
korvane_args <- function(x, y, family, group, subgroup, alpha, penalty.factor, group.weight,
                         subgroup.factor, lower.limits, upper.limits, standardize, intercept,
                         tol, maxit, hole = NULL, weights = NULL, offset = NULL,
                         exclude = NULL, ties = "breslow", strata = NULL) {
  fam <- check_family(family)
  x <- check_design(x)
  n <- nrow(x) - (hole$len %||% 0L)
  p <- ncol(x)
  cox <- fam$kind == "cox"
  if (!cox && !is.null(strata)) stop("'strata' is for family \"cox\" only", call. = FALSE)
  resp <- if (cox) cox_response(y, n, strata, ties) else check_family_response(y, n, fam)
  classes <- resp$classes
  if (is.function(exclude)) exclude <- exclude_from(exclude, x, y, weights, hole)
  checked <- check_weights(weights, n)
  if (!is.null(resp$weights)) {
    ## a binomial matrix of counts: proportions weighed by their trials,
    ## fitted by the logit of the general family loss
    classes <- resp$count_classes
    if (fam$native) fam <- check_family(stats::binomial())
    weights <- (if (is.null(weights)) 1 else weights) * resp$weights
    checked <- check_weights(weights, n)
  }
  unit <- deviance_unit(weights, n)  # the user's weights, sound once checked
  weights <- checked
  offset <- check_offset(offset, n)
  alpha <- check_alpha(alpha)
  standardize <- check_flag(standardize, "standardize")
  intercept <- check_flag(intercept, "intercept")
  ## the partial likelihood has no intercept: it is ignored, as glmnet does
  if (cox) intercept <- FALSE
  pa <- penalty_args(x, group, subgroup, penalty.factor, group.weight, subgroup.factor,
                     lower.limits, upper.limits, tol, maxit, exclude)
  m <- build_model(x, resp$y, fam, pa$groups, alpha, pa$penalty.factor, pa$group.weight,
                   pa$subgroup.factor, pa$limits, standardize, intercept, hole, weights, offset,
                   exclude = pa$exclude, surv = resp$surv)
  m$dev_unit <- unit
  list(x = x, model = m, groups = pa$groups, classes = classes, tol = pa$tol, maxit = pa$maxit)
}

## Checks the arguments of the penalty and the solver that every family
## shares: the user's groups, penalty factors, group weights, subgroup
## factor, box limits, tolerance, pass limit and excluded columns.
penalty_args <- function(x, group, subgroup, penalty.factor, group.weight, subgroup.factor,
                         lower.limits, upper.limits, tol, maxit, exclude) {
  p <- ncol(x)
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
  list(groups = ug, penalty.factor = penalty.factor, group.weight = group.weight,
       subgroup.factor = subgroup.factor, limits = limits, tol = tol, maxit = maxit,
       exclude = exclude)
}

## `exclude` given as a function, as glmnet takes it: called with the rows
## the fit sees, x, y and weights (all one when none are given), it returns
## the columns to leave out.
exclude_from <- function(fun, x, y, weights, hole) {
  xs <- seen_rows(x, hole)
  w <- weights %||% rep(1, nrow(xs))
  out <- tryCatch(fun(x = xs, y = y, weights = w), error = function(e) {
    stop("'exclude', a function, failed: ", conditionMessage(e), call. = FALSE)
  })
  if (is.logical(out) && length(out) == ncol(x) && !anyNA(out)) out <- which(out)
  out
}

## Limits of the path in the solver's groups: the free columns' groups come
## on top of the user's counts. With alpha = 1 the solver's groups are single
## columns, so a limit on user groups is applied to the result instead.
path_limits <- function(m, ug, dfmax, pmax) {
  nsg <- m$n_solver_groups
  if (!is.null(dfmax)) dfmax <- check_count(dfmax, "dfmax", min = 0)
  if (!is.null(pmax)) pmax <- check_count(pmax, "pmax", min = 1)
  max_nonzero <- if (is.null(dfmax) || m$lasso) nsg else min(nsg, dfmax + m$n_free_groups)
  capacity <- if (is.null(pmax) || m$lasso) nsg else min(nsg, pmax + m$n_free_groups)
  list(max_nonzero = max_nonzero, capacity = capacity, dfmax = dfmax, pmax = pmax)
}

## pmax on the user's groups for a lasso path, whose solver groups are single
## columns: the path keeps the fits before the first one at which more than
## pmax groups have ever had a nonzero penalized column, with the warning of
## the other paths (unpenalized columns count, there as here, in no group).
truncate_pmax <- function(fit, pmax, group_index, free) {
  nfit <- length(fit$lambda)
  ever <- logical(max(group_index))
  for (l in seq_len(nfit)) {
    ever[group_index[fit$beta[, l] != 0 & !free]] <- TRUE
    if (sum(ever) > pmax) {
      fitted_count(-10000L - l, nfit, NA, pmax)
      return(subset_path(fit, seq_len(l - 1L)))
    }
  }
  fit
}

truncate_dfmax <- function(fit, dfmax) {
  over <- which(fit$dfgroup > dfmax)
  if (length(over) && over[1L] < length(fit$lambda)) {
    keep <- seq_len(over[1L])
    fit <- subset_path(fit, keep)
  }
  fit
}

subset_path <- function(fit, keep) {
  for (nm in c("a0", "lambda", "df", "dfgroup", "dev.ratio", "deviance", "n_active")) {
    if (!is.null(fit[[nm]])) fit[[nm]] <- fit[[nm]][keep]
  }
  fit$beta <- fit$beta[, keep, drop = FALSE]
  fit
}

## Number of fits the solver stored, from its status. Failures that leave no
## usable fit become R errors; limits hit part-way along the path become
## warnings and the fits before that index are kept.
fitted_count <- function(code, n_fitted, maxit, pmax) {
  if (code == 0L) return(n_fitted)
  if (code == 10000L) {
    stop("no group can enter the model: every group weight is zero", call. = FALSE)
  }
  if (code < 0L && code > -10000L) {
    l <- -code
    if (l <= 1L) {
      stop("the pass limit 'maxit' (", maxit, ") was reached at the first penalty value; ",
           "no fit was stored. Increase 'maxit' or 'tol'", call. = FALSE)
    }
    warning("the pass limit 'maxit' (", maxit, ") was reached at penalty value ", l,
            "; returning the ", l - 1L, " fit(s) before it", call. = FALSE)
    return(l - 1L)
  }
  if (code <= -10001L) {
    l <- -10000L - code
    if (l <= 1L) {
      stop("more groups became nonzero than 'pmax' (", pmax, ") allows at the first ",
           "penalty value; no fit was stored", call. = FALSE)
    }
    warning("more groups became nonzero than 'pmax' (", pmax, ") allows at penalty ",
            "value ", l, "; returning the ", l - 1L, " fit(s) before it", call. = FALSE)
    return(l - 1L)
  }
  stop("the solver returned the unknown status ", code, call. = FALSE)
}

## The fit object in the user's terms: coefficients in the user's column
## order and scale, intercepts, deviances and counts.
path_result <- function(res, nfit, m, ug, x, nm) {
  nulldev <- nm$nulldev
  keep <- seq_len(nfit)
  steps <- paste0("s", keep - 1L)
  beta <- if (nfit == ncol(res$beta)) res$beta else res$beta[, keep, drop = FALSE]
  if (is.null(dimnames(beta))) {
    dimnames(beta) <- list(colnames(x) %||% default_colnames(m$p), steps)
  }
  a0 <- res$a0[keep]
  if (m$fam$kind == "cox") a0[] <- 0  # no intercept: the centres' shift is no part of it
  names(a0) <- steps
  dev <- res$deviance[keep] * m$n * (m$dev_unit %||% 1)
  ## the fraction explained from the solver's own scale, where it is finite
  ## even when the deviance in the user's units overflows
  ratio <- if (nm$nulldev_solver > 0) {
    (res$dev_solver %||% res$deviance)[keep] * m$n / nm$nulldev_solver
  } else rep(1, nfit)
  if (!res$finite || any(!is.finite(ratio))) {
    stop("the fit produced values that are not finite: the data are out of the range ",
         "double precision can fit (values of 'x' or 'y' too large or too small); ",
         "rescale them", call. = FALSE)
  }
  ## Nonzero columns and groups per fit, counted by the compiled path.
  df <- res$df[keep]
  dfgroup <- res$dfgroup[keep]
  structure(list(
    a0 = a0, beta = beta, lambda = res$lambda[keep],
    df = df, dfgroup = dfgroup,
    dev.ratio = if (nm$nulldev_solver > 0) 1 - ratio else rep(0, nfit),
    nulldev = nulldev, deviance = dev,
    family = m$family, n_active = res$n_active[keep], npasses = res$npasses,
    group = ug$group, subgroup = ug$subgroup, group_levels = ug$levels,
    nobs = m$n, dim = c(m$p, nfit)),
    class = "korvane")
}

## Names V1, V2, ... of the columns of a design without column names. The
## vector of the last width asked for is kept: a path, its folds and its
## refits name the same columns again and again.
name_memo <- new.env(parent = emptyenv())
default_colnames <- function(p) {
  if (!identical(name_memo$p, p)) {
    name_memo$names <- paste0("V", seq_len(p))
    name_memo$p <- p
  }
  name_memo$names
}
