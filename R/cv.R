## Cross-validation of a path: the penalty values of the fit on all the data,
## refitted on each training part and scored on the part held out.
##
## Every fold fit (and, for a grid of alpha values, every fit on all the data)
## is an independent task. The tasks run as futures when the future package is
## installed, so the plan the user chose (sequential, multisession, cluster,
## a batch scheduler) decides where they run; nothing here does. Fold numbers
## are drawn once, in the calling session, and the tasks use no random
## numbers, so the result does not depend on the plan.

cv_korvane <- function(x, y, ..., alpha = 0.95, nfolds = 10L, foldid = NULL,
                       measure = c("default", "mse", "deviance", "class", "mae")) {
  cl <- match.call()
  measure <- match.arg(measure)
  dots <- list(...)
  if (!is.null(dots[["lambda"]]) && length(dots[["lambda"]]) < 2L) {
    stop("'lambda' must hold at least 2 values to cross-validate", call. = FALSE)
  }
  if (!is.numeric(alpha) || length(alpha) < 1L || anyNA(alpha) || any(alpha < 0 | alpha > 1)) {
    stop("'alpha' must be a number in [0, 1], or a vector of them to choose from",
         call. = FALSE)
  }
  if (anyDuplicated(alpha)) stop("'alpha' must not repeat a value", call. = FALSE)
  alpha <- as.double(alpha)
  fam <- check_family(dots[["family"]] %||% "gaussian")
  family <- if (fam$native) fam$name else fam$object
  if (measure == "default") measure <- if (identical(family, "gaussian")) "mse" else "deviance"
  n <- NROW(x)
  ## The response on the family's scale (0/1 labels for binomial), and the
  ## weights and offset the folds split.
  resp <- check_family_response(y, n, fam)
  yy <- resp$y
  if (measure == "class" && is.null(resp$classes)) {
    stop("'measure' = \"class\" needs a response of two classes (family \"binomial\")",
         call. = FALSE)
  }
  check_weights(dots[["weights"]], n)
  check_offset(dots[["offset"]], n)
  foldid <- cv_folds(nfolds, foldid, n)
  nfolds <- max(foldid)
  cv_check_folds(foldid, yy, if (is.null(resp$classes)) "other" else "binomial", resp$classes)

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
    shared <- list(x = take_rows(x, ord), y = subset_response(y, ord), yy = yy[ord],
                   foldid = foldid[ord])
    for (nm in c("weights", "offset")) {
      if (!is.null(dots[[nm]])) fold_args[[nm]] <- dots[[nm]][ord]
    }
  } else {
    shared <- list(x = x, y = y, yy = yy, foldid = foldid)
  }
  shared <- c(shared, list(sorted = sorted, args = fold_args, measure = measure, step = p,
                           family = family))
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
  errs <- run$values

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
      errs[(i - 1L) * nfolds + seq_len(nfolds)] <- cv_run(again, shared)$values
    }
  }

  res <- lapply(seq_along(alpha), function(i) {
    e <- do.call(rbind, errs[(i - 1L) * nfolds + seq_len(nfolds)])
    cv_summary(full[[i]]$fit, e, measure, foldid, alpha[i], cl)
  })
  if (length(alpha) == 1L) return(res[[1L]])
  ## The alpha whose smallest mean error is lowest; a tie goes to the value
  ## given first.
  best <- which.min(vapply(res, function(r) min(r$cvm, na.rm = TRUE), numeric(1)))
  out <- res[[best]]
  out$alpha_grid <- data.frame(
    alpha = alpha,
    lambda_min = vapply(res, `[[`, numeric(1), "lambda_min"),
    cvm_min = vapply(res, function(r) r$cvm[r$index[["min"]]], numeric(1)),
    lambda_1se = vapply(res, `[[`, numeric(1), "lambda_1se"),
    cvm_1se = vapply(res, function(r) r$cvm[r$index[["1se"]]], numeric(1)))
  out$cv_alpha <- res
  out
}

## The call of korvane() that fits the path on all the data.
fit_call <- function(cl, alpha) {
  cl[[1L]] <- as.name("korvane")
  cl$nfolds <- cl$foldid <- cl$measure <- NULL
  cl$alpha <- alpha
  cl
}

