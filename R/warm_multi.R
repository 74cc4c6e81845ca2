## Warm-start states of the families with K linear predictors per
## observation ("multinomial", "mgaussian"): the stacked model of R/multi.R
## fitted one penalty value at a time. A state holds the user's design, the
## stacked model (its n K response values, weights and offsets, class
## scaling, element block), the class names, and the fit: K intercepts and
## a p x K coefficient matrix on the user's scale.

## The state of a multi-column family at its null model (korvane_state()'s
## arguments, checked there or by multi_args).
multi_state <- function(x, y, fam, group, subgroup, alpha, standardize, intercept,
                        penalty.factor, group.weight, subgroup.factor, lower.limits,
                        upper.limits, tol, maxit, weights, offset, exclude, type.multinomial,
                        standardize.response) {
  a <- multi_args(x, y, fam, group, subgroup, alpha, penalty.factor, group.weight,
                  subgroup.factor, lower.limits, upper.limits, standardize, intercept, tol,
                  maxit, NULL, weights, offset, exclude, type.multinomial, standardize.response)
  x <- a$x
  m <- a$model
  nm <- multi_null(x, m)
  lmax <- check_lambda_max(lambda_max(x, m, nm, nm$gradient) * m$classes, hint = FALSE)
  m$fingerprint <- data_fingerprint(x, state_response(m))
  fit <- multi_state_fit(m, matrix(nm$coef[-1L], ncol = 1L), colnames(x), a$classes)
  seal_state(structure(list(
    x = x, model = m, groups = a$groups, classes = a$classes, tol = a$tol, maxit = a$maxit,
    lambda_max = lmax, nulldev = nm$nulldev, a0 = fit$a0, beta = fit$beta,
    lambda = NA_real_, deviance = NA_real_, npasses = 0L, steps = 0L),
    class = c("korvane_state_multi", "korvane_state")))
}

## One fit's solver coefficients (a one-column matrix, the solver's columns)
## as the state keeps them: K intercepts and a p x K matrix, user's scale,
## named by the columns of x and the classes; multinomial intercepts centred
## as the path centres them.
multi_state_fit <- function(m, coef, rows, classes) {
  cb <- class_coefficients(coef, m, 1L)
  a0 <- cb$a0[, 1L]
  if (m$multinomial && m$stacked_intercepts) a0 <- a0 - mean(a0)
  beta <- vapply(cb$beta, function(b) as.vector(b[, 1L]), numeric(m$p))
  dim(beta) <- c(m$p, m$classes)
  dimnames(beta) <- list(rows %||% default_colnames(m$p), classes)
  list(a0 = stats::setNames(a0, classes), beta = beta)
}

## The solver start vector (the intercept slot, unused, then the solver's
## columns) of user intercepts a0 (K) and coefficients beta (p x K): the
## inverse of class_coefficients().
multi_solver_start <- function(m, a0, beta) {
  K <- m$classes
  sc <- m$yscale * m$ysd
  b <- sweep(beta[m$map, , drop = FALSE], 2L, sc, "/")
  b[m$scale == 0, ] <- 0
  gamma <- b / ifelse(m$scale > 0, m$scale, 1)
  icpt <- if (m$stacked_intercepts) a0 / sc + colSums(m$center * b)
  c(0, as.vector(t(gamma)), icpt)
}

## One step of a multi-column state to `lambda` (korvane_step()).
multi_step <- function(state, lambda) {
  m <- state$model
  K <- m$classes
  previous <- if (is.na(state$lambda)) max(state$lambda_max, lambda) else state$lambda
  start <- multi_solver_start(m, state$a0, state$beta)
  ## a start far beyond the data (see far_start) gives way to the zero start
  if (multi_far_start(state$x, m, state$a0, state$beta)) start <- NULL
  nsg <- m$n_solver_groups
  ## the tolerance as the path holds its solver to it (see multi_fit)
  res <- engine_path(state$x, m, lambda, lambda_before = previous, tol = state$tol / K^2,
                     maxit = state$maxit, max_nonzero = nsg, capacity = nsg, start = start)
  step_status(res$error_code, lambda, state$maxit, nsg)
  fit <- multi_state_fit(m, res$beta, rownames(state$beta), colnames(state$beta))
  if (!all(is.finite(fit$beta)) || !all(is.finite(fit$a0))) {
    stop("the fit produced values that are not finite; rescale 'x' or 'y'", call. = FALSE)
  }
  state$a0 <- fit$a0
  state$beta <- fit$beta
  state$lambda <- lambda
  state$deviance <- res$deviance[1L] * m$n * K * (m$dev_unit %||% 1)
  state$npasses <- state$npasses + res$npasses
  state$steps <- state$steps + 1L
  seal_state(state)
}

