## Warm-start fits at one penalty value at a time: the caller walks the path,
## and each fit starts from the coefficients of the one before. The model,
## its arguments and their translation are those of korvane().

korvane_state <- function(x, ...) UseMethod("korvane_state")

korvane_state.default <- function(x, y, family = c("gaussian", "binomial", "poisson", "cox",
                                                   "multinomial", "mgaussian"),
                                  group = NULL, subgroup = NULL, alpha = 0.95,
                                  standardize = TRUE, intercept = TRUE, penalty.factor = NULL,
                                  group.weight = NULL, subgroup.factor = 1, lower.limits = -Inf,
                                  upper.limits = Inf, tol = 1e-12, maxit = 1e6, weights = NULL,
                                  offset = NULL, thresh = NULL, exclude = NULL,
                                  ties = c("breslow", "efron"), strata = NULL,
                                  type.multinomial = NULL, standardize.response = FALSE, ...) {
  unused_arguments(...)
  if (!is.null(thresh)) {
    if (!missing(tol)) stop("give the tolerance as 'tol' or as 'thresh', not both", call. = FALSE)
    tol <- check_tol(thresh, "thresh")
  }
  fam <- check_family(family)
  if (is_multi(fam)) {
    if (!is.null(strata)) stop("'strata' is for family \"cox\" only", call. = FALSE)
    return(multi_state(x, y, fam, group, subgroup, alpha, standardize, intercept,
                       penalty.factor, group.weight, subgroup.factor, lower.limits,
                       upper.limits, tol, maxit, weights, offset, exclude, type.multinomial,
                       standardize.response))
  }
  check_type_multinomial(type.multinomial, fam)
  if (!isFALSE(standardize.response)) {
    stop("'standardize.response' applies to family \"mgaussian\" only", call. = FALSE)
  }
  a <- korvane_args(x, y, family, group, subgroup, alpha, penalty.factor, group.weight,
                    subgroup.factor, lower.limits, upper.limits, standardize, intercept,
                    tol, maxit, weights = weights, offset = offset, exclude = exclude,
                    ties = ties, strata = strata)
  x <- a$x
  m <- a$model
  nm <- null_model(x, m)
  lmax <- check_lambda_max(lambda_max(x, m, nm), hint = FALSE)
  ## What the state's model was built from, to recognise it by (check_state).
  m$fingerprint <- data_fingerprint(x, state_response(m))
  ## The first fit starts from the null model: intercept and free columns.
  seal_state(structure(list(
    x = x, model = m, groups = a$groups, classes = a$classes, tol = a$tol, maxit = a$maxit,
    lambda_max = lmax, nulldev = nm$nulldev,
    a0 = nm$a0, beta = nm$beta, lambda = NA_real_, deviance = NA_real_,
    npasses = 0L, steps = 0L),
    class = "korvane_state"))
}

## The warm-start state of a model formula: the design built as korvane()
## builds it from `data`; predict() then takes data frames.
korvane_state.formula <- function(formula, data = NULL, groups = NULL, subset, na.action,
                                  contrasts.arg = NULL, sparse = NULL, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("korvane_state")
  mm <- formula_model(cl, parent.frame(), formula, data, groups, contrasts.arg, sparse,
                      formula_dots(...))
  if (!is.null(mm$args$foldid)) {
    stop("'foldid' is an argument of cv_korvane(), not of korvane_state()", call. = FALSE)
  }
  st <- do.call(korvane_state.default, c(list(x = mm$x, y = mm$y), mm$args))
  ## the model's own fields stay as sealed; the formula's go beside them
  formula_fit(st, mm, "korvane_state_formula")
}

