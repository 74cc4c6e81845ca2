## S3 methods for fitted paths (class "korvane") and their cross-validation
## (class "cv_korvane").

print.korvane <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  path <- data.frame(Df = x$df, `%Dev` = round(100 * x$dev.ratio, 2),
                     Lambda = signif(x$lambda, digits), check.names = FALSE)
  if (length(x$lambda)) print(path) else cat("no fit stored\n")
  invisible(x)
}

deviance.korvane <- function(object, ...) object$deviance

is_cox_fit <- function(object) identical(object$family, "cox")

nobs.korvane <- function(object, ...) object$nobs

## Path columns for penalty values `s`: exact at values of the path, linear in
## lambda between two neighbouring values, and clamped to the first or last
## fit outside the range of the path.
path_weights <- function(lambda, s) {
  k <- length(lambda)
  if (k == 0L) stop("'object' holds no fitted penalty value", call. = FALSE)
  if (!is.numeric(s) || length(s) < 1L || anyNA(s) || any(s < 0)) {
    stop("'s' must be a numeric vector of non-negative penalty values", call. = FALSE)
  }
  if (k == 1L) return(list(lo = rep(1L, length(s)), hi = rep(1L, length(s)), w = rep(0, length(s))))
  s <- pmin(pmax(s, lambda[k]), lambda[1L])
  inc <- rev(lambda)
  i <- findInterval(s, inc, rightmost.closed = TRUE)
  w <- (s - inc[i]) / (inc[i + 1L] - inc[i])
  ## inc[i] is lambda[k - i + 1], inc[i + 1] is lambda[k - i]
  list(lo = k - i + 1L, hi = k - i, w = w)
}

coef.korvane <- function(object, s = NULL, exact = FALSE, ...) {
  exact <- check_flag(exact, "exact")
  if (exact && !is.null(s)) object <- refit_at(object, s, list(...), parent.frame())
  ## a Cox model has no intercept, as glmnet shows it
  b <- if (is_cox_fit(object)) object$beta else rbind("(Intercept)" = object$a0, object$beta)
  if (is.null(s)) return(b)
  path_columns(b, object$lambda, s)
}

## The columns of the path matrix `b` (fits at `lambda`) at the penalty
## values `s`, interpolated as path_weights says: a sparse matrix.
path_columns <- function(b, lambda, s) {
  pw <- path_weights(lambda, s)
  out <- b[, pw$lo, drop = FALSE] %*% Matrix::Diagonal(x = 1 - pw$w) +
    b[, pw$hi, drop = FALSE] %*% Matrix::Diagonal(x = pw$w)
  ## weights of 0 (s on or beyond a fit of the path) and coefficients that
  ## cancel leave stored zeros: a zero coefficient is not stored
  out <- Matrix::drop0(methods::as(out, "CsparseMatrix"))
  dimnames(out) <- list(rownames(b), paste0("s=", format(s, digits = 6)))
  out
}

## The fit refitted on a path that holds the penalty values `s` as well as
## its own, so that coefficients at `s` are fits rather than interpolations.
## Like glmnet, the data are not kept in the fit: the refit takes `x` and
## `y` (and any other argument to change) from `args`, and the other
## arguments of the fit's call from `envir`.
refit_at <- function(object, s, args, envir) {
  if (!is.numeric(s) || length(s) < 1L || anyNA(s) || any(s < 0) || any(!is.finite(s))) {
    stop("'s' must be a numeric vector of non-negative penalty values", call. = FALSE)
  }
  if (all(s %in% object$lambda)) return(object)
  if (inherits(object, "korvane_formula")) return(refit_formula_at(object, s, args, envir))
  if (is.null(args$x) || is.null(args$y) || is.null(names(args)) || any(names(args) == "")) {
    stop("exact = TRUE refits the path at 's' and needs the data of the fit: pass them ",
         "by name as 'x' and 'y' (and any other data argument of the call)", call. = FALSE)
  }
  ## the refit's values are the path's own and s
  args$lambda <- args$nlambda <- args$lambda.min.ratio <- NULL
  cl <- object$call
  if (is.null(cl)) stop("exact = TRUE needs the call of the fit, which 'object' lacks", call. = FALSE)
  given <- as.list(cl)[-1L]
  if (is.null(names(given)) || any(names(given) == "")) {
    stop("exact = TRUE needs the arguments of the fit's call by name; pass them again",
         call. = FALSE)
  }
  given <- given[setdiff(names(given), c("x", "y", "lambda", "nlambda", "lambda.min.ratio",
                                         names(args)))]
  vals <- lapply(names(given), function(nm) {
    tryCatch(eval(given[[nm]], envir), error = function(e) {
      stop("exact = TRUE refits with the arguments of the fit's call, and '", nm,
           "' could not be found (", conditionMessage(e), "): pass it again", call. = FALSE)
    })
  })
  names(vals) <- names(given)
  lambda <- sort(unique(c(object$lambda, s)), decreasing = TRUE)
  fit <- do.call(korvane, c(vals, args, list(lambda = lambda)))
  if (!all(s %in% fit$lambda)) {
    stop("the refit stopped before reaching every value of 's' (see its warnings)",
         call. = FALSE)
  }
  fit$call <- cl
  fit
}