## Fold numbers 1..K of the n observations: drawn once here, or the user's.
cv_folds <- function(nfolds, foldid, n) {
  if (is.null(foldid)) {
    nfolds <- check_count(nfolds, "nfolds", min = 2)
    if (nfolds > n) {
      stop("'nfolds' must not exceed the number of observations (", n, ")", call. = FALSE)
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
  if (!is.null(args[["lambda"]])) return(check_lambda(args[["lambda"]]))
  defaults <- formals(korvane)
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
  ## weights and offset of the training rows; the held-out rows' for the errors
  w_out <- if (!is.null(a$weights)) a$weights[out]
  off_out <- if (!is.null(a$offset)) a$offset[out]
  if (!is.null(a$weights)) a$weights <- a$weights[!out]
  if (!is.null(a$offset)) a$offset <- a$offset[!out]
  x <- shared$x
  held <- which(out)
  train <- if (shared$sorted) {
    list(x, hole = list(first = held[1L], len = length(held)))  # a block: rows sorted by fold
  } else {
    list(take_rows(x, !out))
  }
  fk <- suppressWarnings(do.call(korvane_fit, c(train[1L], list(subset_response(shared$y, !out)),
                                                a, train[-1L])))
  eta <- linear_predictor(fk$a0, fk$beta, x, held)
  if (!is.null(off_out)) eta <- eta + off_out
  e <- rep(NA_real_, length(task$lambda))
  e[seq_len(ncol(eta))] <- family_fold_error(shared$family, eta, shared$yy[out], w_out,
                                             shared$measure)
  shared$step(sprintf("alpha = %g: fold %d", task$alpha, task$fold))
  e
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

cv_measure_names <- c(mse = "Mean squared error", deviance = "Deviance",
                      class = "Misclassification rate", mae = "Mean absolute error")

## The name of a measure for a fit of `family`: the deviance says whose.
cv_measure_name <- function(measure, family) {
  if (measure != "deviance") return(cv_measure_names[[measure]])
  name <- if (is.character(family)) family else family$family
  paste(toupper(substring(name, 1, 1)), substring(name, 2), " deviance", sep = "")
}

## The CV curve of one path from its fold-by-value error matrix.
cv_summary <- function(fit, errors, measure, foldid, alpha, call) {
  lambda <- fit$lambda
  errors <- errors[, seq_along(lambda), drop = FALSE]
  nfit <- colSums(!is.na(errors))
  cvm <- colMeans(errors, na.rm = TRUE)
  cvsd <- apply(errors, 2L, scaled_sd, na.rm = TRUE) / sqrt(nfit)
  keep <- nfit > 0L
  if (any(!is.finite(cvm[keep]))) {
    stop("the held-out mean squared errors overflow double precision: the response is ",
         "in units too large to square; rescale 'y' (divide it by a power of 10)",
         call. = FALSE)
  }
  best <- which.min(ifelse(keep, cvm, Inf))
  ## The largest penalty value whose mean error is within one standard error
  ## of the minimum.
  se <- if (is.finite(cvsd[best])) cvsd[best] else 0
  one_se <- which(keep & cvm <= cvm[best] + se)[1L]
  structure(list(
    lambda = lambda, cvm = cvm, cvsd = cvsd, cvup = cvm + cvsd, cvlo = cvm - cvsd,
    nzero = fit$df, ngroups = fit$dfgroup, nfolds_fitted = nfit,
    measure = measure, name = cv_measure_name(measure, fit$family),
    index = c(min = best, `1se` = one_se),
    lambda_min = lambda[best], lambda_1se = lambda[one_se],
    alpha = alpha, foldid = foldid, fit = fit, call = call),
    class = "cv_korvane")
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
  if (is.matrix(y)) y[keep, , drop = FALSE] else y[keep]
}

## Standard deviation of v formed on v divided by its largest magnitude, so
## that values in large units do not overflow when squared.
scaled_sd <- function(v, na.rm = FALSE) {
  s <- suppressWarnings(max(abs(v), na.rm = na.rm))
  if (!(s > 0) || !is.finite(s)) return(stats::sd(v, na.rm = na.rm))
  stats::sd(v / s, na.rm = na.rm) * s
}
