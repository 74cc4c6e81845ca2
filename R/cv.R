## Cross-validation of a path: the penalty values of the fit on all the data,
## refitted on each training part and scored on the part held out.
##
## Every fold fit (and, for a grid of alpha values, every fit on all the data)
## is an independent task. The tasks run as futures when the future package is
## installed, so the plan the user chose (sequential, multisession, cluster,
## a batch scheduler) decides where they run; nothing here does. Fold numbers
## are drawn once, in the calling session, and the tasks use no random
## numbers, so the result does not depend on the plan.

cv_korvane <- function(x, ...) UseMethod("cv_korvane")

cv_korvane.default <- function(x, y, ..., alpha = 0.95, nfolds = 10L, foldid = NULL,
                       type.measure = c("default", "mse", "deviance", "class", "auc", "mae",
                                        "C"),
                       measure = NULL, keep = FALSE, trace.it = 0, stratify = FALSE) {
  cl <- match.call()
  cl[[1L]] <- as.name("cv_korvane")
  measure_arg <- "type.measure"
  if (!is.null(measure)) {
    if (!missing(type.measure)) {
      stop("give the measure as 'type.measure' or as its alias 'measure', not both",
           call. = FALSE)
    }
    type.measure <- measure
    measure_arg <- "measure"
  }
  dots <- list(...)
  x <- numeric_frame(x, "x")
  ## A file-backed or shared big.matrix travels to the workers as its
  ## description: each maps the same file, and no value of it is sent.
  if (is_big_matrix(x)) x <- big_design(x)
  if (!is.null(dots[["lambda"]])) {
    dots$lambda <- check_lambda(dots[["lambda"]])
    if (length(dots$lambda) < 2L) {
      stop("'lambda' must hold at least 2 values to cross-validate", call. = FALSE)
    }
  }
  if (!is.numeric(alpha) || length(alpha) < 1L || anyNA(alpha) || any(alpha < 0 | alpha > 1)) {
    stop("'alpha' must be a number in [0, 1], or a vector of them to choose from",
         call. = FALSE)
  }
  if (anyDuplicated(alpha)) stop("'alpha' must not repeat a value", call. = FALSE)
  alpha <- as.double(alpha)
  fam <- check_family(dots[["family"]] %||% "gaussian")
  family <- if (fam$native) fam$name else fam$object
  n <- NROW(x)
  ## The response on the family's scale (0/1 labels for binomial, class
  ## proportions for multinomial): which measures apply depends on it.
  if (fam$kind == "cox") {
    ## strata in the response move to an argument, which the folds split
    if (!is.null(attr(y, "strata"))) {
      if (!is.null(dots[["strata"]])) {
        stop("give the strata as 'strata' or in 'y' (stratifySurv()), not both", call. = FALSE)
      }
      dots$strata <- attr(y, "strata")
      attr(y, "strata") <- NULL
      class(y) <- "Surv"
    }
    resp <- cox_response(y, n, dots[["strata"]], dots[["ties"]] %||% "breslow")
  } else if (is_multi(fam)) {
    resp <- check_multi_response(y, n, fam, NULL)
  } else {
    resp <- check_family_response(y, n, fam)
  }
  yy <- resp$y
  stratify <- check_flag(stratify, "stratify")
  kind <- if (fam$kind == "cox") "cox" else cv_measure_kind(fam, resp)
  measure <- cv_check_measure(type.measure, kind, measure_arg)
  keep <- check_flag(keep, "keep")
  trace <- check_trace(trace.it)
  ## Observation weights of the fits and of the held-out measures (glmnet
  ## weighs each fold by its total weight), and the offset, split with the
  ## folds.
  weights <- check_weights(dots[["weights"]], n) %||% rep(1, n)
  ## (a multinomial row of counts weighs as its total)
  if (!is.null(resp$weights)) weights <- weights * resp$weights
  if (is_multi(fam)) {
    check_multi_offset(dots[["offset"]], n, ncol(yy))
  } else {
    check_offset(dots[["offset"]], n)
  }
  strata <- if (stratify) {
    if (is.null(resp$classes) || fam$name == "mgaussian") {
      stop("'stratify' = TRUE needs a response of classes (family \"binomial\" or ",
           "\"multinomial\")", call. = FALSE)
    }
    if (is.matrix(yy)) max.col(yy, ties.method = "first") else yy
  }
  foldid <- cv_folds(nfolds, foldid, n, strata)
  nfolds <- max(foldid)
  if (kind == "multinomial") {
    cv_check_class_folds(foldid, yy, resp$classes)
  } else if (kind == "binomial") {
    cv_check_folds(foldid, yy, "binomial", resp$classes)
    if (measure == "auc") {
      single <- which(tapply(yy, foldid, function(v) length(unique(v))) < 2L)
      if (length(single)) {
        warning("fold(s) ", paste(single, collapse = ", "), " hold a single class: their ",
                "AUC is undefined and left out of the curve (stratified folds avoid this, ",
                "see ?cv_korvane)", call. = FALSE)
      }
    }
  } else {
    cv_check_folds(foldid, yy, "other", NULL)
  }
  run <- function() {
    cv_fit_all(x, y, yy, weights, dots, alpha, foldid, measure, family, kind, keep, cl,
               surv = resp$surv)
  }
  if (trace) cv_with_bar(run()) else run()
}

