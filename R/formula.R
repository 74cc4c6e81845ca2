## korvane() and cv_korvane() on a model formula and a data frame. Each term
## of the formula (a numeric variable, a factor, a spline basis, an
## interaction) is a group of its columns; named themes (`groups`) gather
## terms into groups, the terms becoming their subgroups. The design is built
## here, with the columns and names model.matrix() gives, dense or in
## compressed-column form; the fit itself is the matrix interface's, called
## with every argument the user gave it.
##
## Factors are coded by one indicator per level (no reference level) unless
## contrasts are asked for: under a group norm on standardized columns that
## coding makes the fit independent of the order of the levels.

## Arguments that hold one value per observation. They are evaluated in
## `data`, as lm() evaluates its weights, and keep the rows the model frame
## keeps (subset, na.action).
row_arguments <- c("weights", "offset", "foldid")

korvane.formula <- function(formula, data = NULL, groups = NULL, subset, na.action,
                            contrasts.arg = NULL, sparse = NULL, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("korvane")
  mm <- formula_model(cl, parent.frame(), formula, data, groups, contrasts.arg, sparse,
                      formula_dots(...))
  fit <- do.call(korvane.default, c(list(x = mm$x, y = mm$y), mm$args))
  fit$call <- cl
  formula_fit(fit, mm)
}

cv_korvane.formula <- function(formula, data = NULL, groups = NULL, subset, na.action,
                               contrasts.arg = NULL, sparse = NULL, ...) {
  cl <- match.call()
  cl[[1L]] <- as.name("cv_korvane")
  mm <- formula_model(cl, parent.frame(), formula, data, groups, contrasts.arg, sparse,
                      formula_dots(...))
  res <- do.call(cv_korvane.default, c(list(x = mm$x, y = mm$y), mm$args))
  res$call <- cl
  res$fit <- formula_fit(res$fit, mm)
  res$fit$call <- fit_call(cl, res$alpha)
  res$glmnet.fit <- res$fit
  if (!is.null(res$cv_alpha)) {
    res$cv_alpha <- lapply(res$cv_alpha, function(r) {
      r$fit <- formula_fit(r$fit, mm)
      r$fit$call <- fit_call(cl, r$alpha)
      r$glmnet.fit <- r$fit
      r$call <- cl
      r
    })
  }
  res
}

## The arguments in `...` other than the per-observation ones, evaluated;
## those are read from the call, in `data`, by the model frame.
formula_dots <- function(...) {
  nm <- ...names() %||% rep("", ...length())
  if (any(!nzchar(nm))) {
    stop("arguments after 'data' must be named (family = , alpha = , ...)", call. = FALSE)
  }
  out <- list()
  for (i in which(!(nm %in% row_arguments))) out[nm[i]] <- list(...elt(i))
  out
}