korvane_step <- function(state, lambda) {
  check_state(state)
  lambda <- check_real(lambda, "lambda")
  if (!is.finite(lambda) || lambda < 0) {
    stop("'lambda' must be a finite non-negative number", call. = FALSE)
  }
  if (inherits(state, "korvane_state_multi")) return(multi_step(state, lambda))
  m <- state$model
  previous <- if (is.na(state$lambda)) max(state$lambda_max, lambda) else state$lambda
  from <- step_start(state$x, m, state$a0, state$beta)
  start <- solver_start(m, from$a0, from$beta)
  nsg <- m$n_solver_groups
  res <- if (m$fam$kind == "outside") {
    outer_newton_path(state$x, m, lambda, lambda_before = previous, tol = state$tol,
                      maxit = state$maxit, a0 = from$a0, beta = from$beta)
  } else {
    engine_path(state$x, m, lambda, lambda_before = previous, tol = state$tol,
                maxit = state$maxit, max_nonzero = nsg, capacity = nsg, start = start)
  }
  step_status(res$error_code, lambda, state$maxit, nsg)
  beta <- res$beta[, 1L]
  if (!all(is.finite(beta)) || !is.finite(res$a0[1L])) {
    stop("the fit produced values that are not finite; rescale 'x' or 'y'", call. = FALSE)
  }
  state$beta <- beta
  state$a0 <- if (m$fam$kind == "cox") 0 else res$a0[1L]  # a Cox model has none
  state$lambda <- lambda
  state$deviance <- res$deviance[1L] * m$n * (m$dev_unit %||% 1)
  state$npasses <- state$npasses + res$npasses
  state$steps <- state$steps + 1L
  seal_state(state)
}

## A step's failures as errors that leave the state as it was.
step_status <- function(code, lambda, maxit, nsg) {
  if (code == 0L) return(invisible())
  if (code < 0L && code > -10000L) {
    stop("the pass limit 'maxit' (", maxit, ") was reached at lambda = ",
         format(lambda), "; the state is left as it was. Increase 'maxit' or 'tol'",
         call. = FALSE)
  }
  fitted_count(code, 0L, maxit, nsg)
}

## A state korvane_state() or korvane_step() made carries a seal: a locked
## environment holding the very objects it was made of (all that a step, coef
## and predict read). A state whose every such field is identical() to the
## seal's is one the package made, or has the same contents, and needs no
## check; identical() answers at once for the same object, which an untouched
## state holds. Editing a field, in place or in a copy, gives it a new object
## (R copies on modify) that matches the seal only if its contents are
## unchanged; a seal moved onto another state matches only a state with the
## contents it was made of. Every other state takes the full check.
sealed_fields <- function() c("x", "model", names(state_fields))

seal_state <- function(state) {
  seal <- new.env(parent = emptyenv())
  for (nm in sealed_fields()) assign(nm, state[[nm]], envir = seal)
  ## the class says which checks the state takes
  assign(".class", oldClass(state), envir = seal)
  lockEnvironment(seal, bindings = TRUE)
  state$seal <- seal
  state
}

state_sealed <- function(state) {
  seal <- .subset2(state, "seal")
  if (!is.environment(seal) || !environmentIsLocked(seal) ||
      !identical(oldClass(state), get0(".class", envir = seal, inherits = FALSE))) {
    return(FALSE)
  }
  for (nm in sealed_fields()) {
    if (!exists(nm, envir = seal, inherits = FALSE) || !bindingIsLocked(nm, seal) ||
        !identical(.subset2(state, nm), get(nm, envir = seal, inherits = FALSE),
                   num.eq = FALSE, single.NA = FALSE)) {
      return(FALSE)
    }
  }
  TRUE
}