## The refit of a formula fit: its call evaluated again in `envir`, with the
## path's values and `s`, and with the arguments in `args` (a new `data`,
## say) in place of the call's. The data are found as the call names them
## (the fit keeps none) and must be those of the fit: the design and
## response the refit builds are compared with the fit's by their
## fingerprint, so that data changed since the fit are refused rather than
## refitted.
refit_formula_at <- function(object, s, args, envir) {
  if (length(args) && (is.null(names(args)) || any(names(args) == ""))) {
    stop("exact = TRUE takes the arguments to change by name (data = , ...)", call. = FALSE)
  }
  cl <- object$call
  if (is.null(cl)) stop("exact = TRUE needs the call of the fit, which 'object' lacks", call. = FALSE)
  cl <- cl[!(names(cl) %in% c("nlambda", "lambda.min.ratio", names(args)))]
  for (nm in names(args)) cl[[nm]] <- args[[nm]]
  cl$lambda <- sort(unique(c(object$lambda, s)), decreasing = TRUE)
  fit <- tryCatch(eval(cl, envir), error = function(e) {
    stop("exact = TRUE refits the formula on the data of the fit, found as its call names ",
         "them, and the refit failed (", conditionMessage(e), "): pass the data as 'data'",
         call. = FALSE)
  })
  if (!identical(fit$fingerprint, object$fingerprint)) {
    stop("exact = TRUE refits the formula on the data of the fit, but the data found are ",
         "not those the fit was made from (changed since, or another object of the same ",
         "name): pass the data of the fit as 'data'", call. = FALSE)
  }
  if (!all(s %in% fit$lambda)) {
    stop("the refit stopped before reaching every value of 's' (see its warnings)",
         call. = FALSE)
  }
  fit$call <- object$call
  fit
}

## Linear predictor (the offset included), the fitted mean (for a logistic
## fit the probability of the second class) or the predicted class; or the
## coefficients, or the indices of the nonzero ones, at `s`.
predict.korvane <- function(object, newx, s = NULL,
                            type = c("link", "response", "coefficients", "nonzero", "class"),
                            exact = FALSE, newoffset = NULL, ...) {
  type <- check_choice(type, c("link", "response", "coefficients", "nonzero", "class"),
                       "type")
  exact <- check_flag(exact, "exact")
  if (exact && !is.null(s)) object <- refit_at(object, s, list(...), parent.frame())
  if (type == "coefficients") return(coef.korvane(object, s = s))
  if (type == "nonzero") {
    b <- coef.korvane(object, s = s)
    return(nonzero_columns(if (is_cox_fit(object)) b else b[-1L, , drop = FALSE]))
  }
  if (missing(newx)) stop("'newx' is required: the fit keeps no copy of 'x'", call. = FALSE)
  newx <- check_newx(newx, nrow(object$beta))
  b <- coef.korvane(object, s = s)
  out <- if (is_cox_fit(object)) linear_predictor(0, b, newx) else
    linear_predictor(b[1L, ], b[-1L, , drop = FALSE], newx)
  out <- out + check_newoffset(newoffset, isTRUE(object$offset), nrow(newx))
  dimnames(out) <- list(rownames(newx), colnames(b))
  link_to_type(out, type, object$family, object$classes)
}