## The design, response and matrix-interface arguments of a formula call `cl`
## (matched, ... expanded), evaluated in `env`.
formula_model <- function(cl, env, formula, data, groups, contrasts.arg, sparse, dots) {
  for (a in c("group", "subgroup")) {
    if (!is.null(dots[[a]])) {
      stop("'", a, "' is not an argument of the formula interface: the terms of the ",
           "formula are the groups, and 'groups' gathers them into named groups",
           call. = FALSE)
    }
  }
  if (!is.null(sparse) && (!is.logical(sparse) || length(sparse) != 1L || is.na(sparse))) {
    stop("'sparse' must be TRUE, FALSE or NULL (chosen from the size of the design)",
         call. = FALSE)
  }
  if (!inherits(formula, "formula")) {
    stop("'formula' must be a model formula such as y ~ a + b", call. = FALSE)
  }
  if (!is.null(data) && !is.list(data) && !is.environment(data)) {
    stop("'data' must be a data frame (or a list or environment) holding the variables ",
         "of 'formula'", call. = FALSE)
  }
  keep <- c("formula", "data", "subset", "na.action", row_arguments)
  mfc <- cl[c(1L, match(keep, names(cl), 0L))]
  mfc[[1L]] <- quote(stats::model.frame)
  mfc$formula <- formula
  mfc$data <- data
  ## Unused levels are dropped below, after na.action, and only from the
  ## factors that have some (model.frame() would look at every factor
  ## through full-size temporaries). na.action runs only when a row has a
  ## missing value: na.omit() subsets (copies) the frame even when it drops
  ## nothing.
  na_fun <- if (is.null(mfc$na.action)) stats::na.omit else match.fun(eval(mfc$na.action, env))
  mfc$na.action <- quote(stats::na.pass)
  mf <- tryCatch(eval(mfc, env), error = function(e) {
    stop("the model frame of 'formula' and 'data' could not be built: ",
         conditionMessage(e), call. = FALSE)
  })
  mt <- attr(mf, "terms")
  if (any(vapply(mf, has_missing, NA))) {
    mf <- na_fun(mf)
    attr(mf, "terms") <- mt
  }
  for (v in names(mf)) {
    f <- mf[[v]]
    if (is.factor(f) && any(tabulate(f, nlevels(f)) == 0L)) mf[[v]] <- droplevels(f)
  }
  rm(f)
  if (!attr(mt, "response")) {
    stop("'formula' must have a response on its left-hand side (y ~ ...)", call. = FALSE)
  }
  cox_strata <- formula_strata(mt, mf, dots)
  if (!is.null(cox_strata)) {
    mt <- cox_strata$terms
    dots$strata <- cox_strata$strata
  }
  if (!length(attr(mt, "term.labels"))) {
    stop("'formula' has no term to penalize on its right-hand side", call. = FALSE)
  }
  if (nrow(mf) < 2L) {
    stop("the model frame holds ", nrow(mf), " row(s) after 'subset' and 'na.action': ",
         "at least 2 are needed", call. = FALSE)
  }
  ## The response without names: model.response() would name it after the
  ## rows, a string per observation.
  y <- mf[[attr(mt, "response")]]
  if (is.matrix(y) && ncol(y) == 1L) y <- drop(y)
  vars <- predictor_names(mt)
  mf[vars] <- lapply(mf[vars], as_model_factor)
  for (v in vars) {
    if (is.factor(mf[[v]]) && nlevels(mf[[v]]) < 2L) {
      stop("factor '", v, "' has a single level in the rows fitted: it cannot explain ",
           "anything; leave it out of 'formula'", call. = FALSE)
    }
  }
  xlev <- stats::.getXlevels(mt, mf)
  coding <- factor_coding(contrasts.arg, names(xlev))
  built <- build_design(mt, mf, coding, sparse)
  layout <- theme_layout(groups, attr(mt, "term.labels"), built$columns$term)

  args <- dots
  intercept <- attr(mt, "intercept") == 1L
  if (!is.null(args$intercept) && !identical(args$intercept, intercept)) {
    stop("'intercept' contradicts the formula: write '- 1' (or '+ 0') in the formula to ",
         "fit without an intercept", call. = FALSE)
  }
  args$intercept <- intercept
  args$group <- layout$group
  args$subgroup <- layout$subgroup
  cols <- list(name = colnames(built$x), term = built$columns$term, theme = layout$theme)
  if (!is.null(args$penalty.factor)) {
    args$penalty.factor <- named_by_model(args$penalty.factor, "penalty.factor", cols, 1)
  }
  sizes <- table(layout$group)
  args$group.weight <- named_groups(args$group.weight, "group.weight", layout,
                                    sqrt(as.double(sizes)))
  for (a in c("lower.limits", "upper.limits")) {
    if (!is.null(args[[a]])) {
      args[[a]] <- named_groups(args[[a]], a, layout, if (a == "lower.limits") -Inf else Inf)
    }
  }
  for (a in row_arguments) {
    v <- mf[[paste0("(", a, ")")]]
    if (!is.null(v)) args[[a]] <- v
  }
  off <- stats::model.offset(mf)
  if (!is.null(attr(mt, "offset"))) {
    if (!("offset" %in% names(formals(korvane.default)))) {
      stop("'formula' holds an offset() term, which korvane does not fit", call. = FALSE)
    }
    args$offset <- off
  }
  list(x = built$x, y = y, args = args, terms = mt, xlevels = xlev, coding = coding,
       sparse = built$sparse, columns = data.frame(built$columns["term"],
                                                   group = as.character(layout$group),
                                                   theme = layout$theme,
                                                   built$columns["level"],
                                                   stringsAsFactors = FALSE),
       themes = layout$themes, na.action = attr(mf, "na.action"),
       data_vars = intersect(all.vars(stats::delete.response(mt)),
                             if (is.environment(data)) ls(data) else names(data)),
       kinds = vapply(mf[vars], variable_kind, ""))
}

## strata() terms of a Cox model, as in coxph(): they stratify the baseline
## hazard and are no columns of the design. Returns NULL without them, or
## the terms without them and the strata (one factor, the levels of several
## strata() terms crossed).
formula_strata <- function(mt, mf, dots) {
  labs <- attr(mt, "term.labels")
  whole <- grepl("^strata\\(.*\\)$", labs)
  inside <- !whole & grepl("strata(", labs, fixed = TRUE)
  if (any(inside)) {
    stop("'formula': strata() may stand only as a term of its own, not inside '",
         labs[inside][1L], "'", call. = FALSE)
  }
  if (!any(whole)) return(NULL)
  fam <- dots$family
  if (!(is.character(fam) && length(fam) == 1L && nzchar(fam) && startsWith("cox", fam))) {
    stop("'formula': strata() terms stratify a model of family = \"cox\"; for another ",
         "family, enter the variable itself", call. = FALSE)
  }
  if (!is.null(dots$strata)) {
    stop("give the strata either as strata() terms of 'formula' or as 'strata', not both",
         call. = FALSE)
  }
  if (all(whole)) {
    stop("'formula' has no term to penalize on its right-hand side: strata() terms ",
         "stratify the model and are not penalized", call. = FALSE)
  }
  st <- lapply(labs[whole], function(l) as.factor(mf[[l]]))
  list(terms = terms_without(mt, labs[whole]),
       strata = if (length(st) == 1L) st[[1L]] else interaction(st, drop = TRUE, sep = ", "))
}