## Where a step starts: the state's coefficients, and with an intercept the
## intercept that fits the data best together with them. The solution does
## not depend on the start, but the residual the solver forms from it does:
## formed from fitted values far beyond the response (an intercept or
## coefficients set far from the data by hand), it keeps only the rounding
## of the response, or nothing of it, and logistic margins that large
## overflow. Such a start is replaced by the coefficients at zero.
## Least squares: the intercept is the mean of y - X beta; another family:
## the intercept-only fit of the family with X beta (and the model's offset)
## as offset, with the model's weights (the state's 'a0' when that fails).
step_start <- function(x, m, a0, beta) {
  used <- which(beta != 0)
  eta <- if (!length(used)) {
    numeric(m$n)
  } else if (is_big_design(x)) {
    drop(big_times(x, used, beta[used]))
  } else if (length(used) <= ncol(x) / 2) {
    drop(as.matrix(x[, used, drop = FALSE] %*% beta[used]))
  } else {
    drop(as.matrix(x %*% beta))
  }
  if (length(used) && far_start(eta, m, beta)) {
    return(step_start(x, m, 0, numeric(length(beta))))
  }
  if (!m$intercept) return(list(a0 = 0, beta = beta))
  if (m$loss == loss_codes[["least_squares"]]) {
    return(list(a0 = mean(m$y - eta / m$yscale) * m$yscale, beta = beta))
  }
  off <- eta / m$yscale + (m$offset %||% 0)
  fit <- tryCatch(suppressWarnings(stats::glm.fit(matrix(1, m$n, 1L), m$yfam,
                                                  weights = m$weights %||% rep(1, m$n),
                                                  offset = off, family = m$fam$object,
                                                  intercept = FALSE)),
                  error = function(e) NULL)
  b <- fit$coefficients[1L] * m$yscale
  list(a0 = if (length(b) == 1L && is.finite(b)) unname(b) else a0, beta = beta)
}

## A start whose fitted values X beta are so far beyond the response that
## the solver cannot work from it: for least squares, beyond 2^26 times the
## response's spread as the solver sees it (the columns centred where the
## solver centres them, so an intercept that cancels a large column mean
## does not count), leaving the residual fewer than half its bits; for the
## logistic loss, margins beyond 500, near where exp() overflows and far
## past any fit the solver reaches.
far_start <- function(eta, m, beta) {
  if (!all(is.finite(eta))) return(TRUE)
  if (!m$ls) return(max(abs(eta)) > 500)
  ## largest sizes about a shift, without vectors of the data's length
  span <- function(v, at) max(max(v) - at, at - min(v))
  eta_s <- span(eta, sum(m$center * beta[m$map])) / m$yscale
  spread <- span(m$y, if (m$intercept) mean(m$y) else 0)
  eta_s > 2^26 * max(spread, .Machine$double.eps)
}

## A state is the caller's to keep between fits, and to edit. Before a step
## runs, every field it reads is checked against the tables below, the layout
## for order and nesting, the design for its storage, and the design and
## response against the fingerprint taken when the state was made; a refusal
## names the field and what is wrong with it. A field added to the state or
## its model is one more line in a table.

## What one field must hold.
##   type    "int" (integer storage), "real" (double storage), "number" (a
##           whole number, either storage), "flag" (TRUE or FALSE),
##           "logical" (a vector without NA), "text", "none" (absent)
##   len     its length: a number, NA for any, or an expression in the fields
##           checked before it
##   lo, hi  the range of its values (numbers or such expressions); with
##           `pos` the values must exceed lo
##   inf     infinite values allowed (NA and NaN never are)
##   na      a single NA allowed (a value not computed yet)
##   null    the field may be absent
##   values  the values a text field may take
need <- function(type, len = 1L, lo = -Inf, hi = Inf, pos = FALSE, inf = FALSE, na = FALSE,
                 null = FALSE, values = NULL) {
  list(type = type, len = len, lo = lo, hi = hi, pos = pos, inf = inf, na = na, null = null,
       values = values)
}

