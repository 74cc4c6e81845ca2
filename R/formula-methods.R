## S3 methods of fits from a formula (class "korvane_formula", on top of
## "korvane"): the path told in the formula's terms and groups.

## The fit with its columns regrouped by `by` ("group": the groups of the
## penalty, themes or terms; "term": the terms of the formula), for the
## methods that tell groups apart.
regrouped <- function(fit, by) {
  key <- fit$columns[[by]]
  lev <- unique(key)
  fit$group <- factor(key, levels = lev)
  fit$group_levels <- lev
  fit
}

## Terms in order of entry, with the fit at which each first has a nonzero
## coefficient.
term_table <- function(fit) {
  fit <- single_column(fit)
  tf <- regrouped(fit, "term")
  ge <- group_entry(tf)
  nfit <- length(fit$lambda)
  last <- if (nfit) fit$beta[, nfit] != 0 else logical(nrow(fit$beta))
  grp <- fit$columns$group[match(ge$levels, fit$columns$term)]
  tab <- data.frame(term = ge$levels, group = grp,
                    columns = tabulate(ge$index, length(ge$levels)),
                    entry_step = ge$first, entry_lambda = fit$lambda[ge$first],
                    nonzero_last = as.vector(rowsum(last * 1L, ge$index, reorder = TRUE)),
                    stringsAsFactors = FALSE)[ge$order, , drop = FALSE]
  rownames(tab) <- NULL
  tab
}

print.korvane_formula <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print.korvane(x, digits = digits, ...)
  if (!length(x$lambda)) return(invisible(x))
  tab <- term_table(x)
  entered <- tab[!is.na(tab$entry_step), , drop = FALSE]
  line <- if (nrow(entered)) {
    paste(sprintf("%s (%d)", entered$term, entered$entry_step), collapse = ", ")
  } else "none"
  cat("\n", paste(strwrap(paste0("Terms in order of entry (fit at which each enters): ",
                                 line), exdent = 2L), collapse = "\n"), "\n", sep = "")
  never <- tab$term[is.na(tab$entry_step)]
  if (length(never)) {
    cat(paste(strwrap(paste0("Never entering: ", paste(never, collapse = ", ")),
                      exdent = 2L), collapse = "\n"), "\n", sep = "")
  }
  invisible(x)
}

summary.korvane_formula <- function(object, ...) {
  s <- if (inherits(object, "korvane_multi")) summary.korvane_multi(object, ...) else
    summary.korvane(object, ...)
  s$terms <- term_table(object)
  s$themes <- object$themes
  class(s) <- c("summary.korvane_formula", class(s))
  s
}

print.summary.korvane_formula <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  print.summary.korvane(x, digits = digits, ...)
  if (length(x$themes)) {
    cat("\nterms in order of entry:\n")
    tab <- x$terms
    tab$entry_lambda <- signif(tab$entry_lambda, digits)
    print(tab, row.names = FALSE)
  }
  invisible(x)
}

## The path coloured by the groups of the penalty (themes, and terms in no
## theme) or by the terms of the formula.
plot.korvane_formula <- function(x, xvar = c("lambda", "norm", "dev"), label = FALSE,
                                 legend = NULL, col = NULL, by = c("group", "term", "theme"),
                                 ...) {
  by <- match.arg(by)
  if (by == "theme") by <- "group"  # the groups are the themes, and terms in none
  if (inherits(x, "korvane_multi")) {
    plot.korvane_multi(x, xvar = xvar, label = label, ...)
    return(invisible(x))
  }
  fit <- regrouped(x, by)
  fit$legend_title <- by
  plot.korvane(fit, xvar = xvar, label = label, legend = legend, col = col, ...)
  invisible(x)
}

## broom's columns, and for each coefficient the formula term, group and
## level (of a factor, or the column of a basis) it belongs to.
tidy.korvane_formula <- function(x, return_zeros = FALSE, ...) {
  multi <- inherits(x, "korvane_multi")
  out <- as.data.frame(if (multi) tidy.korvane_multi(x, return_zeros = return_zeros, ...) else
    tidy.korvane(x, return_zeros = return_zeros, ...))
  idx <- match(out$term, rownames(if (multi) x$beta[[1L]] else x$beta))
  out <- data.frame(out["term"], formula_term = x$columns$term[idx],
                    group = x$columns$group[idx], level = x$columns$level[idx],
                    out[setdiff(names(out), "term")], stringsAsFactors = FALSE)
  tidy_frame(out)
}

## The groups (and for a formula fit the terms) with a nonzero coefficient
## at one penalty value.
selected_terms <- function(object, s = NULL) {
  if (inherits(object, "cv_korvane")) {
    s <- cv_s(object, s %||% "lambda.1se")
    object <- object$fit
  }
  if (!inherits(object, "korvane")) {
    stop("'object' must be a fit of korvane() or cv_korvane()", call. = FALSE)
  }
  if (is.null(s)) {
    stop("'s' is required: the penalty value at which to read the model", call. = FALSE)
  }
  if (!is.numeric(s) || length(s) != 1L || is.na(s) || s < 0) {
    stop("'s' must be a single non-negative penalty value", call. = FALSE)
  }
  cf <- coef.korvane(single_column(object), s = s)
  b <- if (is_cox_fit(object)) cf[, 1L] else cf[-1L, 1L]  # a Cox fit has no intercept row
  nz <- b != 0
  formula_fit <- inherits(object, "korvane_formula")
  gkey <- if (formula_fit) object$columns$group else as.character(object$group)
  tkey <- if (formula_fit) object$columns$term else names(b)
  glev <- unique(gkey)
  tlev <- unique(tkey)
  tab <- data.frame(term = tlev, group = gkey[match(tlev, tkey)],
                    columns = as.vector(table(factor(tkey, levels = tlev))),
                    nonzero = as.vector(tapply(nz, factor(tkey, levels = tlev), sum)),
                    stringsAsFactors = FALSE)
  structure(list(s = s, groups = glev[glev %in% gkey[nz]],
                 terms = if (formula_fit) tlev[tlev %in% tkey[nz]],
                 columns = names(b)[nz], table = tab),
            class = "korvane_selection")
}

print.korvane_selection <- function(x, ...) {
  show <- function(what, v) {
    cat(paste(strwrap(sprintf("%s (%d): %s", what, length(v),
                              if (length(v)) paste(v, collapse = ", ") else "none"),
                      exdent = 2L), collapse = "\n"), "\n", sep = "")
  }
  cat(sprintf("At lambda = %s:\n", format(x$s, digits = 6L)))
  show("groups selected", x$groups)
  if (!is.null(x$terms)) show("terms selected", x$terms)
  else show("columns selected", x$columns)
  invisible(x)
}
