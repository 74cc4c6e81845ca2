## Cross-validation of a path: the penalty values of the fit on all the data,
## refitted on each training part and scored on the part held out.

cv_korvane <- function(x, y, ..., nfolds = 10L, foldid = NULL,
                       measure = c("default", "mse", "deviance", "class")) {
  measure <- match.arg(measure)
  dots <- list(...)
  if (!is.null(dots$lambda) && length(dots$lambda) < 2L) {
    stop("'lambda' must hold at least 2 values to cross-validate", call. = FALSE)
  }
  fit <- korvane(x, y, ...)
  n <- fit$nobs
  family <- fit$family
  if (measure == "default") measure <- if (family == "binomial") "deviance" else "mse"
  if (family == "gaussian" && measure != "mse") {
    stop("'measure' = \"", measure, "\" needs family \"binomial\"", call. = FALSE)
  }
  if (family == "binomial" && measure == "mse") {
    stop("'measure' = \"mse\" needs family \"gaussian\"", call. = FALSE)
  }
  if (is.null(foldid)) {
    nfolds <- check_count(nfolds, "nfolds", min = 2)
    if (nfolds > n) stop("'nfolds' must not exceed the number of observations (", n, ")",
                         call. = FALSE)
    foldid <- sample(rep_len(seq_len(nfolds), n))
  } else {
    if (!is.numeric(foldid) || length(foldid) != n || anyNA(foldid)) {
      stop("'foldid' must give one fold number per observation (", n, ")", call. = FALSE)
    }
    foldid <- match(foldid, sort(unique(foldid)))
    nfolds <- max(foldid)
    if (nfolds < 2L) stop("'foldid' must name at least 2 folds", call. = FALSE)
  }

  ## Every fold refits on the values of the full path; a fold's path may stop
  ## early (a limit, or dfmax), and values it did not reach are left out of
  ## that fold's average.
  lambda <- fit$lambda
  args <- dots
  args$lambda <- lambda
  args$nlambda <- NULL
  args$lambda.min.ratio <- NULL
  yy <- if (family == "binomial") ifelse(check_labels(y, n)$y > 0, 1, 0) else y
  errors <- matrix(NA_real_, nfolds, length(lambda))
  for (k in seq_len(nfolds)) {
    out <- foldid == k
    fk <- suppressWarnings(do.call(korvane, c(list(x[!out, , drop = FALSE],
                                                  subset_response(y, !out)), args)))
    eta <- predict(fk, x[out, , drop = FALSE])
    errors[k, seq_len(ncol(eta))] <- apply(eta, 2L, fold_error, y = yy[out], measure = measure)
  }
  cvm <- colMeans(errors, na.rm = TRUE)
  nfit <- colSums(!is.na(errors))
  cvsd <- sqrt(apply(errors, 2L, stats::var, na.rm = TRUE) / nfit)
  keep <- nfit > 0L
  best <- which.min(ifelse(keep, cvm, Inf))
  within <- keep & cvm <= cvm[best] + cvsd[best]
  one_se <- which(within)[1L]
  structure(list(lambda = lambda, cvm = cvm, cvsd = cvsd, nfolds_fitted = nfit,
                 measure = measure, lambda_min = lambda[best], lambda_1se = lambda[one_se],
                 foldid = foldid, fit = fit),
            class = "cv_korvane")
}

subset_response <- function(y, keep) {
  if (is.matrix(y)) y[keep, , drop = FALSE] else y[keep]
}

## Prediction error of one linear predictor on held-out responses (0/1 labels
## for the logistic measures).
fold_error <- function(eta, y, measure) {
  switch(measure,
    mse = mean((y - eta)^2),
    deviance = {
      m <- ifelse(y > 0, eta, -eta)
      mean(2 * ifelse(m > 0, log1p(exp(-m)), -m + log1p(exp(m))))
    },
    class = mean((eta > 0) != (y > 0)))
}

print.cv_korvane <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat(sprintf("%d-fold cross-validation of %d penalty values, measure: %s\n",
              max(x$foldid), length(x$lambda), x$measure))
  i <- match(c(x$lambda_min, x$lambda_1se), x$lambda)
  tab <- data.frame(lambda = signif(x$lambda[i], digits), cvm = signif(x$cvm[i], digits),
                    cvsd = signif(x$cvsd[i], digits), row.names = c("min", "1se"))
  print(tab)
  invisible(x)
}

coef.cv_korvane <- function(object, s = c("lambda_1se", "lambda_min"), ...) {
  if (is.character(s)) s <- object[[match.arg(s)]]
  coef(object$fit, s = s)
}

predict.cv_korvane <- function(object, newx, s = c("lambda_1se", "lambda_min"), ...) {
  if (is.character(s)) s <- object[[match.arg(s)]]
  predict(object$fit, newx, s = s, ...)
}