## The solver's problem (see build_model), sizes first: the lengths and
## ranges of the later fields refer to them.
state_model_fields <- list(
  n = need("number", lo = 2),
  p = need("number", lo = 1, hi = .Machine$integer.max),
  n_solver_groups = need("number", lo = 1, hi = quote(p)),
  n_user_groups = need("int", lo = 1, hi = quote(p)),
  n_free_groups = need("number", lo = 0, hi = quote(n_solver_groups - 1)),
  logistic = need("flag"),
  ls = need("flag"),
  loss = need("int", lo = 0, hi = max(loss_codes)),
  link = need("int", lo = 0, hi = max(link_codes), null = TRUE),
  variance = need("int", lo = 0, hi = max(variance_codes), null = TRUE),
  weights = need("real", len = quote(n), lo = 0, null = TRUE),
  offset = need("real", len = quote(n), null = TRUE),
  user_offset = need("real", len = quote(n), null = TRUE),
  yfam = need("real", len = quote(n)),
  sparse = need("flag"),
  intercept = need("flag"),
  standardize = need("flag"),
  lasso = need("flag"),
  alpha = need("real", lo = 0, hi = 1),
  yscale = need("real", lo = 0, pos = TRUE),
  y = need("real", len = quote(n)),
  y01 = need("real", len = quote(n), lo = 0, hi = 1, null = TRUE),
  map = need("int", len = quote(p), lo = 1, hi = quote(p)),
  center = need("real", len = quote(p)),
  scale = need("real", len = quote(p), lo = 0),
  sd = need("real", len = quote(p), lo = 0),
  free = need("logical", len = quote(p)),
  user_group = need("int", len = quote(p), lo = 1, hi = quote(n_user_groups)),
  group_first = need("int", len = quote(n_solver_groups), lo = 1, hi = quote(p)),
  group_last = need("int", len = quote(n_solver_groups), lo = 1, hi = quote(p)),
  user_group_of = need("int", len = quote(n_solver_groups), lo = 1, hi = quote(n_user_groups)),
  sub_first = need("int", len = NA, lo = 1, hi = quote(p)),
  sub_last = need("int", len = quote(length(sub_first)), lo = 1, hi = quote(p)),
  gsub_first = need("int", len = quote(n_solver_groups), lo = 1,
                    hi = quote(length(sub_first) + 1)),
  gsub_last = need("int", len = quote(n_solver_groups), lo = 0, hi = quote(length(sub_first))),
  group_weight = need("real", len = quote(n_solver_groups), lo = 0),
  var_weight = need("real", len = quote(p), lo = 0),
  subgroup_factor = need("real", lo = 0),
  element_factor = need("real", lo = 0),
  curvature = need("real", len = quote(n_solver_groups), lo = 0, pos = TRUE),
  lower = need("real", len = quote(n_solver_groups), hi = 0, inf = TRUE),
  upper = need("real", len = quote(n_solver_groups), lo = 0, inf = TRUE),
  var_lower = need("real", len = quote(p), hi = 0, inf = TRUE),
  var_upper = need("real", len = quote(p), lo = 0, inf = TRUE),
  hole = need("none"),
  dev_unit = need("real", lo = 0, pos = TRUE, null = TRUE),
  fingerprint = need("text", len = 2L)
)

## The state around it; `p` is the model's.
state_fields <- list(
  tol = need("real", lo = 0, pos = TRUE),
  maxit = need("number", lo = 1, hi = .Machine$integer.max),
  a0 = need("real"),
  beta = need("real", len = quote(p)),
  lambda = need("real", lo = 0, na = TRUE),
  lambda_max = need("real", lo = 0),
  nulldev = need("real", lo = 0, inf = TRUE),
  deviance = need("real", lo = 0, inf = TRUE, na = TRUE),
  npasses = need("number", lo = 0),
  steps = need("number", lo = 0),
  classes = need("text", len = 2L, null = TRUE)
)

state_damaged <- function(...) {
  stop("'state' is damaged: ", ..., "; create it again with korvane_state()", call. = FALSE)
}

type_names <- c(int = "an integer vector", real = "a double vector", number = "numeric",
                flag = "TRUE or FALSE", logical = "a logical vector", text = "a character vector")