## Which measures a fit takes: "gaussian" (least squares), "binomial" (two
## classes) or "other" (any other family: its deviance, or the squared or
## absolute error of the mean).
cv_measure_kind <- function(fam, resp) {
  if (is_multi(fam)) return(fam$name)
  if (!is.null(resp$classes)) return("binomial")
  if (identical(fam$kind, "gaussian")) "gaussian" else "other"
}

## The measure of held-out error, checked against the kind of fit: glmnet's
## names.
cv_check_measure <- function(measure, kind, name) {
  measure <- check_choice(measure, c("default", "mse", "deviance", "class", "auc", "mae", "C"),
                          name)
  if (measure == "default") {
    return(if (kind %in% c("gaussian", "mgaussian")) "mse" else "deviance")
  }
  ok <- cv_family_measures[[kind]]
  if (!measure %in% ok) {
    what <- switch(kind, gaussian = "family \"gaussian\"", binomial = "a binomial fit",
                   cox = "family \"cox\"", multinomial = "family \"multinomial\"",
                   mgaussian = "family \"mgaussian\"", other = "this family")
    stop("'", name, "' = \"", measure, "\" is not a measure for ", what,
         ": use one of ", paste0("\"", ok, "\"", collapse = ", "), call. = FALSE)
  }
  measure
}

cv_family_measures <- list(gaussian = c("mse", "deviance", "mae"),
                           binomial = c("deviance", "mse", "mae", "class", "auc"),
                           other = c("deviance", "mse", "mae"),
                           cox = c("deviance", "C"),
                           multinomial = c("deviance", "class", "mse", "mae"),
                           mgaussian = c("mse", "deviance", "mae"))

check_trace <- function(trace.it) {
  if (!(is.numeric(trace.it) || is.logical(trace.it)) || length(trace.it) != 1L ||
      is.na(trace.it)) {
    stop("'trace.it' must be 0 or 1 (or FALSE or TRUE)", call. = FALSE)
  }
  trace.it > 0
}

## Evaluates `expr` with a text progress bar of the fits, as glmnet's
## trace.it shows one, through progressr.
cv_with_bar <- function(expr) {
  if (!requireNamespace("progressr", quietly = TRUE)) {
    warning("'trace.it' shows progress through the progressr package, which is not ",
            "installed: no progress is shown", call. = FALSE)
    return(expr)
  }
  ## progressr reports in a session that is not interactive only when told to
  old <- options(progressr.enable = TRUE)
  on.exit(options(old))
  progressr::with_progress(expr, handlers = progressr::handler_txtprogressbar(style = 3L),
                           enable = TRUE)
}