## The terms of a model frame without the single-variable terms `drop`,
## keeping the offset and the recorded bases of the variables (predvars),
## which drop.terms() would lose.
terms_without <- function(mt, drop) {
  f <- stats::update(stats::formula(mt),
                     stats::as.formula(paste(". ~ . -", paste(drop, collapse = " - "))))
  out <- stats::terms(f)
  ## the variables of `out`, in its order, at their places in `mt`
  label <- function(v) vapply(as.list(v)[-1L], function(e) paste(deparse(e), collapse = ""), "")
  at <- match(label(attr(out, "variables")), label(attr(mt, "variables")))
  attr(out, "predvars") <- attr(mt, "predvars")[c(1L, at + 1L)]
  attr(out, "dataClasses") <- attr(mt, "dataClasses")[at]
  environment(out) <- environment(mt)
  out
}

## Whether a column of the model frame holds a missing value. A factor's
## codes are counted (anyNA() on a factor makes a vector of its size).
has_missing <- function(v) {
  if (is.factor(v)) sum(tabulate(v, nlevels(v))) < length(v) else anyNA(v, recursive = TRUE)
}

## What a formula fit keeps of its model: enough to build the design of new
## rows and to speak of its columns in the formula's words.
formula_fit <- function(fit, mm, class = "korvane_formula") {
  fit$terms <- mm$terms
  fit$xlevels <- mm$xlevels
  fit$contrasts <- Filter(Negate(is.null), mm$coding$given)
  fit$coding <- mm$coding
  fit$sparse <- mm$sparse
  fit$columns <- mm$columns
  fit$themes <- mm$themes
  fit$na.action <- mm$na.action
  fit$data_vars <- mm$data_vars
  fit$kinds <- mm$kinds
  ## what the design and response were, to recognise them in a refit
  fit$fingerprint <- data_fingerprint(mm$x, mm$y)
  class(fit) <- c(class, setdiff(class(fit), class))
  fit
}

## The variables of the right-hand side, as the model frame names them.
predictor_names <- function(mt) {
  vars <- vapply(as.list(attr(mt, "variables"))[-1L], function(e) paste(deparse(e, 500L),
                                                                          collapse = " "), "")
  resp <- attr(mt, "response")
  off <- attr(mt, "offset")
  drop <- c(if (resp) resp, off)
  if (length(drop)) vars[-drop] else vars
}

## Character and logical variables are factors of the model (levels sorted,
## FALSE before TRUE), as model.matrix() reads them.
as_model_factor <- function(v) {
  if (is.character(v)) factor(v)
  else if (is.logical(v)) factor(v, levels = c(FALSE, TRUE))
  else v
}

variable_kind <- function(v) {
  if (is.factor(v) || is.character(v) || is.logical(v)) "factor"
  else if (is.matrix(v)) "matrix"
  else if (is.numeric(v)) "numeric"
  else class(v)[1L]
}

## How each factor is coded: NULL, all its levels (the default); or the
## contrasts asked for by `contrasts.arg` (TRUE: R's default contrasts for
## every factor; a list, as model.matrix() takes, for the factors it names).
factor_coding <- function(contrasts.arg, factors) {
  given <- stats::setNames(vector("list", length(factors)), factors)
  if (is.null(contrasts.arg) || identical(contrasts.arg, FALSE)) return(list(given = given))
  if (isTRUE(contrasts.arg)) {
    return(list(given = given, default = TRUE))
  }
  if (!is.list(contrasts.arg) || is.null(names(contrasts.arg)) ||
      any(!nzchar(names(contrasts.arg)))) {
    stop("'contrasts.arg' must be NULL (every level of a factor coded), TRUE (R's default ",
         "contrasts) or a named list of contrasts, as model.matrix() takes", call. = FALSE)
  }
  unknown <- setdiff(names(contrasts.arg), factors)
  if (length(unknown)) {
    stop("'contrasts.arg' names '", unknown[1L], "', which is not a factor of the formula",
         call. = FALSE)
  }
  for (f in names(contrasts.arg)) {
    ca <- contrasts.arg[[f]]
    if (!(is.character(ca) && length(ca) == 1L) && !is.function(ca) && !is.matrix(ca)) {
      stop("'contrasts.arg' for '", f, "' must be the name of a contrast function, a ",
           "function or a matrix", call. = FALSE)
    }
    given[f] <- list(ca)
  }
  list(given = given)
}