## What is wrong with value `v` of a field that must be as `r` says (NULL:
## nothing). `env` holds the fields checked before it.
field_problem <- function(v, r, env) {
  if (is.null(v)) return(if (r$null || r$type == "none") NULL else "is missing")
  if (r$type == "none") return("must be absent (NULL)")
  ok <- switch(r$type, int = is.integer(v), real = is.double(v), number = is.numeric(v),
               flag = , logical = is.logical(v), text = is.character(v))
  if (!ok || is.object(v)) {
    return(paste0("must be ", type_names[[r$type]], ", not ", class(v)[1L]))
  }
  len <- if (identical(r$len, NA)) length(v) else eval(r$len, env)
  if (length(v) != len) return(paste0("must have length ", len, ", not ", length(v)))
  if (anyNA(v)) {
    if (r$na && length(v) == 1L) return(NULL)
    return("must not hold NA or NaN")
  }
  if (r$type %in% c("flag", "logical")) return(NULL)
  if (r$type == "text") {
    if (!is.null(r$values) && !all(v %in% r$values)) {
      return(paste0("must be one of ", paste0("\"", r$values, "\"", collapse = ", ")))
    }
    return(NULL)
  }
  if (!r$inf && !all_finite(v)) return("must hold finite values")
  if (r$type == "number" && any(is.finite(v) & v != round(v))) return("must hold whole numbers")
  lo <- eval(r$lo, env)
  hi <- eval(r$hi, env)
  ## min and max first: one pass each, no vector of flags for a sound field
  if (!length(v)) return(NULL)
  low <- min(v)
  if ((if (r$pos) low > lo else low >= lo) && max(v) <= hi) return(NULL)
  bad <- (if (r$pos) !(v > lo) else v < lo) | v > hi
  if (any(bad)) {
    k <- which(bad)[1L]
    open_lo <- r$pos || (lo == -Inf && !r$inf)
    open_hi <- hi == Inf && !r$inf
    return(paste0("must lie in ", if (open_lo) "(" else "[", format(lo), ", ", format(hi),
                  if (open_hi) ")" else "]", ", not ", format(v[k]),
                  if (length(v) > 1L) paste0(" (entry ", k, ")")))
  }
  NULL
}

check_fields <- function(obj, table, env, where) {
  for (name in names(table)) {
    v <- obj[[name]]
    problem <- field_problem(v, table[[name]], env)
    if (!is.null(problem)) state_damaged(where, "'", name, "' ", problem)
    assign(name, v, envir = env)
  }
  env
}

## The layout of the solver's groups: what the compiled code indexes by.
## `p`: the number of solver columns.
check_state_layout <- function(m, p = m$p) {
  bad <- function(...) state_damaged("its model's ", ...)
  ng <- m$n_solver_groups
  if (anyDuplicated(m$map)) bad("'map' is not a permutation of the columns")
  gf <- m$group_first
  gl <- m$group_last
  if (gf[1L] != 1L || gl[ng] != p || any(gl < gf) || any(gf[-1L] != gl[-ng] + 1L)) {
    bad("groups ('group_first', 'group_last') must cover columns 1 to ", p,
        " one after another")
  }
  sf <- m$sub_first
  sl <- m$sub_last
  ns <- length(sf)
  if (any(sl < sf)) bad("subgroups ('sub_first', 'sub_last') must not be empty")
  if (ns > 1L && any(sf[-1L] <= sl[-ns])) {
    bad("subgroups ('sub_first', 'sub_last') must follow one another without overlap")
  }
  a <- m$gsub_first
  b <- m$gsub_last
  if (a[1L] != 1L || b[ng] != ns || any(b < a - 1L) || any(a[-1L] != b[-ng] + 1L)) {
    bad("subgroup ranges ('gsub_first', 'gsub_last') must share subgroups 1 to ", ns,
        " among the groups in order")
  }
  owner <- rep.int(seq_len(ng), b - a + 1L)
  out <- which(sf < gf[owner] | sl > gl[owner])
  if (length(out)) bad("subgroup ", out[1L], " lies outside its group ", owner[out[1L]])
}