## Whether the linear predictors of a start are too far beyond the data for
## the solver to work from, as far_start() judges a single one: multinomial
## linear predictors beyond 500 (about their mean over the classes), or
## mgaussian fitted values beyond 2^26 times the response's spread, both on
## the solver's scale.
multi_far_start <- function(x, m, a0, beta) {
  used <- which(rowSums(beta != 0) > 0)
  eta <- matrix(a0, m$n, m$classes, byrow = TRUE)
  if (length(used)) {
    b <- beta[used, , drop = FALSE]
    eta <- eta + if (is_big_design(x)) big_times(x, used, b) else
      as.matrix(x[, used, drop = FALSE] %*% b)
  }
  eta <- sweep(eta, 2L, m$yscale * m$ysd, "/")
  if (!all(is.finite(eta))) return(TRUE)
  if (m$multinomial) return(max(abs(eta - rowMeans(eta))) > 500)
  y <- m$y
  spread <- max(max(y) - min(y), .Machine$double.eps)
  max(abs(eta - mean(y))) > 2^26 * spread
}

## ---- checks of a state ---------------------------------------------------

## The fields of a stacked model, sizes first: those of a single-column
## model, with the vectors of observations holding n K values and the
## solver's columns numbering n_solver_vars (see stack_model).
stacked_model_fields <- local({
  base <- state_model_fields
  cols <- quote(n_solver_vars)
  values <- quote(n * classes)
  over <- list(
    n_solver_groups = need("number", lo = 1, hi = cols),
    weights = need("real", len = values, lo = 0, null = TRUE),
    offset = need("real", len = values, null = TRUE),
    user_offset = need("real", len = values, null = TRUE),
    yfam = need("real", len = values),
    y = need("real", len = values),
    group_first = need("int", len = quote(n_solver_groups), lo = 1, hi = cols),
    group_last = need("int", len = quote(n_solver_groups), lo = 1, hi = cols),
    user_group_of = need("int", len = NA, lo = 1, hi = quote(n_user_groups)),
    sub_first = need("int", len = NA, lo = 1, hi = cols),
    sub_last = need("int", len = quote(length(sub_first)), lo = 1, hi = cols),
    var_weight = need("real", len = cols, lo = 0),
    var_lower = need("real", len = cols, hi = 0, inf = TRUE),
    var_upper = need("real", len = cols, lo = 0, inf = TRUE),
    user_group = need("none"))
  base[names(over)] <- over
  c(base[c("n", "p")],
    list(classes = need("int", lo = 2, hi = 1e6),
         stacked_intercepts = need("flag"),
         n_solver_vars = need("number", lo = quote(p * classes),
                              hi = quote(p * classes + classes))),
    base[setdiff(names(base), c("n", "p"))],
    list(multinomial = need("flag"), grouped = need("flag"), lasso_split = need("flag"),
         element_block = need("int", lo = 1, hi = quote(classes)),
         ysd = need("real", len = quote(classes), lo = 0, pos = TRUE),
         user_weights = need("real", len = quote(n), lo = 0, null = TRUE)))
})

## The state around it: K intercepts, a p x K matrix, K class names.
stacked_state_fields <- local({
  base <- state_fields
  base$a0 <- need("real", len = quote(classes))
  base$beta <- need("real", len = quote(p * classes))
  base$classes <- need("text", len = quote(classes))
  base
})