## The contrast coding of factor `f` (a name) with levels `lev`: NULL for one
## indicator per level, or the contrast matrix.
contrast_of <- function(coding, f, lev, ordered, sparse) {
  ca <- coding$given[[f]]
  if (is.null(ca)) {
    if (!isTRUE(coding$default)) return(NULL)
    ca <- getOption("contrasts")[[if (ordered) 2L else 1L]]
  }
  if (is.matrix(ca)) {
    if (nrow(ca) != length(lev)) {
      stop("the contrast matrix of '", f, "' in 'contrasts.arg' must have one row per ",
           "level (", length(lev), ")", call. = FALSE)
    }
    return(ca)
  }
  fun <- if (is.character(ca)) get(ca, mode = "function") else ca
  if (sparse && "sparse" %in% names(formals(fun))) fun(lev, sparse = TRUE) else fun(lev)
}

## The design of terms `mt` on model frame `mf`, without its intercept column:
## dense through model.matrix(), or compressed-column (`sparse`, or NULL to
## choose by size), column by column. `columns`: the term and level of each
## column.
build_design <- function(mt, mf, coding, sparse) {
  parts <- term_parts(mt, mf, coding)
  if (is.null(sparse)) sparse <- prefer_sparse(parts, nrow(mf))
  if (sparse && !requireNamespace("Matrix", quietly = TRUE)) {
    stop("'sparse' = TRUE needs the Matrix package", call. = FALSE)
  }
  labels <- attr(mt, "term.labels")
  names <- unlist(lapply(parts, `[[`, "names"), use.names = FALSE)
  term <- rep(labels, vapply(parts, function(p) length(p$names), 1L))
  level <- unlist(lapply(parts, `[[`, "levels"), use.names = FALSE)
  if (sparse) {
    x <- sparse_design(parts, mf, nrow(mf))
    colnames(x) <- names
  } else {
    ca <- list()
    for (f in names(coding$given)) {
      if (!is.factor(mf[[f]])) next
      cm <- contrast_of(coding, f, levels(mf[[f]]), is.ordered(mf[[f]]), FALSE)
      if (is.null(cm)) {
        cm <- diag(nlevels(mf[[f]]))
        dimnames(cm) <- list(levels(mf[[f]]), levels(mf[[f]]))
      }
      ca[[f]] <- cm
    }
    x <- stats::model.matrix(mt, mf, contrasts.arg = if (length(ca)) ca)
    assign <- attr(x, "assign")
    x <- x[, assign > 0L, drop = FALSE]
    attr(x, "contrasts") <- NULL
    rownames(x) <- NULL
    if (!identical(colnames(x), names)) {
      ## model.matrix() named a column otherwise than the parts foresaw: its
      ## names and terms hold, the levels are not known.
      names <- colnames(x)
      term <- labels[assign[assign > 0L]]
      level <- rep(NA_character_, length(names))
    }
  }
  list(x = x, sparse = sparse, columns = data.frame(term = term, level = level,
                                                    stringsAsFactors = FALSE))
}

## For each term, its variables in the order model.matrix() crosses them (the
## first varying fastest), each with its column suffixes and how it is
## coded; and the names and levels of the term's columns.
term_parts <- function(mt, mf, coding) {
  fac <- attr(mt, "factors")
  labels <- attr(mt, "term.labels")
  vars <- rownames(fac)
  intercept <- attr(mt, "intercept") == 1L
  first_full <- !intercept  # without intercept the first factor gets all its levels
  lapply(seq_along(labels), function(j) {
    in_term <- which(fac[, j] > 0L)
    comps <- lapply(in_term, function(i) {
      v <- vars[i]
      val <- mf[[v]]
      if (is.factor(val)) {
        ## Code 2 in the term's column of "factors": the variable is coded
        ## by indicators whatever its contrasts (model.matrix's rule).
        full <- fac[i, j] == 2L || first_full
        first_full <<- FALSE
        lev <- levels(val)
        cm <- if (!full) contrast_of(coding, v, lev, is.ordered(val), TRUE)
        suffix <- if (is.null(cm)) lev else colnames(cm) %||% as.character(seq_len(ncol(cm)))
        list(var = v, kind = "factor", suffix = suffix, full = is.null(cm), cm = cm,
             level = TRUE)
      } else if (is.matrix(val)) {
        list(var = v, kind = "matrix",
             suffix = colnames(val) %||% as.character(seq_len(ncol(val))), level = TRUE)
      } else {
        if (!is.numeric(val) && !is.logical(val)) {
          stop("variable '", v, "' of the formula is neither numeric nor a factor",
               call. = FALSE)
        }
        list(var = v, kind = "numeric", suffix = "", level = FALSE)
      }
    })
    names <- ""
    levels <- ""
    for (k in seq_along(comps)) {
      cp <- comps[[k]]
      nm <- paste0(cp$var, cp$suffix)
      lv <- if (cp$level) cp$suffix else ""
      sep <- if (k == 1L) "" else ":"
      names <- as.vector(outer(names, nm, function(a, b) paste0(a, sep, b)))
      levels <- as.vector(outer(levels, lv, function(a, b) {
        ifelse(nzchar(a) & nzchar(b), paste0(a, ":", b), paste0(a, b))
      }))
    }
    levels[!nzchar(levels)] <- NA_character_
    list(comps = comps, names = names, levels = levels)
  })
}