## The indices of the nonzero coefficients of each column of `beta`, as a
## list named by the columns.
nonzero_columns <- function(beta) {
  out <- lapply(seq_len(ncol(beta)), function(k) which(beta[, k] != 0))
  out <- lapply(out, unname)
  names(out) <- colnames(beta)
  out
}

## The row and column indices (from 1) of the nonzero entries of a
## coefficient matrix, column by column: read from the slots of a compressed
## matrix, without a dense copy.
nonzero_entries <- function(beta) {
  if (!methods::is(beta, "dgCMatrix")) beta <- methods::as(methods::as(beta, "CsparseMatrix"),
                                                           "generalMatrix")
  if (!methods::is(beta, "dMatrix")) beta <- methods::as(beta, "dMatrix")
  keep <- beta@x != 0
  list(i = beta@i[keep] + 1L, j = rep.int(seq_len(ncol(beta)), diff(beta@p))[keep],
       x = beta@x[keep])
}

## The linear predictor of intercepts a0 and coefficient columns beta at the
## rows `rows` of x (all rows when NULL). Only the columns with a nonzero
## coefficient at some fit take part: a sparse path over a wide design
## multiplies a few columns, not all.
linear_predictor <- function(a0, beta, x, rows = NULL) {
  used <- sort(unique(nonzero_entries(beta)$i))
  if (is_big_design(x)) {
    b <- as.matrix(beta[used, , drop = FALSE])
    return(big_times(x, used, b, rows) + rep(a0, each = if (is.null(rows)) nrow(x) else
      length(rows)))
  }
  xu <- if (is.null(rows)) x[, used, drop = FALSE] else x[rows, used, drop = FALSE]
  as.matrix(xu %*% beta[used, , drop = FALSE]) + rep(a0, each = nrow(xu))
}

check_newx <- function(newx, p) {
  if (is_big_matrix(newx) || is_big_design(newx)) {
    newx <- big_design(newx, "newx")
    if (ncol(newx) != p) {
      stop("'newx' must have ", p, " columns, like the fitted 'x'", call. = FALSE)
    }
    return(newx)
  }
  newx <- numeric_frame(newx, "newx")
  if (is.null(dim(newx)) && (is.numeric(newx) || is.logical(newx)) && length(newx) == p) {
    newx <- matrix(newx, nrow = 1L)
  }
  if (!is_sparse_design(newx) &&
      (!is.matrix(newx) || !(is.numeric(newx) || is.logical(newx)))) {
    stop("'newx' must be a numeric or logical matrix, dense or sparse", call. = FALSE)
  }
  ## as korvane() reads a logical x: TRUE as 1, FALSE as 0
  if (is.logical(newx)) storage.mode(newx) <- "double"
  if (ncol(newx) != p) {
    stop("'newx' must have ", p, " columns, like the fitted 'x'", call. = FALSE)
  }
  newx
}

## The offset of new observations: required by a fit with an offset, refused
## by one without.
check_newoffset <- function(newoffset, has_offset, n) {
  if (!has_offset) {
    if (!is.null(newoffset)) {
      stop("'newoffset' is given but the fit was made without an offset", call. = FALSE)
    }
    return(0)
  }
  if (is.null(newoffset)) {
    stop("'newoffset' is required: the fit was made with an offset", call. = FALSE)
  }
  check_offset(newoffset, n, "newoffset")
}

link_to_type <- function(eta, type, family, classes) {
  if (type == "class" && is.null(classes)) {
    stop("'type' = \"class\" needs a fit with two classes (family \"binomial\")",
         call. = FALSE)
  }
  switch(type,
    link = eta,
    response = family_response(family, eta),
    class = {
      cls <- classes[ifelse(eta > 0, 2L, 1L)]
      if (!is.null(dim(eta))) {
        cls <- matrix(cls, nrow(eta), ncol(eta))
        dimnames(cls) <- dimnames(eta)
      }
      cls
    })
}