## The paths on all the data and the fold fits, for every alpha, and their
## CV curves.
cv_fit_all <- function(x, y, yy, weights, dots, alpha, foldid, measure, family, kind, keep,
                       cl, surv = NULL) {
  nfolds <- max(foldid)
  ## The penalty values of each path on all the data, known before it is
  ## fitted, so that the fold fits can start at once.
  planned <- lapply(alpha, function(a) cv_planned_lambda(x, y, dots, a, length(alpha) > 1L))
  p <- cv_progressor(length(alpha) * (nfolds + 1L), envir = environment())
  ## A dense design is copied once with its rows sorted by fold: each fold's
  ## training part is then the design without one block of rows, which the
  ## fold fits read in place instead of copying it (the fits of a fold are
  ## those of its training part in this order).
  sorted <- is.matrix(x) && is.double(x)
  fold_args <- dots  # the folds' weights and offset follow their rows
  if (sorted) {
    ord <- order(foldid)
    shared <- list(x = take_rows(x, ord), y = subset_response(y, ord),
                   yy = subset_response(yy, ord),
                   weights = weights[ord], foldid = foldid[ord])
    for (nm in c("weights", "offset", "strata")) {
      if (!is.null(dots[[nm]])) fold_args[[nm]] <- subset_response(dots[[nm]], ord)
    }
    if (!is.null(surv)) surv <- cox_subset(surv, ord)
  } else {
    shared <- list(x = x, y = y, yy = yy, weights = weights, foldid = foldid)
  }
  shared <- c(shared, list(sorted = sorted, args = fold_args, measure = measure,
                           family = family, kind = kind, keep = keep, step = p, surv = surv))
  local <- list(x = x, y = y, args = dots, step = p)

  ## The tasks: every fold of every alpha. The paths on all the data run in
  ## this session, on the data as given, while the tasks run where the plan
  ## puts them.
  tasks <- list()
  for (i in seq_along(alpha)) {
    for (k in seq_len(nfolds)) {
      tasks[[length(tasks) + 1L]] <- list(alpha = alpha[i], fold = k, lambda = planned[[i]])
    }
  }
  run <- cv_run(tasks, shared, meanwhile = function() {
    lapply(alpha, function(a) cv_task(list(alpha = a), local))
  })
  full <- run$local
  folds <- run$values

  for (i in seq_along(alpha)) {
    full[[i]]$fit$call <- fit_call(cl, alpha[i])
    cv_check_path(full[[i]], alpha[i], length(alpha) > 1L)
    for (w in full[[i]]$warnings) {
      warning(if (length(alpha) > 1L) sprintf("alpha = %g: ", alpha[i]), conditionMessage(w),
              call. = FALSE)
    }
    ## The folds were fitted on the planned values; a path on all the data
    ## that stopped early holds the first of them, and a fold's fits at
    ## those are the same whether its path goes on or not. Should the
    ## values differ, the folds are fitted again on the path's own.
    lam <- full[[i]]$fit$lambda
    if (!identical(lam, planned[[i]][seq_along(lam)])) {
      again <- lapply(seq_len(nfolds), function(k) list(alpha = alpha[i], fold = k, lambda = lam))
      shared$step <- function(...) invisible(NULL)
      folds[(i - 1L) * nfolds + seq_len(nfolds)] <- cv_run(again, shared)$values
    }
  }

  res <- lapply(seq_along(alpha), function(i) {
    fi <- folds[(i - 1L) * nfolds + seq_len(nfolds)]
    cv_fold_warnings(fi, if (length(alpha) > 1L) alpha[i])
    ## a Cox fold's deviance is per unit of its events' weight (glmnet's)
    fw <- if (kind == "cox" && measure == "deviance") weights * yy else weights
    r <- cv_summary(full[[i]]$fit, fi, measure, family, kind, foldid, fw, alpha[i], keep,
                    cl)
    ## (folds that reached it: a fold of a single class has no AUC, but its
    ## path may well reach the value)
    reached <- sum(vapply(fi, `[[`, 0, "fitted") >= r$index["min", 1L])
    if (reached < nfolds) {
      warning(if (length(alpha) > 1L) sprintf("alpha = %g: ", alpha[i]),
              sprintf("lambda.min = %.6g was reached by %d of the %d folds only: its mean ",
                      r$lambda.min, reached, nfolds),
              "error is over those folds", call. = FALSE)
    }
    r
  })
  if (length(alpha) == 1L) return(res[[1L]])
  ## The alpha whose best mean error is best (lowest; highest for the AUC);
  ## a tie goes to the value given first.
  sgn <- if (measure %in% c("auc", "C")) -1 else 1
  best <- which.min(vapply(res, function(r) min(sgn * r$cvm, na.rm = TRUE), numeric(1)))
  out <- res[[best]]
  out$alpha_grid <- data.frame(
    alpha = alpha,
    lambda_min = vapply(res, `[[`, numeric(1), "lambda.min"),
    cvm_min = vapply(res, function(r) r$cvm[r$index["min", 1L]], numeric(1)),
    lambda_1se = vapply(res, `[[`, numeric(1), "lambda.1se"),
    cvm_1se = vapply(res, function(r) r$cvm[r$index["1se", 1L]], numeric(1)))
  out$cv_alpha <- res
  out
}