## A compressed-column design pays when a dense one would be large and
## mostly zeros: its nonzeros, estimated term by term (one per row for an
## indicator, every row for a numeric column), under a tenth of its cells.
prefer_sparse <- function(parts, n) {
  ncol <- sum(vapply(parts, function(p) length(p$names), 1))
  nnz <- sum(vapply(parts, function(p) {
    prod(vapply(p$comps, function(cp) {
      if (cp$kind == "factor" && cp$full) 1 else length(cp$suffix)
    }, 1))
  }, 1)) * n
  as.double(n) * ncol > 1e6 && nnz < 0.1 * as.double(n) * ncol
}

## The design in compressed-column form, term by term, never dense: a
## factor's indicators straight from its codes, an interaction as the
## row-wise (face-splitting) product of its variables' blocks. Each block is
## copied into the slots of the result as soon as it is made, so that the
## blocks never all live beside the result.
sparse_design <- function(parts, mf, n) {
  block <- function(p) {
    b <- NULL
    for (cp in p$comps) {
      val <- mf[[cp$var]]
      bk <- switch(cp$kind,
        factor = {
          ind <- indicator_columns(val)
          if (cp$full) ind else as_dgc(ind %*% as_dgc(cp$cm))
        },
        matrix = as_dgc(unclass(val)[, , drop = FALSE]),
        numeric = numeric_column(as.double(val)))
      b <- if (is.null(b)) bk else row_products(b, bk)
    }
    as_dgc(b)
  }
  ## A factor coded by its levels, or a numeric variable, alone in its term
  ## is written straight into the slots of the result; other terms are made
  ## as blocks first.
  simple <- vapply(parts, function(p) {
    length(p$comps) == 1L && ((p$comps[[1L]]$kind == "factor" && p$comps[[1L]]$full) ||
                                p$comps[[1L]]$kind == "numeric")
  }, TRUE)
  if (length(parts) == 1L && !simple) return(block(parts[[1L]]))
  nnz <- vapply(seq_along(parts), function(k) {
    if (!simple[k]) return(NA_real_)
    cp <- parts[[k]]$comps[[1L]]
    if (cp$kind == "factor") as.double(n) else as.double(sum(mf[[cp$var]] != 0))
  }, 1)
  blocks <- vector("list", length(parts))
  for (k in which(!simple)) {
    blocks[[k]] <- block(parts[[k]])
    nnz[k] <- length(blocks[[k]]@x)
  }
  total <- sum(nnz)
  if (total > .Machine$integer.max) {
    stop("the design has more than 2^31 - 1 nonzero values", call. = FALSE)
  }
  ncols <- vapply(parts, function(p) length(p$names), 1L)
  i <- integer(total)
  x <- numeric(total)
  p <- integer(sum(ncols) + 1L)
  at <- 0L
  col <- 0L
  for (k in seq_along(parts)) {
    len <- as.integer(nnz[k])
    span <- if (len) (at + 1L):(at + len) else integer(0)
    cols <- col + seq_len(ncols[k]) + 1L
    if (simple[k]) {
      cp <- parts[[k]]$comps[[1L]]
      val <- mf[[cp$var]]
      if (cp$kind == "factor") {
        i[span] <- order(as.integer(val), method = "radix") - 1L
        x[span] <- 1
        p[cols] <- cumsum(tabulate(val, nlevels(val))) + at
      } else {
        nz <- val != 0
        if (len == n) {
          i[span] <- 0:(n - 1L)
          x[span] <- val
        } else if (len) {
          i[span] <- which(nz) - 1L
          x[span] <- val[nz]
        }
        p[cols] <- at + len
      }
    } else {
      b <- blocks[[k]]
      blocks[k] <- list(NULL)
      if (len) {
        i[span] <- b@i
        x[span] <- b@x
      }
      p[cols] <- b@p[-1L] + at
      rm(b)
    }
    at <- at + len
    col <- col + ncols[k]
  }
  methods::new(dgc_class(), i = i, p = p, x = x, Dim = c(as.integer(n), sum(ncols)))
}

## One indicator column per level of factor f (no NA), rows in order.
indicator_columns <- function(f) {
  code <- as.integer(f)
  k <- nlevels(f)
  n <- length(code)
  methods::new(dgc_class(), i = order(code, method = "radix") - 1L,
               p = c(0L, cumsum(tabulate(code, k))), x = rep(1, n), Dim = c(n, k))
}