## Groups in the order they enter the path: the first fit at which a column
## of the group is nonzero (NA for a group that never enters), ties broken
## by the order of the group levels.
group_entry <- function(fit) {
  levels <- as.character(fit$group_levels %||% unique(fit$group))
  gi <- match(as.character(fit$group), levels)
  ## the first fit of each nonzero coefficient, then of each group
  nz <- nonzero_entries(fit$beta)
  first <- rep(NA_integer_, length(levels))
  if (length(nz$i)) {
    f <- tapply(nz$j, gi[nz$i], min)
    first[as.integer(names(f))] <- as.integer(f)
  }
  list(levels = levels, index = gi, first = unname(first),
       order = order(first, seq_along(first), na.last = TRUE))
}

## Line styles that stay apart with many groups: seven colours that stay
## distinct for colour-blind readers (the Okabe-Ito set without its yellow
## and grey) crossed with three line types give 21 styles; they go to the
## groups in order of entry, and later groups are drawn in grey.
path_styles <- function(ng, order, entered) {
  pal <- grDevices::palette.colors(9L, "Okabe-Ito")[c(6L, 7L, 4L, 2L, 8L, 3L, 1L)]
  ltys <- c(1L, 2L, 4L)
  nstyle <- length(pal) * length(ltys)
  col <- rep("grey70", ng)
  lty <- rep(1L, ng)
  styled <- order[entered[order]][seq_len(min(nstyle, sum(entered)))]
  k <- seq_along(styled) - 1L
  col[styled] <- unname(pal[k %% length(pal) + 1L])
  lty[styled] <- ltys[k %/% length(pal) + 1L]
  list(col = col, lty = lty, styled = styled)
}

## Top-axis labels: the value of `counts` at the fit nearest to each of a
## few evenly spread positions of the x axis.
count_axis <- function(xx, counts, title) {
  at <- pretty(range(xx), n = 6L)
  at <- at[at >= min(xx) & at <= max(xx)]
  if (!length(at)) at <- xx[1L]
  near <- vapply(at, function(a) which.min(abs(xx - a)), integer(1))
  graphics::axis(3, at = at, labels = counts[near], cex.axis = 0.8, mgp = c(3, 0.5, 0))
  graphics::mtext(title, side = 3, line = 1.5, cex = 0.8)
}

