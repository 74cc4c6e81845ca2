## Argument checks shared by the user functions. Each check names the argument
## it rejects; the translation and the compiled entries then trust their input.

`%||%` <- function(a, b) if (is.null(a)) b else a

is_sparse_design <- function(x) isS4(x) && methods::is(x, "sparseMatrix")

check_design <- function(x) {
  if (is_big_matrix(x) || is_big_design(x)) return(big_design(x))
  x <- numeric_frame(x, "x")
  if (is_sparse_design(x)) {
    x <- as_column_compressed(x)
  } else if (!is.matrix(x) || !(is.numeric(x) || is.logical(x))) {
    stop("'x' must be a numeric matrix, dense or sparse (a 'sparseMatrix' of the ",
         "Matrix package), or a data frame of numeric columns", call. = FALSE)
  }
  if (nrow(x) < 2L) stop("'x' must have at least 2 rows", call. = FALSE)
  if (ncol(x) < 1L) stop("'x' must have at least 1 column", call. = FALSE)
  if (!is_sparse_design(x) && as.double(nrow(x)) * ncol(x) > 2^52) {
    stop("'x' is too large", call. = FALSE)
  }
  values <- if (is_sparse_design(x)) x@x else x
  ## Double values are checked by the compiled column statistics, which read
  ## every value anyway (build_model); other types here.
  if (!is.double(values) && !all_finite(values)) stop(x_not_finite, call. = FALSE)
  if (!is_sparse_design(x) && !is.double(x)) storage.mode(x) <- "double"
  x
}

## A data frame of numeric (or logical) columns as the matrix of its values,
## column names kept; any other data frame is refused, naming its first
## column that is not numeric. Anything else is returned as it is.
numeric_frame <- function(x, name) {
  if (!is.data.frame(x)) return(x)
  ok <- vapply(x, function(v) (is.numeric(v) || is.logical(v)) && is.null(dim(v)), TRUE)
  if (!all(ok)) {
    stop("'", name, "' must be a numeric matrix or a data frame of numeric columns; ",
         "its column '", names(x)[!ok][1L], "' is not numeric: fit a formula on the ",
         "data frame (korvane(y ~ ., data = x)), or turn factors into indicator columns ",
         "with model.matrix()", call. = FALSE)
  }
  m <- as.matrix(x)
  if (!is.double(m)) storage.mode(m) <- "double"
  m
}

## One of `choices`, as match.arg() picks it (the whole vector, the default,
## gives the first; a unique abbreviation is completed), refused with a
## message that names the argument and lists the values it accepts.
check_choice <- function(v, choices, name) {
  if (identical(v, choices)) return(choices[1L])
  i <- if (is.character(v) && length(v) == 1L && !is.na(v)) pmatch(v, choices) else NA
  if (is.na(i)) {
    stop("'", name, "' must be one of ", paste0("\"", choices, "\"", collapse = ", "),
         call. = FALSE)
  }
  choices[i]
}

x_not_finite <- "'x' must not contain NA, NaN or infinite values"


## The compressed-column form with double values that the compiled code reads,
## checked for consistency of its slots (a matrix whose slots were edited after
## construction would otherwise be read past its end).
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
  ok <- tryCatch(isTRUE(methods::validObject(x, test = TRUE)), error = function(e) FALSE)
  if (!ok) stop("'x' is not a valid sparse matrix (its slots are inconsistent)", call. = FALSE)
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
  if (is.integer(v) || is.logical(v)) return(!anyNA(v))
  is.finite(sum(v)) || all(is.finite(v))
}

check_real <- function(v, name) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v)) {
    stop("'", name, "' must be a single number", call. = FALSE)
  }
  as.double(v)
}

check_flag <- function(v, name) {
  if (!is.logical(v) || length(v) != 1L || is.na(v)) {
    stop("'", name, "' must be TRUE or FALSE", call. = FALSE)
  }
  v
}

check_count <- function(v, name, min) {
  if (!is.numeric(v) || length(v) != 1L || is.na(v)) {
    stop("'", name, "' must be a single whole number", call. = FALSE)
  }
  if (v > .Machine$integer.max) {
    stop("'", name, "' must be at most ", .Machine$integer.max,
         " (the largest integer R stores)", call. = FALSE)
  }
  if (!is.finite(v) || v != round(v) || v < min) {
    stop("'", name, "' must be a single whole number of at least ", min, call. = FALSE)
  }
  as.integer(v)
}