numeric_column <- function(v) {
  n <- length(v)
  if (!anyNA(v) && all(v != 0)) {
    return(methods::new(dgc_class(), i = seq.int(0L, length.out = n), p = c(0L, n), x = v,
                        Dim = c(n, 1L)))
  }
  nz <- which(v != 0)
  methods::new(dgc_class(), i = nz - 1L, p = c(0L, length(nz)), x = v[nz], Dim = c(n, 1L))
}

dgc_class <- function() methods::getClass("dgCMatrix", where = asNamespace("Matrix"))

as_dgc <- function(m) {
  if (methods::is(m, "dgCMatrix")) return(m)
  if (!methods::is(m, "Matrix")) m <- Matrix::Matrix(m, sparse = TRUE)
  m <- methods::as(m, "CsparseMatrix")
  m <- methods::as(m, "generalMatrix")
  methods::as(m, "dMatrix")
}

## Row-wise products of the columns of a (n x ka) and b (n x kb): column
## (jb - 1) * ka + ja is a[, ja] * b[, jb], the order of model.matrix().
row_products <- function(a, b) {
  Matrix::t(Matrix::KhatriRao(Matrix::t(b), Matrix::t(a)))
}

## Themes: `groups`, a named list of one-sided formulas or term labels, each
## a group whose subgroups are its terms. Returns the group and subgroup of
## each column (terms in no theme are groups of their own) and the themes as
## lists of term labels.
theme_layout <- function(groups, labels, col_term) {
  theme_of <- stats::setNames(rep(NA_character_, length(labels)), labels)
  themes <- list()
  if (!is.null(groups)) {
    if (inherits(groups, "formula")) groups <- list(groups)
    if (is.atomic(groups)) {
      stop("'groups' must be a named list of terms (the formula's terms are the groups; ",
           "a vector of group ids per column, as 'group' of the matrix interface, does ",
           "not apply): groups = list(size = ~ a + b, shape = c(\"c\", \"d\"))",
           call. = FALSE)
    }
    if (!is.list(groups) || is.null(names(groups)) || any(!nzchar(names(groups))) ||
        anyDuplicated(names(groups))) {
      stop("'groups' must be a list of term labels or one-sided formulas, named by ",
           "group, each name once: groups = list(size = ~ a + b, shape = c(\"c\", \"d\"))",
           call. = FALSE)
    }
    key <- term_keys(labels)
    for (g in names(groups)) {
      entry <- groups[[g]]
      wanted <- if (inherits(entry, "formula")) {
        attr(stats::terms(entry), "term.labels")
      } else if (is.character(entry) && length(entry)) {
        entry
      } else {
        stop("'groups' entry '", g, "' must be a one-sided formula or term labels",
             call. = FALSE)
      }
      idx <- match(term_keys(wanted), key)
      if (anyNA(idx)) {
        stop("'groups' entry '", g, "' names '", wanted[is.na(idx)][1L], "', which is not ",
             "a term of the formula (its terms: ", paste(labels, collapse = ", "), ")",
             call. = FALSE)
      }
      taken <- idx[!is.na(theme_of[idx])]
      if (length(taken)) {
        stop("'groups': term '", labels[taken[1L]], "' is in both '", theme_of[taken[1L]],
             "' and '", g, "'", call. = FALSE)
      }
      if (g %in% labels[is.na(theme_of)] && !(g %in% labels[idx])) {
        stop("'groups': the name '", g, "' is also a term of the formula outside it; ",
             "choose another name", call. = FALSE)
      }
      theme_of[idx] <- g
      themes[[g]] <- labels[sort(unique(idx))]
    }
  }
  theme_col <- unname(theme_of[col_term])
  gid <- ifelse(is.na(theme_col), col_term, theme_col)
  list(group = factor(gid, levels = unique(gid)),
       subgroup = ifelse(is.na(theme_col), NA_character_, col_term),
       theme = theme_col, themes = themes)
}

## Labels compared as sets of variables: "b:a" is the term "a:b", and
## "ns(x,3)" the term "ns(x, 3)".
term_keys <- function(labels) {
  vapply(labels, function(l) {
    e <- tryCatch(str2lang(l), error = function(err) NULL)
    if (is.null(e)) return(l)
    parts <- strsplit(paste(deparse(e, 500L), collapse = " "), ":", fixed = TRUE)[[1L]]
    if (is.call(e) && identical(e[[1L]], as.name(":"))) {
      parts <- vapply(interaction_parts(e), function(p) paste(deparse(p, 500L), collapse = " "), "")
    }
    paste(sort(parts), collapse = ":")
  }, "", USE.NAMES = FALSE)
}

interaction_parts <- function(e) {
  if (is.call(e) && identical(e[[1L]], as.name(":"))) {
    c(interaction_parts(e[[2L]]), interaction_parts(e[[3L]]))
  } else list(e)
}