plot.korvane <- function(x, xvar = c("lambda", "norm", "dev"), label = FALSE, legend = NULL,
                         col = NULL, sign.lambda = 1, ...) {
  xvar <- check_choice(xvar, c("lambda", "norm", "dev"), "xvar")
  sgn <- check_sign(sign.lambda)
  if (!length(x$lambda)) stop("the fit holds no penalty value to plot", call. = FALSE)
  keep <- seq_along(x$lambda)
  if (xvar == "lambda") keep <- which(x$lambda > 0)
  if (length(keep) < 1L) {
    stop("no positive penalty value to plot on a log scale: use xvar = \"norm\" or \"dev\"",
         call. = FALSE)
  }
  b <- x$beta[, keep, drop = FALSE]
  ## a wide design: only the columns that enter the path are drawn (the
  ## others would be lines on the zero line)
  rows <- if (nrow(b) > 5000L) which(Matrix::rowSums(b != 0) > 0) else seq_len(nrow(b))
  xx <- switch(xvar,
    lambda = sgn * log(x$lambda[keep]),
    norm = Matrix::colSums(abs(b)),
    dev = x$dev.ratio[keep])
  xlab <- switch(xvar, lambda = log_lambda_label(sgn), norm = "L1 norm of the coefficients",
                 dev = "fraction of the deviance explained")

  ge <- group_entry(x)
  ng <- length(ge$levels)
  st <- path_styles(ng, ge$order, !is.na(ge$first))
  b <- as.matrix(b[rows, , drop = FALSE])
  ge$index <- ge$index[rows]
  lcol <- if (is.null(col)) st$col[ge$index] else rep_len(col, nrow(b))
  llty <- if (is.null(col)) st$lty[ge$index] else rep(1L, nrow(b))
  if (is.null(legend)) legend <- ng < nrow(b)
  legend <- check_flag(legend, "legend")
  label <- check_flag(label, "label")

  ## The legend sits in the right margin, which grows to hold it.
  shown <- st$styled
  entries <- ge$levels[shown]
  others <- ng - length(shown)
  if (others > 0L) entries <- c(entries, sprintf("%d other group%s", others,
                                                 if (others > 1L) "s" else ""))
  ## A title goes above the top axis and its caption.
  dots <- list(...)
  main <- dots$main
  dots$main <- NULL
  mar <- graphics::par("mar")
  mar[3L] <- max(mar[3L], if (is.null(main)) 4.1 else 5.6)
  if (legend) {
    wid <- max(graphics::strwidth(entries, units = "inches", cex = 0.7)) + 0.55
    mar[4L] <- max(mar[4L], wid / graphics::par("csi") + 0.5)
  }
  old <- graphics::par(mar = mar)
  on.exit(graphics::par(old))

  ## Room for the labels at the end of the path: the small-lambda end is on
  ## the left of a log(lambda) axis and on the right of the other two (and
  ## of -log(lambda)).
  xlim <- range(xx)
  end_left <- xvar == "lambda" && sgn > 0
  if (label) {
    pad <- 0.15 * max(diff(xlim), 1e-8)
    xlim <- if (end_left) c(xlim[1L] - pad, xlim[2L]) else c(xlim[1L], xlim[2L] + pad)
  }
  ## Grey lines first, so that styled ones are drawn over them.
  ord <- order(lcol != "grey70")
  do.call(graphics::matplot, c(list(xx, t(b[ord, , drop = FALSE]), type = "l",
                                    lty = llty[ord], col = lcol[ord], xlim = xlim, xlab = xlab,
                                    ylab = "coefficient"), dots))
  graphics::abline(h = 0, col = "grey70", lty = 3)
  count_axis(xx, x$df[keep], "nonzero coefficients")
  if (!is.null(main)) graphics::title(main = main, line = 3.2)

  if (label) {
    last <- b[, ncol(b)]
    ## Largest coefficients first; a label that would overlap one already
    ## placed is left out.
    nz <- which(last != 0)
    nz <- nz[order(-abs(last[nz]))]
    gap <- graphics::strheight("M", cex = 0.6) * 1.4
    placed <- numeric(0)
    for (j in nz) {
      if (any(abs(placed - last[j]) < gap)) next
      placed <- c(placed, last[j])
      graphics::text(xx[length(xx)], last[j], rownames(b)[j], pos = if (end_left) 2 else 4,
                     cex = 0.6, col = lcol[j])
    }
  }
  if (legend) {
    lx <- graphics::grconvertX(graphics::grconvertX(1, "npc", "ndc") + 0.01, "ndc", "user")
    ly <- graphics::grconvertY(1, "npc", "user")
    lcols <- c(st$col[shown], if (others > 0L) "grey70")
    ltys <- c(st$lty[shown], if (others > 0L) 1L)
    if (!is.null(col)) {
      lcols <- c(lcol[match(shown, ge$index)], if (others > 0L) NA)
      ltys[] <- 1L
    }
    ## Shrink the text when the entries would not fit in the height.
    need <- length(entries) * graphics::strheight("M", units = "inches", cex = 0.7) * 1.6
    cex <- 0.7 * min(1, graphics::par("pin")[2L] / need)
    graphics::legend(lx, ly, legend = entries, col = lcols, lty = ltys, lwd = 1.5,
                     cex = cex, bty = "n", xpd = NA, title = x$legend_title %||% "group",
                     title.adj = 0)
  }
  invisible(x)
}

## A summary of a path: its size, and the groups in the order they enter.
summary.korvane <- function(object, ...) {
  ge <- group_entry(object)
  nfit <- length(object$lambda)
  last <- if (nfit) object$beta[, nfit] != 0 else logical(nrow(object$beta))
  tab <- data.frame(
    group = ge$levels,
    columns = tabulate(ge$index, length(ge$levels)),
    entry_step = ge$first,
    entry_lambda = object$lambda[ge$first],
    entry_dev.ratio = object$dev.ratio[ge$first],
    nonzero_last = as.vector(rowsum(last * 1L, ge$index, reorder = TRUE)),
    stringsAsFactors = FALSE)[ge$order, , drop = FALSE]
  rownames(tab) <- NULL
  structure(list(call = object$call, family = family_label(object$family), nobs = object$nobs,
                 nvars = nrow(object$beta), nfit = nfit,
                 lambda = range(object$lambda), dev.ratio = range(object$dev.ratio),
                 groups = tab),
            class = "summary.korvane")
}