check_alpha <- function(alpha) {
  alpha <- check_real(alpha, "alpha")
  if (!(alpha >= 0 && alpha <= 1)) stop("'alpha' must lie in [0, 1]", call. = FALSE)
  alpha
}

## A user's sequence of penalty values, in the decreasing order the path
## fits them: a sequence in another order is sorted, and said so unless
## `quiet`.
check_lambda <- function(lambda, quiet = FALSE) {
  if (!is.numeric(lambda) || length(lambda) < 1L) {
    stop("'lambda' must be a non-empty numeric vector (or NULL)", call. = FALSE)
  }
  if (!all(is.finite(lambda))) stop("'lambda' must be finite", call. = FALSE)
  if (any(lambda < 0)) stop("'lambda' must be non-negative", call. = FALSE)
  lambda <- as.double(lambda)
  if (anyDuplicated(lambda)) stop("'lambda' must not repeat a value", call. = FALSE)
  if (length(lambda) > 1L && is.unsorted(rev(lambda), strictly = TRUE)) {
    lambda <- sort(lambda, decreasing = TRUE)
    if (!quiet) message("'lambda' was sorted into decreasing order: the path is fitted from ",
                        "the largest value down")
  }
  lambda
}

## Columns left out of every model, as column numbers or names: a logical
## vector with one entry per column (NULL for none).
check_exclude <- function(exclude, p, names) {
  if (is.null(exclude) || !length(exclude)) return(NULL)
  if (is.character(exclude) && !anyNA(exclude)) {
    idx <- match(exclude, names)
    if (anyNA(idx)) {
      stop("'exclude' names a column that 'x' does not have: '", exclude[is.na(idx)][1L], "'",
           call. = FALSE)
    }
  } else if (is.numeric(exclude) && all(is.finite(exclude)) && all(exclude == round(exclude)) &&
             all(exclude >= 1 & exclude <= p)) {
    idx <- exclude
  } else {
    stop("'exclude' must give column numbers of 'x' (between 1 and ", p, ") or column names",
         call. = FALSE)
  }
  out <- logical(p)
  out[idx] <- TRUE
  out
}

## A vector of non-negative finite factors, one per item or a single one.
check_factors <- function(v, name, len, what) {
  if (!is.numeric(v) || !(length(v) %in% c(1L, len))) {
    stop("'", name, "' must be a single number or one per ", what, " (", len, ")",
         call. = FALSE)
  }
  if (!all(is.finite(v)) || any(v < 0)) {
    stop("'", name, "' must be finite and non-negative", call. = FALSE)
  }
  rep_len(as.double(v), len)
}

check_tol <- function(tol, name = "tol") {
  tol <- check_real(tol, name)
  if (!(tol > 0) || !is.finite(tol)) {
    stop("'", name, "' must be a positive finite number", call. = FALSE)
  }
  tol
}

## Per-group values given in the order of the group levels, or named by group.
per_group <- function(v, name, levels, check) {
  if (!is.null(names(v)) && length(v) > 1L) {
    idx <- match(levels, names(v))
    if (anyNA(idx)) {
      stop("'", name, "' is named but has no value for group '", levels[is.na(idx)][1L], "'",
           call. = FALSE)
    }
    v <- v[idx]
  }
  check(v)
}

check_limits <- function(lower, upper, levels) {
  ng <- length(levels)
  chk <- function(v, name) {
    per_group(v, name, levels, function(v) {
      if (!is.numeric(v) || !(length(v) %in% c(1L, ng)) || anyNA(v)) {
        stop("'", name, "' must be a single number or one per group (", ng,
             "), without NA", call. = FALSE)
      }
      rep_len(as.double(v), ng)
    })
  }
  lower <- chk(lower, "lower.limits")
  upper <- chk(upper, "upper.limits")
  if (any(lower > 0)) stop("'lower.limits' must be non-positive (each box must contain 0)", call. = FALSE)
  if (any(upper < 0)) stop("'upper.limits' must be non-negative (each box must contain 0)", call. = FALSE)
  list(lower = lower, upper = upper)
}