## What a stacked model must hold beyond its fields' types and ranges (`bad`
## reports a problem).
check_stacked_model <- function(m, state, bad) {
  K <- m$classes
  fam <- m$fam
  if (!is.list(fam) || !isTRUE(fam$multi) || !identical(fam$name, m$family) ||
      !(m$family %in% multi_family_names)) {
    bad("family description 'fam' is not one korvane makes")
  }
  if (m$multinomial != (m$family == "multinomial")) {
    bad("'multinomial' contradicts its 'family'")
  }
  expected <- if (m$multinomial) "multinomial" else
    if (is.null(m$weights)) "least_squares" else "gaussian"
  if (m$loss != loss_codes[[expected]]) bad("'loss' contradicts its family")
  if (m$n_solver_vars != m$p * K + (if (m$stacked_intercepts) K else 0L)) {
    bad("'n_solver_vars' must be ", m$p * K + (if (m$stacked_intercepts) K else 0L))
  }
  if (m$intercept) bad("'intercept' must be FALSE: the intercepts are columns")
  if (!(m$element_block %in% c(1L, K))) bad("'element_block' must be 1 or ", K)
  if (m$element_block > 1L) {
    ends <- c(m$group_first - 1L, m$group_last, m$sub_first - 1L, m$sub_last)
    if (any(ends %% K != 0L)) {
      bad("groups and subgroups must start and end on a variable's block of ", K)
    }
  }
  if (!is.null(m$user_offset) && !is.matrix(m$user_offset)) {
    bad("'user_offset' must be an n x ", K, " matrix")
  }
  if (m$multinomial) {
    if (!identical(m$offset, if (!is.null(m$user_offset)) as.vector(m$user_offset))) {
      bad("'offset' must be 'user_offset' as one vector")
    }
  } else if (!is.null(m$offset)) {
    bad("a multi-response model takes no 'offset' (it comes off the response)")
  }
  if (!is.matrix(m$yfam) || ncol(m$yfam) != K || !identical(as.vector(m$yfam), m$y)) {
    bad("'yfam' must be its response 'y' as an n x ", K, " matrix")
  }
  if (m$multinomial && (min(m$y) < 0 || max(m$y) > 1)) {
    bad("'y' must hold class proportions between 0 and 1")
  }
  if (!is.matrix(state$beta) || ncol(state$beta) != K) {
    state_damaged("its 'beta' must be a ", m$p, " x ", K, " matrix")
  }
  if (!m$stacked_intercepts && any(state$a0 != 0)) {
    state_damaged("its 'a0' must be 0: the model has no intercept")
  }
}

## ---- what a state gives ------------------------------------------------------

## The state's fits (see state_fits) as a path of a multi-column fit, for
## the methods of such fits.
multi_state_path <- function(object, s) {
  fits <- state_fits(object, s)
  K <- length(object$classes)
  steps <- names(fits)
  a0 <- vapply(fits, function(st) st$a0, numeric(K))
  dim(a0) <- c(K, length(fits))
  dimnames(a0) <- list(object$classes, steps)
  beta <- lapply(seq_len(K), function(k) {
    b <- vapply(fits, function(st) st$beta[, k], numeric(nrow(object$beta)))
    dim(b) <- c(nrow(object$beta), length(fits))
    dimnames(b) <- list(rownames(object$beta), steps)
    methods::as(methods::as(b, "CsparseMatrix"), "generalMatrix")
  })
  names(beta) <- object$classes
  lambda <- vapply(fits, function(st) st$lambda, 1)
  m <- object$model
  structure(list(a0 = a0, beta = beta, lambda = stats::setNames(lambda, steps),
                 classnames = object$classes, offset = !is.null(m$user_offset),
                 family = m$family, dim = c(m$p, length(fits))),
            class = c(if (m$multinomial) "korvane_multinomial" else "korvane_mgaussian",
                      "korvane_multi", "korvane"))
}

## One sparse (p + 1) x (fits) matrix per class, as coef() of a multi-column
## path gives them.
coef.korvane_state_multi <- function(object, s = NULL, ...) {
  check_state(object, data = FALSE)
  coef.korvane_multi(multi_state_path(object, s))
}

predict.korvane_state_multi <- function(object, newx, s = NULL,
                                        type = c("link", "response", "class"),
                                        newoffset = NULL, ...) {
  type <- check_choice(type, c("link", "response", "class"), "type")
  check_state(object, data = missing(newx))
  if (missing(newx)) {
    newx <- object$x
    if (is.null(newoffset)) newoffset <- object$model$user_offset
  }
  predict.korvane_multi(multi_state_path(object, s), newx, type = type,
                        newoffset = newoffset)
}

print.korvane_state_multi <- function(x, ...) {
  check_state(x, data = FALSE)
  what <- sprintf("korvane warm-start state (%s, %d %s)", x$model$family,
                  length(x$classes), if (x$model$multinomial) "classes" else "responses")
  if (x$steps == 0L) {
    cat(what, ": nothing fitted yet\n", sep = "")
  } else {
    cat(sprintf("%s after %d fit(s): lambda = %.6g, %d nonzero variable(s), %d passes\n",
                what, x$steps, x$lambda, sum(rowSums(x$beta != 0) > 0), x$npasses))
  }
  invisible(x)
}