print.summary.korvane <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%s path of %d fits: %d observations, %d variables in %d groups\n",
              x$family, x$nfit, x$nobs, x$nvars, nrow(x$groups)))
  if (x$nfit) {
    ## (a fraction explained of -1e-16 is shown as 0)
    dev <- 100 * pmax(x$dev.ratio, 0)
    cat(sprintf("lambda from %s to %s, deviance explained from %.1f%% to %.1f%%\n",
                signif(x$lambda[2L], digits), signif(x$lambda[1L], digits), dev[1L], dev[2L]))
  }
  cat("\ngroups in order of entry; step, lambda and dev.ratio of the first fit in which\n",
      "the group is nonzero, size its columns, nonzero its nonzero columns at the end:\n",
      sep = "")
  tab <- x$groups
  ## Short headings, and long group names cut, so that the table fits in 80
  ## columns.
  name <- as.character(tab$group)
  long <- nchar(name, type = "width") > 30L
  name[long] <- paste0(substr(name[long], 1L, 27L), "...")
  shown <- data.frame(group = name, size = tab$columns, step = tab$entry_step,
                      lambda = signif(tab$entry_lambda, digits),
                      dev.ratio = round(pmax(tab$entry_dev.ratio, 0), 3L),
                      nonzero = tab$nonzero_last, stringsAsFactors = FALSE)
  print(shown, row.names = FALSE)
  invisible(x)
}

check_sign <- function(sign.lambda) {
  if (!is.numeric(sign.lambda) || length(sign.lambda) != 1L || !(sign.lambda %in% c(-1, 1))) {
    stop("'sign.lambda' must be 1 (log(lambda) increasing to the right) or -1", call. = FALSE)
  }
  sign.lambda
}

log_lambda_label <- function(sgn) if (sgn > 0) "log(lambda)" else "-log(lambda)"

## ---- cross-validation results ------------------------------------------

## Penalty values named as glmnet names them ("lambda.min", "lambda.1se") or
## as the result stores them ("lambda_min", "lambda_1se"), or numbers.
cv_s <- function(object, s) {
  if (!is.character(s)) return(s)
  key <- if (length(s) == 1L) {
    switch(s, lambda.min = , lambda_min = "lambda.min",
           lambda.1se = , lambda_1se = "lambda.1se", NULL)
  }
  if (is.null(key)) {
    stop("'s' must be \"lambda.1se\", \"lambda.min\" (or \"lambda_1se\", \"lambda_min\"), ",
         "or penalty values", call. = FALSE)
  }
  object[[key]]
}

coef.cv_korvane <- function(object, s = "lambda.1se", exact = FALSE, ...) {
  s <- cv_s(object, s)
  exact <- check_flag(exact, "exact")
  fit <- object$fit
  if (exact) fit <- refit_at(fit, s, list(...), parent.frame())
  if (inherits(fit, "korvane_multi")) return(coef.korvane_multi(fit, s = s))
  coef.korvane(fit, s = s)
}

predict.cv_korvane <- function(object, newx, s = "lambda.1se", exact = FALSE, ...) {
  s <- cv_s(object, s)
  exact <- check_flag(exact, "exact")
  fit <- object$fit
  if (inherits(fit, "korvane_formula")) {
    ## a fit of a formula predicts from a data frame, given second or by
    ## name; refitted here, where the call's data are found
    dots <- list(...)
    if (exact) fit <- refit_at(fit, s, refit_args(dots), parent.frame())
    dots <- dots[setdiff(names(dots), names(refit_args(dots)))]
    return(do.call(predict, c(list(fit), if (!missing(newx)) list(newx), list(s = s), dots)))
  }
  dots <- list(...)
  data_args <- setdiff(names(dots), c("type", "newoffset"))
  if (exact) fit <- refit_at(fit, s, dots[data_args], parent.frame())
  pred <- if (inherits(fit, "korvane_multi")) predict.korvane_multi else predict.korvane
  pred(fit, newx, s = s, type = dots$type %||% "link", newoffset = dots$newoffset)
}