## A per-column argument named by column, term or group (most specific
## name wins; columns not named keep `default`); unnamed, it is the matrix
## interface's to check.
named_by_model <- function(v, name, cols, default) {
  if (is.null(names(v))) return(v)
  if (!is.numeric(v) || any(!nzchar(names(v)))) {
    stop("'", name, "' must be numbers named by column, term or group", call. = FALSE)
  }
  out <- rep(default, length(cols$name))
  theme <- ifelse(is.na(cols$theme), "", cols$theme)
  known <- unique(c(cols$name, cols$term, theme[nzchar(theme)]))
  bad <- setdiff(names(v), known)
  if (length(bad)) {
    stop("'", name, "' names '", bad[1L], "', which is not a column, term or group of the ",
         "model", call. = FALSE)
  }
  for (level in list(theme, cols$term, cols$name)) {
    hit <- match(level, names(v))
    out[!is.na(hit)] <- v[hit[!is.na(hit)]]
  }
  out
}

## A per-group argument named by group (a theme, or a term in no theme): the
## groups not named keep `default`. Unnamed, it is the matrix interface's.
named_groups <- function(v, name, layout, default) {
  if (is.null(v) || is.null(names(v))) return(v)
  lev <- levels(layout$group)
  bad <- setdiff(names(v), lev)
  if (length(bad)) {
    in_theme <- Filter(function(t) bad[1L] %in% t, layout$themes)
    stop("'", name, "' names '", bad[1L], "', which is not a group of the model",
         if (length(in_theme)) paste0(" (it is a term of the group '", names(in_theme)[1L],
                                      "': name the group)"),
         call. = FALSE)
  }
  if (!is.numeric(v)) return(v)
  out <- stats::setNames(rep_len(as.double(default), length(lev)), lev)
  out[names(v)] <- v
  out
}

## ---- prediction from data frames --------------------------------------

## The matrix method that predicts a fit of this kind.
predict_matrix <- function(object) {
  if (inherits(object, "korvane_multi")) predict.korvane_multi else predict.korvane
}

predict.korvane_formula <- function(object, newdata, s = NULL,
                                    type = c("link", "response", "coefficients", "nonzero",
                                             "class"),
                                    na.action = stats::na.pass, exact = FALSE, ...) {
  exact <- check_flag(exact, "exact")
  dots <- list(...)
  ## exact = TRUE: the refit at s, in the caller's frame, where the call's
  ## data are found; the other arguments are the prediction's
  if (exact && !is.null(s)) object <- refit_at(object, s, refit_args(dots), parent.frame())
  dots <- dots[setdiff(names(dots), names(refit_args(dots)))]
  ## the coefficients need no data: new data, if given, are not read
  coefs <- is.character(type) && length(type) == 1L && type %in% c("coefficients", "nonzero")
  if (coefs) return(do.call(predict_matrix(object), c(list(object, s = s, type = type), dots)))
  if (missing(newdata)) {
    ## a design matrix as newx
    if (is.null(dots$newx)) {
      stop("'newdata' is required: a data frame holding the variables of the formula",
           call. = FALSE)
    }
    return(do.call(predict_matrix(object), c(list(object, s = s, type = type), dots)))
  }
  do.call(predict_frame, c(list(object, formula_newdata(object, newdata, na.action),
                                predict_matrix(object), s, type), dots))
}

## The arguments of a prediction call that are the refit's (data = , ...).
refit_args <- function(dots) {
  dots[setdiff(names(dots), c("type", "newoffset", "newx", "newdata", "na.action"))]
}

## Predictions of the rows of new data `nd` (see formula_newdata) by the
## matrix method `method`: the rows without a missing value are predicted,
## the others are NA.
predict_frame <- function(object, nd, method, s, type, ...) {
  args <- list(...)
  if (!is.null(nd$offset)) args$newoffset <- nd$offset
  pred <- method
  if (inherits(object, c("korvane_multi", "korvane_state_multi")) && length(nd$rows)) {
    kept <- do.call(pred, c(list(object, nd$x, s = s, type = type), args))
    if (length(dim(kept)) == 3L) {
      ## n x K x length(s): rows with a missing value are NA in every class
      out <- array(kept[NA_integer_], c(nd$n, dim(kept)[2:3]),
                   dimnames = c(list(nd$rownames), dimnames(kept)[2:3]))
      out[nd$rows, , ] <- kept
      return(out)
    }
  } else {
    kept <- if (length(nd$rows)) {
      do.call(pred, c(list(object, nd$x, s = s, type = type), args))
    } else {
      do.call(pred, c(list(object, nd$probe, s = s, type = type), args))[0L, , drop = FALSE]
    }
  }
  out <- matrix(kept[NA_integer_], nd$n, ncol(kept),
                dimnames = list(nd$rownames, colnames(kept)))
  out[nd$rows, ] <- kept
  stats::napredict(nd$na.action, out)
}