## The family of a single-column model and what depends on it.
check_state_family <- function(m) {
  bad <- function(...) state_damaged("its model's ", ...)
  fam <- m$fam
  if (!is.list(fam) || !is.character(fam$kind) || length(fam$kind) != 1L ||
      !(fam$kind %in% c("gaussian", "binomial", "poisson", "glm", "outside", "cox")) ||
      !(inherits(fam$object, "family") || (fam$kind == "cox" && is.null(fam$object)))) {
    bad("family description 'fam' is not one korvane makes")
  }
  if (fam$kind == "cox") check_state_survival(m$surv, m$n, bad)
  expected <- if (fam$kind == "gaussian") {
    if (is.null(m$weights)) "least_squares" else "gaussian"
  } else if (fam$kind == "outside") "gaussian" else fam$kind
  if (m$loss != loss_codes[[expected]]) bad("'loss' contradicts its family")
  if (m$loss == loss_codes[["least_squares"]] && !is.null(m$offset)) {
    bad("a least-squares model takes no 'offset'")
  }
  if (m$loss == loss_codes[["glm"]] && (is.null(m$link) || is.null(m$variance))) {
    bad("'link' and 'variance' are missing")
  }
  if (m$logistic != identical(m$family, "binomial")) bad("'logistic' contradicts its 'family'")
  if (m$logistic && (is.null(m$y01) || any(m$y != 2 * m$y01 - 1) || any(abs(m$y) != 1))) {
    bad("labels 'y' must be -1 or +1, and 'y01' the same labels as 0 or 1")
  }
}

## The design the state holds: its storage, then the data themselves.
check_state_design <- function(x, m) {
  if (m$sparse) {
    if (!(isS4(x) && methods::is(x, "dgCMatrix"))) {
      state_damaged("its design 'x' must be a sparse matrix of class \"dgCMatrix\"")
    }
    valid <- tryCatch(methods::validObject(x, test = TRUE),
                      error = function(e) conditionMessage(e))
    if (!isTRUE(valid)) state_damaged("its design 'x' is not a valid sparse matrix (", valid, ")")
  } else if (is_big_design(x)) {
    ## a mapped design: its layout is read again from its descriptor (the
    ## compiled code checks it against the file as it maps it)
    if (!is.list(x) || !inherits(x$descriptor, "big.matrix.descriptor")) {
      state_damaged("its design 'x' has lost the descriptor of its big.matrix")
    }
    fresh <- big_design(x$descriptor)
    for (nm in c("path", "shm", "bytes", "n", "p", "stored_rows", "offset")) {
      if (!identical(x[[nm]], fresh[[nm]])) {
        state_damaged("its design 'x' does not match the descriptor of its big.matrix")
      }
    }
  } else if (!is.matrix(x) || !is.double(x) || is.object(x)) {
    state_damaged("its design 'x' must be a double matrix")
  }
  if (nrow(x) != m$n || ncol(x) != m$p) {
    state_damaged("its design 'x' has ", nrow(x), " x ", ncol(x), " values, its model ",
                  m$n, " x ", m$p)
  }
  now <- data_fingerprint(x, state_response(m))
  if (now[1L] != m$fingerprint[1L]) {
    state_damaged("its design 'x' is not the one it was made from")
  }
  if (now[2L] != m$fingerprint[2L]) {
    state_damaged("its model's response 'y' is not the one it was made from")
  }
}

