## S3 methods of the multi-column fits (classes "korvane_multinomial" and
## "korvane_mgaussian", both "korvane_multi" and "korvane"), in glmnet's
## shapes: coef() a list of one sparse matrix per class or response, predict()
## arrays of n x K x length(s).

## Intercept and coefficient rows of class k at the penalty values `s` (all
## fits when NULL): a sparse (p + 1) x length(s) matrix.
multi_class_coef <- function(object, k, s) {
  b <- rbind(object$a0[k, ], object$beta[[k]])
  rownames(b) <- c("(Intercept)", rownames(object$beta[[k]]))
  if (is.null(s)) return(b)
  path_columns(b, object$lambda, s)
}

coef.korvane_multi <- function(object, s = NULL, exact = FALSE, ...) {
  exact <- check_flag(exact, "exact")
  if (exact && !is.null(s)) object <- refit_at(object, s, list(...), parent.frame())
  out <- lapply(seq_along(object$classnames), function(k) multi_class_coef(object, k, s))
  names(out) <- object$classnames
  out
}

## "link": the K linear predictors; "response": class probabilities
## (multinomial) or the fitted responses (mgaussian); "class": the most
## probable class. Arrays n x K x length(s) ("class": n x length(s)).
predict.korvane_multi <- function(object, newx, s = NULL,
                                  type = c("link", "response", "coefficients", "nonzero",
                                           "class"),
                                  exact = FALSE, newoffset = NULL, ...) {
  type <- check_choice(type, c("link", "response", "coefficients", "nonzero", "class"), "type")
  exact <- check_flag(exact, "exact")
  if (exact && !is.null(s)) object <- refit_at(object, s, list(...), parent.frame())
  if (type == "coefficients") return(coef.korvane_multi(object, s = s))
  K <- length(object$classnames)
  if (type == "nonzero") {
    return(lapply(seq_len(K), function(k) {
      nonzero_columns(multi_class_coef(object, k, s)[-1L, , drop = FALSE])
    }))
  }
  if (type == "class" && !inherits(object, "korvane_multinomial")) {
    stop("'type' = \"class\" needs a fit of family \"multinomial\"", call. = FALSE)
  }
  if (missing(newx)) stop("'newx' is required: the fit keeps no copy of 'x'", call. = FALSE)
  newx <- check_newx(newx, object$dim[1L])
  n <- nrow(newx)
  ns <- if (is.null(s)) length(object$lambda) else length(s)
  off <- if (isTRUE(object$offset)) {
    if (is.null(newoffset)) {
      stop("'newoffset' is required: the fit was made with an offset", call. = FALSE)
    }
    check_multi_offset(newoffset, n, K, "newoffset")
  } else {
    if (!is.null(newoffset)) {
      stop("'newoffset' is given but the fit was made without an offset", call. = FALSE)
    }
    NULL
  }
  eta <- array(0, c(n, K, ns))
  for (k in seq_len(K)) {
    b <- multi_class_coef(object, k, s)
    eta[, k, ] <- linear_predictor(b[1L, ], b[-1L, , drop = FALSE], newx)
    if (!is.null(off)) eta[, k, ] <- eta[, k, ] + off[, k]
  }
  steps <- if (is.null(s)) names(object$lambda) %||% paste0("s", seq_len(ns) - 1L) else
    paste0("s=", format(s, digits = 6))
  dimnames(eta) <- list(rownames(newx), object$classnames, steps)
  if (type == "link" || inherits(object, "korvane_mgaussian")) return(eta)
  if (type == "class") {
    cls <- apply(eta, c(1L, 3L), function(e) object$classnames[which.max(e)])
    dim(cls) <- c(n, ns)
    dimnames(cls) <- list(rownames(newx), steps)
    return(cls)
  }
  ## class probabilities, the largest linear predictor taken out first
  for (l in seq_len(ns)) {
    e <- eta[, , l, drop = FALSE]
    dim(e) <- c(n, K)
    e <- exp(e - apply(e, 1L, max))
    eta[, , l] <- e / rowSums(e)
  }
  eta
}

## The path of each class's coefficients against log(lambda), one panel per
## class or response.
plot.korvane_multi <- function(x, xvar = c("lambda", "norm", "dev"), label = FALSE,
                               type.coef = c("coef", "2norm"), ...) {
  xvar <- check_choice(xvar, c("lambda", "norm", "dev"), "xvar")
  type.coef <- check_choice(type.coef, c("coef", "2norm"), "type.coef")
  if (type.coef == "2norm") {
    ## one panel: each variable's Euclidean norm over the classes
    plot.korvane(single_path(x), xvar = xvar, label = label, ...)
    return(invisible(x))
  }
  ## one panel per class, drawn as the path of a single-column fit
  for (k in seq_along(x$classnames)) {
    one <- x
    one$beta <- x$beta[[k]]
    one$a0 <- x$a0[k, ]
    one$df <- x$dfmat[k, ]
    class(one) <- "korvane"
    plot.korvane(one, xvar = xvar, label = label, main = x$classnames[k], ...)
  }
  invisible(x)
}

## The path as one coefficient matrix, a variable's entry the norm of its row
## over the classes: nonzero where some class's coefficient is. The
## summaries of single-column fits read it.
single_path <- function(object) {
  b <- Reduce(`+`, lapply(object$beta, function(m) m^2))
  object$beta <- sqrt(b)
  object$a0 <- rep(0, length(object$lambda))
  class(object) <- "korvane"
  object
}

## A fit of any family as one coefficient matrix (see single_path).
single_column <- function(fit) if (inherits(fit, "korvane_multi")) single_path(fit) else fit

summary.korvane_multi <- function(object, ...) {
  out <- summary.korvane(single_path(object), ...)
  out$classes <- object$classnames
  out
}

## One row per class, term and fit, as tidy() of a single-column fit, with
## the class in a column of its own.
tidy.korvane_multi <- function(x, return_zeros = FALSE, ...) {
  parts <- lapply(seq_along(x$classnames), function(k) {
    one <- x
    one$beta <- x$beta[[k]]
    one$a0 <- x$a0[k, ]
    class(one) <- "korvane"
    d <- tidy.korvane(one, return_zeros = return_zeros)
    d$class <- rep(x$classnames[k], nrow(d))
    d
  })
  out <- do.call(rbind, parts)
  rownames(out) <- NULL
  tidy_frame(out[, c("class", setdiff(names(out), "class"))])
}