## A fold whose path warned (it stopped at a limit, so that it reached only
## the first penalty values) is named in a warning of its own.
cv_fold_warnings <- function(folds, alpha) {
  for (k in seq_along(folds)) {
    for (msg in folds[[k]]$warnings) {
      warning(if (!is.null(alpha)) sprintf("alpha = %g, ", alpha), "fold ", k, ": ", msg,
              call. = FALSE)
    }
  }
}

## The call of korvane() that fits the path on all the data.
fit_call <- function(cl, alpha) {
  cl[[1L]] <- as.name("korvane")
  cl$nfolds <- cl$foldid <- cl$measure <- cl$type.measure <- cl$keep <- cl$trace.it <- NULL
  cl$alpha <- alpha
  cl
}

## Fold numbers 1..K of the n observations: drawn once here, or the user's.
## With `strata` (a class per observation), the observations are taken class
## by class, in random order within each, and dealt to the folds in turn
## from a random fold: every fold holds its share of every class.
cv_folds <- function(nfolds, foldid, n, strata = NULL) {
  if (is.null(foldid)) {
    nfolds <- check_count(nfolds, "nfolds", min = 2)
    if (nfolds > n) {
      stop("'nfolds' must not exceed the number of observations (", n, ")", call. = FALSE)
    }
    if (!is.null(strata)) {
      ord <- unlist(lapply(split(seq_len(n), strata), function(i) i[sample.int(length(i))]),
                    use.names = FALSE)
      start <- sample.int(nfolds, 1L) - 1L
      out <- integer(n)
      out[ord] <- (seq_len(n) - 1L + start) %% nfolds + 1L
      return(out)
    }
    return(sample(rep_len(seq_len(nfolds), n)))
  }
  if (!(is.numeric(foldid) || is.factor(foldid) || is.character(foldid)) ||
      !is.null(dim(foldid)) || length(foldid) != n || anyNA(foldid)) {
    stop("'foldid' must give one fold per observation (", n, "): fold numbers, or ",
         "fold labels as a factor or character vector", call. = FALSE)
  }
  ids <- if (is.factor(foldid)) as.character(foldid) else foldid
  foldid <- match(ids, sort(unique(ids)))
  if (max(foldid) < 2L) stop("'foldid' must name at least 2 folds", call. = FALSE)
  foldid
}

## Every training part must be something korvane() can fit: at least two
## observations, and both classes for a logistic model.
cv_check_folds <- function(foldid, yy, family, classes) {
  n <- length(foldid)
  for (k in seq_len(max(foldid))) {
    train <- foldid != k
    if (sum(train) < 2L) {
      stop("fold ", k, " holds ", n - sum(train), " of the ", n, " observations and leaves ",
           sum(train), " to fit on: use fewer folds ('nfolds') or a 'foldid' with ",
           "smaller folds", call. = FALSE)
    }
    if (family == "binomial" && length(unique(yy[train])) < 2L) {
      missing <- classes[if (yy[train][1L] > 0) 1L else 2L]
      stop("fold ", k, " holds every observation of class '", missing, "', so its ",
           "training part has a single class: use fewer folds ('nfolds'), or a 'foldid' ",
           "that spreads each class over the folds (stratified folds, see ?cv_korvane)",
           call. = FALSE)
    }
  }
}

## Every training part of a multinomial fit must hold every class: the
## folds' fits then have the classes of the fit on all the data.
cv_check_class_folds <- function(foldid, yy, classes) {
  for (k in seq_len(max(foldid))) {
    train <- foldid != k
    if (sum(train) < 2L) {
      stop("fold ", k, " leaves fewer than 2 observations to fit on: use fewer folds ",
           "('nfolds')", call. = FALSE)
    }
    gone <- which(colSums(yy[train, , drop = FALSE]) == 0)
    if (length(gone)) {
      stop("fold ", k, " holds every observation of class '", classes[gone[1L]], "', so ",
           "its training part lacks that class: use fewer folds ('nfolds'), or stratified ",
           "folds ('stratify' = TRUE)", call. = FALSE)
    }
  }
}