## `data`: also check the design and the data (what a step reads; predict
## and coef read the coefficients only).
check_state <- function(state, data = TRUE) {
  if (!inherits(state, "korvane_state") || !is.list(state)) {
    stop("'state' must come from korvane_state() or korvane_step()", call. = FALSE)
  }
  if (state_sealed(state)) return(invisible(TRUE))
  m <- state$model
  if (!inherits(m, "korvane_model") || !is.list(m)) state_damaged("its model is missing")
  stacked <- inherits(state, "korvane_state_multi")
  env <- check_fields(m, if (stacked) stacked_model_fields else state_model_fields,
                      new.env(parent = baseenv()), "its model's ")
  check_fields(state, if (stacked) stacked_state_fields else state_fields, env, "its ")
  check_state_layout(m, if (stacked) m$n_solver_vars else m$p)
  if (stacked) {
    check_stacked_model(m, state, function(...) state_damaged("its model's ", ...))
  } else {
    check_state_family(m)
    if (!m$intercept && state$a0 != 0) {
      state_damaged("its 'a0' must be 0: the model has no intercept")
    }
  }
  if (m$logistic && is.null(state$classes)) state_damaged("its 'classes' are missing")
  if (data) check_state_design(state$x, m)
  invisible(TRUE)
}

## The intercept and coefficients of the state's fit, or of fits at the
## penalty values `s` warm-started from it, as coef() of a path gives them:
## a matrix with one column per fit.
coef.korvane_state <- function(object, s = NULL, ...) {
  check_state(object, data = FALSE)
  fits <- state_fits(object, s)
  b <- vapply(fits, function(st) c(st$a0, st$beta), numeric(length(object$beta) + 1L))
  b <- matrix(b, ncol = length(fits))
  dimnames(b) <- list(c("(Intercept)", colnames(object$x) %||% default_colnames(ncol(object$x))),
                      names(fits))
  if (identical(object$model$family, "cox")) b <- b[-1L, , drop = FALSE]  # no intercept
  b
}

## Predictions of the state's fit (or of fits at `s`, see coef), one column
## per fit; the offset of new rows as predict() of a path takes it.
predict.korvane_state <- function(object, newx, s = NULL,
                                  type = c("link", "response", "class"), newoffset = NULL,
                                  ...) {
  type <- check_choice(type, c("link", "response", "class"), "type")
  check_state(object, data = missing(newx))
  if (missing(newx)) {
    newx <- object$x
    if (is.null(newoffset)) newoffset <- object$model$user_offset
  }
  newx <- check_newx(newx, length(object$beta))
  b <- coef.korvane_state(object, s)
  if (identical(object$model$family, "cox")) b <- rbind(0, b)
  eta <- linear_predictor(b[1L, ], b[-1L, , drop = FALSE], newx) +
    check_newoffset(newoffset, !is.null(object$model$user_offset), nrow(newx))
  dimnames(eta) <- list(rownames(newx), colnames(b))
  link_to_type(eta, type, object$model$family, object$classes)
}

## The state itself when `s` is NULL or its own penalty value; otherwise
## one step from it to each value of `s` (in decreasing order, each from
## the fit at the value before), named "s=<value>".
state_fits <- function(state, s) {
  if (is.null(s)) {
    lab <- if (is.na(state$lambda)) "null" else paste0("s=", format(state$lambda, digits = 6))
    return(stats::setNames(list(state), lab))
  }
  if (!is.numeric(s) || length(s) < 1L || anyNA(s) || any(s < 0) || any(!is.finite(s))) {
    stop("'s' must be a numeric vector of finite non-negative penalty values", call. = FALSE)
  }
  fits <- vector("list", length(s))
  cur <- state
  for (k in order(s, decreasing = TRUE)) {
    if (!identical(cur$lambda, s[k])) cur <- korvane_step(cur, s[k])
    fits[[k]] <- cur
  }
  stats::setNames(fits, paste0("s=", format(s, digits = 6)))
}

print.korvane_state <- function(x, ...) {
  check_state(x, data = FALSE)
  if (x$steps == 0L) {
    cat("korvane warm-start state: nothing fitted yet\n")
  } else {
    cat(sprintf("korvane warm-start state after %d fit(s): lambda = %.6g, %d nonzero coefficient(s), %d passes\n",
                x$steps, x$lambda, sum(x$beta != 0), x$npasses))
  }
  invisible(x)
}