cv_table <- function(x) {
  i <- x$index[, 1L]
  data.frame(Lambda = x$lambda[i], Index = unname(i), Measure = x$cvm[i], SE = x$cvsd[i],
             Nonzero = x$nzero[i], Groups = x$ngroups[i], row.names = rownames(x$index))
}

print.cv_korvane <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Measure: %s (%d folds, alpha = %s)\n\n", unname(x$name), max(x$foldid),
              format(x$alpha)))
  print(cv_table(x), digits = digits)
  cv_print_truncated(x$truncated)
  if (!is.null(x$alpha_grid)) {
    cat("\nalpha chosen from", nrow(x$alpha_grid), "values (smallest mean error):\n")
    print(x$alpha_grid, digits = digits, row.names = FALSE)
  }
  cat("\n")
  invisible(x)
}

## A note of the folds whose paths stopped early.
cv_print_truncated <- function(tr) {
  if (!NROW(tr)) return(invisible())
  cat(sprintf("\nfold %d stopped after %d penalty value(s): %s", tr$fold, tr$fitted, tr$warning),
      sep = "")
  cat("\n")
}

summary.cv_korvane <- function(object, ...) {
  fit <- single_column(object$fit)
  ge <- group_entry(fit)
  idx <- object$index[, 1L]
  sel <- lapply(stats::setNames(idx, rownames(object$index)), function(i) {
    nz <- fit$beta[, i] != 0
    ge$levels[sort(unique(ge$index[nz]))]
  })
  structure(list(call = object$call, name = unname(object$name), alpha = object$alpha,
                 fold_sizes = tabulate(object$foldid), table = cv_table(object),
                 groups = sel, alpha_grid = object$alpha_grid,
                 incomplete = sum(object$nfolds_fitted < max(object$foldid)),
                 truncated = object$truncated),
            class = "summary.cv_korvane")
}

print.summary.cv_korvane <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("%d-fold cross-validation, %s, alpha = %s\n", length(x$fold_sizes), x$name,
              format(x$alpha)))
  cat("fold sizes:", x$fold_sizes, "\n\n")
  print(x$table, digits = digits)
  for (k in names(x$groups)) {
    g <- x$groups[[k]]
    cat(sprintf("\ngroups in the model at lambda.%s (%d): %s", k, length(g),
                if (length(g)) paste(g, collapse = ", ") else "none"))
  }
  cat("\n")
  if (x$incomplete > 0L) {
    cat(sprintf("\n%d penalty value(s) were reached by only some folds' paths\n",
                x$incomplete))
  }
  cv_print_truncated(x$truncated)
  if (!is.null(x$alpha_grid)) {
    cat("\nalpha grid:\n")
    print(x$alpha_grid, digits = digits, row.names = FALSE)
  }
  invisible(x)
}