## A warm-start state of a formula predicts from a data frame, as its fits do.
predict.korvane_state_formula <- function(object, newdata, s = NULL,
                                          type = c("link", "response", "class"),
                                          na.action = stats::na.pass, ...) {
  ## without new data: the state's own rows, or a design matrix as newx
  method <- if (inherits(object, "korvane_state_multi")) predict.korvane_state_multi else
    predict.korvane_state
  if (missing(newdata)) return(method(object, s = s, type = type, ...))
  predict_frame(object, formula_newdata(object, newdata, na.action), method, s, type, ...)
}

## The design of new rows, rebuilt from the terms, factor levels and coding of
## the fit. Rows with a missing value that na.action lets through are
## predicted as NA.
formula_newdata <- function(object, newdata, na.action) {
  if (!is.data.frame(newdata)) {
    if (is.list(newdata)) newdata <- as.data.frame(newdata, stringsAsFactors = FALSE)
    else stop("'newdata' must be a data frame holding the variables of the formula",
              call. = FALSE)
  }
  tt <- stats::delete.response(object$terms)
  missing_vars <- setdiff(object$data_vars, names(newdata))
  if (length(missing_vars)) {
    stop("'newdata' has no variable '", missing_vars[1L], "', which the formula uses",
         call. = FALSE)
  }
  ## A row with a missing value in a variable of the formula is dropped or
  ## predicted as NA whatever its other values: its levels are not checked.
  used <- intersect(all.vars(tt), names(newdata))
  gone <- if (length(used)) !stats::complete.cases(newdata[used]) else logical(nrow(newdata))
  for (v in intersect(names(object$kinds), names(newdata))) {
    kind <- object$kinds[[v]]
    now <- variable_kind(newdata[[v]])
    if (kind == "factor" && now != "factor") {
      stop("variable '", v, "' was a factor (or character or logical) in fitting but is ",
           now, " in 'newdata'", call. = FALSE)
    }
    if (kind %in% c("numeric", "matrix") && now == "factor") {
      stop("variable '", v, "' was numeric in fitting but is a factor (or character or ",
           "logical) in 'newdata'", call. = FALSE)
    }
    lev <- object$xlevels[[v]]
    if (!is.null(lev)) {
      val <- newdata[[v]]
      chr <- as.character(val)
      chr[gone] <- NA
      new <- setdiff(unique(chr[!is.na(chr)]), lev)
      if (length(new)) {
        stop("variable '", v, "' has the level '", new[1L], "' in 'newdata', which was ",
             "not seen in fitting (levels: ", paste(utils::head(lev, 10L), collapse = ", "),
             if (length(lev) > 10L) ", ...", ")", call. = FALSE)
      }
      newdata[[v]] <- factor(chr, levels = lev)
    }
  }
  mf <- tryCatch(
    stats::model.frame(tt, newdata, na.action = na.action, xlev = object$xlevels),
    error = function(e) {
      stop("'newdata' could not be read with the terms of the fit: ", conditionMessage(e),
           call. = FALSE)
    })
  vars <- predictor_names(tt)
  mf[vars] <- lapply(mf[vars], as_model_factor)
  for (v in vars) {
    now <- variable_kind(mf[[v]])
    was <- object$kinds[[v]]
    if (!is.null(was) && !identical(now, was) &&
        !(was == "matrix" && now == "numeric" && NCOL(mf[[v]]) == 1L)) {
      stop("variable '", v, "' was ", was, " in fitting but is ", now, " in 'newdata'",
           call. = FALSE)
    }
  }
  complete <- stats::complete.cases(mf)
  rows <- which(complete)
  off <- stats::model.offset(mf)
  mfc <- mf[rows, , drop = FALSE]
  x <- if (length(rows)) build_design(tt, mfc, object$coding, object$sparse)$x
  ## No complete row: a row of zeros stands in to learn the shape of the
  ## prediction.
  p <- object$dim[1L] %||% NROW(object$beta)  # a path's matrix, or a state's vector
  probe <- if (!length(rows)) matrix(0, 1L, p)
  if (!is.null(x) && ncol(x) != p) {
    stop("the design of 'newdata' has ", ncol(x), " columns where the fit has ",
         p, call. = FALSE)
  }
  list(x = x, probe = probe, rows = rows, n = nrow(mf), rownames = row.names(mf),
       offset = if (!is.null(off)) off[rows], na.action = attr(mf, "na.action"))
}

## The design of the rows of `data` without a missing value, as the fit
## builds it: for the matrix interface, or to look at.
model.matrix.korvane_formula <- function(object, data, ...) {
  if (missing(data)) {
    stop("'data' is required: the fit keeps no copy of the data it was fitted on",
         call. = FALSE)
  }
  nd <- formula_newdata(object, data, stats::na.omit)
  x <- nd$x
  if (!is.null(x) && is.null(rownames(x)) && !is_sparse_design(x)) {
    rownames(x) <- nd$rownames[nd$rows]
  }
  x
}