## A path of a single penalty value leaves nothing to choose.
cv_check_path <- function(full, alpha, grid) {
  if (length(full$fit$lambda) >= 2L) return(invisible())
  cv_stop_single(full$warnings, alpha, grid)
}

cv_stop_single <- function(warnings, alpha, grid) {
  why <- if (length(warnings)) {
    paste0(": ", paste(vapply(warnings, conditionMessage, ""), collapse = "; "))
  } else ""
  at <- if (grid) paste0(" (alpha = ", format(alpha), ")") else ""
  stop("the path on all the data", at, " holds a single penalty value", why,
       ". There is nothing to choose by cross-validation", call. = FALSE)
}

## The penalty values korvane() fits on all the data for this alpha: the
## user's, or the generated sequence from lambda_max down, lambda_max taken
## from a fit at that one value (which also checks every argument).
cv_planned_lambda <- function(x, y, args, alpha, grid) {
  if (!is.null(args[["lambda"]])) return(check_lambda(args[["lambda"]], quiet = TRUE))
  defaults <- formals(korvane.default)
  nlambda <- check_count(args[["nlambda"]] %||% defaults$nlambda, "nlambda", min = 1)
  ratio <- args[["lambda.min.ratio"]] %||% eval(defaults$lambda.min.ratio, list(x = x), baseenv())
  args$nlambda <- 1L
  warns <- list()
  probe <- withCallingHandlers(
    do.call(korvane, c(list(x, y), args, list(alpha = alpha))),
    warning = function(w) {
      warns[[length(warns) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  if (!(probe$lambda_max > 0) || nlambda < 2L) cv_stop_single(warns, alpha, grid)
  probe$lambda_max * ratio^(seq(0, 1, length.out = nlambda))
}

## One task: the path on all the data (no fold), returned with the warnings
## korvane() gave; or the held-out errors of one fold at every value of
## `task$lambda` (NA past the end of the fold's path). Reads nothing but its
## arguments, so it can run in any R process.
cv_task <- function(task, shared) {
  if (is.null(task$fold)) {
    warns <- list()
    fit <- withCallingHandlers(
      do.call(korvane, c(list(shared$x, shared$y), shared$args, list(alpha = task$alpha))),
      warning = function(w) {
        warns[[length(warns) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    shared$step(sprintf("alpha = %g: path on all the data", task$alpha))
    return(list(fit = fit, warnings = warns))
  }
  out <- shared$foldid == task$fold
  a <- shared$args
  a$nlambda <- a$lambda.min.ratio <- NULL
  a$alpha <- task$alpha
  a$lambda <- task$lambda
  ## the training rows' weights and offset; the held-out rows' offset enters
  ## their predictions
  off_out <- if (!is.null(a$offset)) subset_response(a$offset, out)
  x <- shared$x
  held <- which(out)
  y_train <- shared$y
  if (is_big_design(x)) {
    ## A mapped design is fitted whole, the held-out rows weighing nothing:
    ## the same fit as on the training rows alone (weights are scaled to sum
    ## to the number of rows, so the loss is the training rows' mean), with
    ## no copy of the design.
    w <- a$weights %||% rep(1, length(out))
    w[out] <- 0
    a$weights <- w
    train <- list(x)
  } else {
    if (!is.null(a$weights)) a$weights <- a$weights[!out]
    if (!is.null(a$offset)) a$offset <- subset_response(a$offset, !out)
    if (!is.null(a$strata)) a$strata <- a$strata[!out]
    y_train <- subset_response(y_train, !out)
    train <- if (shared$sorted) {
      list(x, hole = list(first = held[1L], len = length(held)))  # a block: rows sorted by fold
    } else {
      list(take_rows(x, !out))
    }
  }
  ## A fold's warnings (a limit that stopped its path) go back with its
  ## errors, to be reported with the fold's number.
  warns <- character(0)
  fk <- withCallingHandlers(
    do.call(korvane_fit, c(train[1L], list(y_train), a, train[-1L])),
    warning = function(w) {
      warns <<- c(warns, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  if (shared$kind == "cox") {
    ## the grouped deviance needs every row's linear predictor
    eta_all <- linear_predictor(0, fk$beta, x)
    if (!is.null(shared$args$offset)) eta_all <- eta_all + shared$args$offset
    nfit <- ncol(eta_all)
    err <- cox_fold_error(eta_all, out, shared$surv, shared$weights, shared$measure)
    eta <- eta_all[held, , drop = FALSE]
  } else if (inherits(fk, "korvane_multi")) {
    eta <- multi_fold_eta(fk, x, held, off_out)
    nfit <- dim(eta)[3L]
    err <- multi_fold_error(eta, shared$yy[out, , drop = FALSE], shared$weights[out],
                            shared$measure, shared$kind)
  } else {
    eta <- linear_predictor(fk$a0, fk$beta, x, held)
    if (!is.null(off_out)) eta <- eta + off_out
    nfit <- ncol(eta)
    err <- fold_error(eta, shared$yy[out], shared$weights[out], shared$measure, shared$family,
                      shared$kind)
  }
  e <- rep(NA_real_, length(task$lambda))
  e[seq_len(nfit)] <- err
  shared$step(sprintf("alpha = %g: fold %d", task$alpha, task$fold))
  list(errors = e, fitted = nfit, warnings = warns,
       eta = if (shared$keep) unname(eta))
}

## Runs every task, and `meanwhile` in this session. With the future package
## the tasks are futures, in as many chunks as the plan has workers (each
## chunk is sent the shared data once), launched before `meanwhile` runs;
## the plan decides where they run. Without it they run one after another.
## The tasks draw no random numbers.
cv_run <- function(tasks, shared, meanwhile = function() NULL) {
  if (!length(tasks) || !requireNamespace("future", quietly = TRUE)) {
    values <- lapply(tasks, cv_task, shared = shared)
    return(list(local = meanwhile(), values = values))
  }
  nw <- future::nbrOfWorkers()
  nchunk <- if (is.finite(nw)) min(length(tasks), max(1L, nw)) else length(tasks)
  chunk_of <- ceiling(seq_along(tasks) * nchunk / length(tasks))
  expr <- quote(lapply(chunk, task_fun, shared = shared))
  futures <- lapply(split(seq_along(tasks), chunk_of), function(idx) {
    future::future(expr, substitute = FALSE,
                   globals = list(chunk = tasks[idx], task_fun = cv_task, shared = shared),
                   packages = "korvane", seed = FALSE)
  })
  ## A plan that runs futures as they are made (sequential) has run them
  ## all by now: their values are taken at once, so that an error, interrupt
  ## or time limit met in a fold ends the call here, before the fits on all
  ## the data start. Each value is taken once (it relays what the future
  ## captured, messages included).
  values <- vector("list", length(futures))
  for (k in seq_along(futures)) {
    if (future::resolved(futures[[k]])) values[k] <- list(future::value(futures[[k]]))
  }
  local <- meanwhile()
  for (k in seq_along(futures)) {
    if (is.null(values[[k]])) values[k] <- list(future::value(futures[[k]]))
  }
  list(local = local, values = unlist(values, recursive = FALSE, use.names = FALSE))
}

## A progressr progressor over `steps` steps when progressr is installed (it
## reports only where the user enabled a handler), a no-op otherwise.
cv_progressor <- function(steps, envir) {
  if (requireNamespace("progressr", quietly = TRUE)) {
    progressr::progressor(steps = steps, envir = envir)
  } else {
    function(...) invisible(NULL)
  }
}

## glmnet's names of the measures.
cv_measure_name <- function(measure, family, kind) {
  nm <- if (measure == "deviance") {
    ## (glmnet's spelling, which differs from that of "mse")
    switch(kind, gaussian = "Mean-squared Error", binomial = "Binomial Deviance",
           cox = "Partial Likelihood Deviance",
           multinomial = "Multinomial Deviance", mgaussian = "Mean-Squared Error",
           other = {
             name <- if (is.character(family)) family else family$family
             paste0(toupper(substring(name, 1, 1)), substring(name, 2), " Deviance")
           })
  } else {
    c(mse = "Mean-Squared Error", mae = "Mean Absolute Error",
      class = "Misclassification Error", auc = "AUC", C = "C-index")[[measure]]
  }
  stats::setNames(nm, measure)
}

## The CV curve of one path from its folds' results (see cv_task). A fold's
## error at a value is the weighted mean of its observations' errors; the
## curve is the mean of the folds' errors weighted by the folds' total
## observation weights, over the folds that reached the value, and its
## standard error the square root of their weighted variance about it over
## the number of those folds less one, as cv.glmnet computes them.
cv_summary <- function(fit, folds, measure, family, kind, foldid, weights, alpha, keep, call) {
  lambda <- fit$lambda
  nl <- length(lambda)
  errors <- do.call(rbind, lapply(folds, function(f) f$errors[seq_len(nl)]))
  fw <- as.vector(rowsum(weights, foldid, reorder = TRUE))
  good <- !is.na(errors)
  nfit <- colSums(good)
  ## each value's fold weights, summing to 1 over the folds that reached it
  wt <- fw * good
  wt <- sweep(wt, 2L, pmax(colSums(wt), .Machine$double.xmin), "/")
  cvm <- colSums(wt * errors, na.rm = TRUE)
  keep_l <- nfit > 0L
  cvm[!keep_l] <- NA_real_
  if (any(!is.finite(cvm[keep_l]))) {
    stop("the held-out mean squared errors overflow double precision: the response is ",
         "in units too large to square; rescale 'y' (divide it by a power of 10)",
         call. = FALSE)
  }
  ## The spread about cvm, formed on the deviations divided by their largest
  ## magnitude, so that errors in large units do not overflow when squared.
  dev <- sweep(errors, 2L, cvm)
  big <- suppressWarnings(apply(abs(dev), 2L, max, na.rm = TRUE))
  big[!(big > 0) | !is.finite(big)] <- 1
  dev2 <- colSums(wt * sweep(dev, 2L, big, "/")^2, na.rm = TRUE)
  cvsd <- ifelse(nfit > 1L, sqrt(dev2 / pmax(nfit - 1L, 1L)) * big, NA_real_)
  ## The AUC is best at its largest value.
  sgn <- if (measure %in% c("auc", "C")) -1 else 1
  best <- which.min(ifelse(keep_l, sgn * cvm, Inf))
  ## The largest penalty value whose mean error is within one standard error
  ## of the best.
  se <- if (is.finite(cvsd[best])) cvsd[best] else 0
  one_se <- which(keep_l & sgn * cvm <= sgn * cvm[best] + se)[1L]
  index <- matrix(c(best, one_se), 2L, 1L, dimnames = list(c("min", "1se"), "Lambda"))
  stops <- which(vapply(folds, function(f) length(f$warnings) > 0L, TRUE))
  truncated <- data.frame(
    fold = stops,
    fitted = vapply(folds[stops], function(f) as.integer(f$fitted), integer(1)),
    warning = vapply(folds[stops], function(f) paste(f$warnings, collapse = "; "), ""),
    stringsAsFactors = FALSE)
  out <- list(
    lambda = lambda, cvm = cvm, cvsd = cvsd, cvup = cvm + cvsd, cvlo = cvm - cvsd,
    nzero = fit$df, call = call, name = cv_measure_name(measure, family, kind), fit = fit,
    glmnet.fit = fit,  # glmnet's name for the path on all the data: the same object
    fit.preval = if (keep) cv_preval(folds, foldid, nl), foldid = foldid,
    lambda.min = lambda[best], lambda.1se = lambda[one_se], index = index,
    ngroups = fit$dfgroup, nfolds_fitted = nfit, measure = measure,
    lambda_min = lambda[best], lambda_1se = lambda[one_se], truncated = truncated,
    alpha = alpha)
  if (!keep) out$fit.preval <- NULL
  structure(out, class = "cv_korvane")
}

## The held-out linear predictors of every observation at every penalty
## value, from the fit of its fold (NA past the end of that fold's path).
cv_preval <- function(folds, foldid, nl) {
  if (length(dim(folds[[1L]]$eta)) == 3L) {
    ## multi-column fits: n x K x nl
    K <- dim(folds[[1L]]$eta)[2L]
    out <- array(NA_real_, c(length(foldid), K, nl))
    for (k in seq_along(folds)) {
      eta <- folds[[k]]$eta
      m <- min(dim(eta)[3L], nl)
      out[which(foldid == k), , seq_len(m)] <- eta[, , seq_len(m), drop = FALSE]
    }
    return(out)
  }
  out <- matrix(NA_real_, length(foldid), nl)
  for (k in seq_along(folds)) {
    eta <- folds[[k]]$eta
    m <- min(ncol(eta), nl)
    out[which(foldid == k), seq_len(m)] <- eta[, seq_len(m)]
  }
  out
}

## The rows `rows` of the design (a logical selection or indices, in the
## order given). A dense double matrix is gathered by the compiled code,
## column by column straight into the result.
take_rows <- function(x, rows) {
  if (is.logical(rows)) rows <- which(rows)
  if (is.matrix(x) && is.double(x)) .Call(C_kv_take_rows, list(x = x, rows = as.integer(rows)))
  else x[rows, , drop = FALSE]
}

subset_response <- function(y, keep) {
  if (is.matrix(y) || is.data.frame(y)) y[keep, , drop = FALSE] else y[keep]
}

fold_error <- function(eta, y, w, measure, family, kind) {
  if (measure == "auc") return(apply(eta, 2L, weighted_auc, y = y, w = w))
  if (kind != "binomial" && (measure == "mse" || (kind == "gaussian" && measure == "deviance"))) {
    return(mean_square(y - family_response(family, eta), w))
  }
  colSums(w * obs_loss(eta, y, measure, family, kind)) / sum(w)
}

## Weighted mean square of each column of `d`, formed on the column divided
## by its largest magnitude, so that it overflows only when the result
## itself is beyond double precision.
mean_square <- function(d, w) {
  d <- as.matrix(d)
  s <- apply(abs(d), 2L, max)
  s[!(s > 0) | !is.finite(s)] <- 1
  (sqrt(colSums(w * sweep(d, 2L, s, "/")^2) / sum(w)) * s)^2
}

## Each observation's error at each penalty value, from its fitted mean. For
## a logistic model the squared and absolute errors are those of both
## classes' indicators against their probabilities, 2 (y - p)^2 and
## 2 |y - p|, as cv.glmnet scores them; a probability of exactly 1/2
## predicts the first class, as predict(type = "class") does.
obs_loss <- function(eta, y, measure, family, kind) {
  mu <- family_response(family, eta)
  two <- if (kind == "binomial") 2 else 1
  switch(measure,
    deviance = unit_deviance(family, kind, y, eta, mu),
    mse = two * (y - mu)^2,
    mae = two * abs(y - mu),
    class = (y > 0) * (mu <= 0.5) + (y <= 0) * (mu > 0.5))
}

## The deviance of each observation at the linear predictor `eta` (mean
## `mu`). The logistic one takes the probability clipped to [1e-5, 1 - 1e-5],
## as cv.glmnet does: one confident mistake then costs at most 2 log(1e5).
## Other families take their own unit deviance.
unit_deviance <- function(family, kind, y, eta, mu) {
  switch(kind,
    gaussian = (y - eta)^2,
    binomial = {
      p <- pmin(pmax(mu, 1e-5), 1 - 1e-5)
      -2 * (y * log(p) + (1 - y) * log1p(-p))
    },
    other = {
      obj <- if (is.character(family)) get(family, envir = asNamespace("stats"))() else family
      yy <- rep(y, length.out = length(mu))
      array(obj$dev.resids(yy, as.vector(mu), rep(1, length(yy))), dim(as.matrix(mu)))
    })
}

## Weighted area under the ROC curve of the scores `eta` for the 0/1 labels
## `y`: the weighted share of (positive, negative) pairs the scores order
## correctly, a tie counting one half. NA without both classes.
weighted_auc <- function(eta, y, w) {
  pos <- y > 0
  w1 <- sum(w[pos])
  w0 <- sum(w[!pos])
  if (!(w1 > 0 && w0 > 0)) return(NA_real_)
  o <- order(eta)
  s <- eta[o]
  wn <- ifelse(pos[o], 0, w[o])
  ## Weight of negatives scored strictly below each score, and tied with it.
  ties <- c(TRUE, diff(s) != 0)
  run <- cumsum(ties)
  neg_run <- as.vector(rowsum(wn, run, reorder = TRUE))
  below <- c(0, cumsum(neg_run))[run]
  pos_o <- pos[o]
  sum(w[o][pos_o] * (below[pos_o] + neg_run[run][pos_o] / 2)) / (w1 * w0)
}