## Mean held-out error against log(lambda) with one standard error either
## side, the two chosen values marked, nonzero counts on the top axis. For a
## grid of alpha values the curves of the others are drawn as lines.
plot.cv_korvane <- function(x, sign.lambda = 1, ...) {
  sgn <- check_sign(sign.lambda)
  keep <- which(x$lambda > 0 & x$nfolds_fitted > 0L)
  if (!length(keep)) {
    stop("no positive penalty value to plot on a log scale", call. = FALSE)
  }
  xx <- sgn * log(x$lambda[keep])
  others <- if (is.null(x$cv_alpha)) list() else
    Filter(function(r) !identical(r$alpha, x$alpha), x$cv_alpha)
  yr <- range(x$cvlo[keep], x$cvup[keep], na.rm = TRUE)
  xr <- range(xx)
  for (r in others) {
    ok <- r$lambda > 0 & r$nfolds_fitted > 0L
    yr <- range(yr, r$cvm[ok], na.rm = TRUE)
    xr <- range(xr, sgn * log(r$lambda[ok]))
  }
  dots <- list(...)
  main <- dots$main
  dots$main <- NULL
  mar <- graphics::par("mar")
  mar[3L] <- max(mar[3L], if (is.null(main)) 4.1 else 5.6)
  old <- graphics::par(mar = mar)
  on.exit(graphics::par(old))
  do.call(graphics::plot, c(list(xx, x$cvm[keep], type = "n", xlim = xr, ylim = yr,
                                 xlab = log_lambda_label(sgn), ylab = unname(x$name)), dots))
  if (!is.null(main)) graphics::title(main = main, line = 3.2)
  ocol <- grDevices::palette.colors(9L, "Okabe-Ito")[c(6L, 4L, 2L, 8L, 3L, 1L)]
  for (i in seq_along(others)) {
    r <- others[[i]]
    ok <- r$lambda > 0 & r$nfolds_fitted > 0L
    graphics::lines(sgn * log(r$lambda[ok]), r$cvm[ok], col = ocol[(i - 1L) %% 6L + 1L])
  }
  ## Error bars with short caps.
  cap <- 0.004 * diff(xr)
  lo <- x$cvlo[keep]
  hi <- x$cvup[keep]
  graphics::segments(xx, lo, xx, hi, col = "grey55")
  graphics::segments(xx - cap, lo, xx + cap, lo, col = "grey55")
  graphics::segments(xx - cap, hi, xx + cap, hi, col = "grey55")
  graphics::points(xx, x$cvm[keep], pch = 20, col = "#D55E00")
  marks <- c(min = x$lambda.min, `1se` = x$lambda.1se)
  marks <- marks[marks > 0]
  graphics::abline(v = sgn * log(marks), lty = 3)
  ## lambda.min is never the larger of the two: on a log(lambda) axis its
  ## label goes left of its line, that of lambda.1se right of its own (the
  ## other way round on -log(lambda)).
  left <- (names(marks) == "min") == (sgn > 0)
  graphics::text(sgn * log(marks), yr[2L], names(marks), pos = ifelse(left, 2, 4),
                 cex = 0.7, offset = 0.3)
  count_axis(xx, x$nzero[keep], "nonzero coefficients")
  if (length(others)) {
    graphics::legend("topleft", legend = paste("alpha =", c(x$alpha, vapply(others,
                     function(r) format(r$alpha), ""))),
                     col = c("#D55E00", ocol[(seq_along(others) - 1L) %% 6L + 1L]),
                     pch = c(20, rep(NA, length(others))),
                     lty = c(NA, rep(1, length(others))), cex = 0.7, bty = "n")
  }
  invisible(x)
}

## ---- broom tidiers (registered with generics when it is loaded) ----------

tidy_frame <- function(df) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(df) else df
}

## One row per coefficient and fit: term, step (index of the fit), estimate,
## lambda and dev.ratio; zero estimates are left out unless return_zeros.
tidy.korvane <- function(x, return_zeros = FALSE, ...) {
  b <- coef(x)
  nfit <- ncol(b)
  if (isTRUE(return_zeros)) {
    i <- rep(seq_len(nrow(b)), times = nfit)
    j <- rep(seq_len(nfit), each = nrow(b))
    est <- as.vector(as.matrix(b))
  } else {
    nz <- nonzero_entries(b)
    i <- nz$i
    j <- nz$j
    est <- nz$x
  }
  out <- data.frame(term = rownames(b)[i], step = j, estimate = est,
                    lambda = x$lambda[j], dev.ratio = x$dev.ratio[j],
                    stringsAsFactors = FALSE)
  ## Term by term, as the coefficient matrix reads row by row.
  out <- out[order(i, j), , drop = FALSE]
  rownames(out) <- NULL
  tidy_frame(out)
}

glance.korvane <- function(x, ...) {
  tidy_frame(data.frame(nulldev = x$nulldev, npasses = as.integer(x$npasses),
                        nobs = as.integer(x$nobs)))
}

## One row per penalty value: the mean held-out error with its standard
## error, the interval of one standard error, and the nonzero count.
tidy.cv_korvane <- function(x, ...) {
  tidy_frame(data.frame(lambda = x$lambda, estimate = x$cvm, std.error = x$cvsd,
                        conf.low = x$cvlo, conf.high = x$cvup,
                        nzero = as.integer(x$nzero)))
}

glance.cv_korvane <- function(x, ...) {
  tidy_frame(data.frame(lambda.min = x$lambda.min, lambda.1se = x$lambda.1se,
                        nobs = as.integer(x$fit$nobs)))
}
