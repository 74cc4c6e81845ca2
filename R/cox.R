## The Cox proportional-hazards model (family = "cox"): the survival
## response, its risk sets in the compiled family, the null model, held-out
## measures (partial-likelihood deviance, Harrell's concordance) and survival
## curves of a fit.

## The survival response checked: a survival::Surv object, right-censored
## Surv(time, status) or counting-process Surv(start, stop, status), with
## strata from the `strata` argument or from the response's "strata"
## attribute (as glmnet's stratifySurv() sets it). Returns the event
## indicator as the response and the fields of the compiled family.
cox_response <- function(y, n, strata = NULL, ties = "breslow") {
  ## as in glmnet, a two-column matrix with columns "time" and "status"
  if (!inherits(y, "Surv") && is.matrix(y) && is.numeric(y) && ncol(y) == 2L &&
      setequal(colnames(y) %||% "", c("time", "status"))) {
    if (!requireNamespace("survival", quietly = TRUE)) {
      stop("family \"cox\" needs the survival package", call. = FALSE)
    }
    if (!all(y[, "status"] %in% c(0, 1))) {
      stop("'y': the column \"status\" must hold 0 (censored) or 1 (event)", call. = FALSE)
    }
    y <- survival::Surv(y[, "time"], y[, "status"])
  }
  if (!inherits(y, "Surv")) {
    stop("'y' must be a survival::Surv object for family \"cox\": Surv(time, status) or ",
         "Surv(start, stop, status) (or a matrix of columns \"time\" and \"status\")",
         call. = FALSE)
  }
  type <- attr(y, "type")
  if (!identical(type, "right") && !identical(type, "counting")) {
    stop("'y' is ", type %||% "an unknown kind of", "-censored survival data: family \"cox\" ",
         "takes right-censored Surv(time, status) or counting-process ",
         "Surv(start, stop, status) data", call. = FALSE)
  }
  if (NROW(y) != n) {
    stop("'y' must have one row per row of 'x' (", n, "), not ", NROW(y), call. = FALSE)
  }
  counting <- identical(type, "counting")
  stop_t <- as.double(y[, if (counting) "stop" else "time"])
  start_t <- if (counting) as.double(y[, "start"])
  status <- y[, "status"]
  if (anyNA(stop_t) || anyNA(status) || (counting && anyNA(start_t))) {
    stop("'y' must not contain NA (Surv() gives NA for a stop time not after its ",
         "start time)", call. = FALSE)
  }
  if (!all(is.finite(stop_t)) || (counting && !all(is.finite(start_t)))) {
    stop("'y' must have finite times", call. = FALSE)
  }
  if (any(stop_t < 0) || (counting && any(start_t < 0))) {
    stop("'y' must not have negative times", call. = FALSE)
  }
  if (counting && any(bad <- !(start_t < stop_t))) {
    stop("'y' must have every start time before its stop time (row(s) ",
         paste(utils::head(which(bad), 5L), collapse = ", "), ")", call. = FALSE)
  }
  if (!all(status %in% c(0, 1))) stop("'y' must have status 0 (censored) or 1 (event)", call. = FALSE)
  if (!any(status == 1)) stop("'y' has no event: every observation is censored", call. = FALSE)
  ties <- check_choice(ties, c("breslow", "efron"), "ties")
  given <- attr(y, "strata")
  if (!is.null(strata) && !is.null(given)) {
    stop("give the strata as 'strata' or in 'y' (stratifySurv()), not both", call. = FALSE)
  }
  strata <- strata %||% given
  codes <- integer(0)
  if (!is.null(strata)) {
    if (!is.atomic(strata) || length(strata) != n) {
      stop("'strata' must give one stratum per row of 'x' (", n, ")", call. = FALSE)
    }
    if (anyNA(strata)) stop("'strata' must not contain NA", call. = FALSE)
    codes <- as.integer(factor(strata)) - 1L
    if (max(codes) == 0L) codes <- integer(0)
  }
  list(y = as.double(status), classes = NULL,
       surv = list(cox_stop = stop_t, cox_start = start_t, cox_status = as.integer(status),
                   cox_strata = codes, cox_efron = as.integer(ties == "efron")))
}

## The Cox family at linear predictor eta (offset included): pseudo-residuals
## u (n times the negative gradient of the loss), working weights h and the
## loss, twice which is the deviance.
## `evaluations`: how many times to evaluate after the one sort (timing).
cox_eval <- function(surv, weights, eta, gradient = TRUE, evaluations = 1L) {
  .Call(C_kv_cox_eval, c(surv, list(eta = as.double(eta), weights = weights,
                                    gradient = as.integer(gradient),
                                    evaluations = as.integer(evaluations))))
}

## The null model of a Cox fit: the offset alone, or the unpenalized columns
## fitted by the compiled path at a penalty value so large that no penalized
## group moves.
cox_null_model <- function(x, m) {
  n <- m$n
  off <- m$offset %||% numeric(n)
  nulldev <- 2 * cox_eval(m$surv, m$weights, off, FALSE)$loss
  beta <- numeric(m$p)
  eta <- off
  cols <- which(m$free)
  cols <- cols[m$scale[match(cols, m$map)] > 0]
  if (length(cols)) {
    huge <- 1e100
    res <- engine_path(x, m, huge, lambda_before = huge, tol = 1e-13, maxit = 1e6,
                       max_nonzero = m$n_solver_groups, capacity = m$n_solver_groups)
    if (res$error_code != 0L || res$n_fitted < 1L || !res$finite) {
      stop("the unpenalized columns of the Cox model could not be fitted (they may ",
           "separate the events): check 'penalty.factor'", call. = FALSE)
    }
    beta <- res$beta[, 1L]
    eta <- off + drop(as.matrix(seen_rows(x, m$hole)[, cols, drop = FALSE] %*% beta[cols]))
  }
  r <- cox_eval(m$surv, m$weights, eta)$u
  list(grad_source = r, xr = NULL, grad_sum = sum(r), grad_max = max_abs(r),
       nulldev = nulldev * (m$dev_unit %||% 1), nulldev_solver = nulldev, a0 = 0, beta = beta)
}

## The survival fields of the rows `keep` (a fold's training part).
cox_subset <- function(surv, keep) {
  surv$cox_stop <- surv$cox_stop[keep]
  if (!is.null(surv$cox_start)) surv$cox_start <- surv$cox_start[keep]
  surv$cox_status <- surv$cox_status[keep]
  if (length(surv$cox_strata)) surv$cox_strata <- surv$cox_strata[keep]
  surv
}

## ---- warm starts -----------------------------------------------------------

## The response a state's fingerprint covers, one value per observation:
## for a Cox model its events, times, entry times, strata and ties mixed into
## one number each, so that an edit of any of them changes the fingerprint.
state_response <- function(m) {
  s <- m$surv
  if (is.null(s) || !is.list(s)) return(m$y)
  n <- length(m$y)
  at <- function(v) if (length(v) == n && is.numeric(v)) as.double(v) else numeric(n)
  m$y + 2 * at(s$cox_stop) + 4 * at(s$cox_start) + 8 * at(s$cox_strata) +
    16 * at(rep(s$cox_efron, length.out = n))
}

## The survival fields of a state's Cox model, checked before the compiled
## family reads them (`bad` reports a problem).
check_state_survival <- function(s, n, bad) {
  if (!is.list(s)) bad("survival data 'surv' must be a list")
  ok_real <- function(v) is.double(v) && length(v) == n && all(is.finite(v))
  if (!ok_real(s$cox_stop) || any(s$cox_stop < 0)) {
    bad("survival times 'surv$cox_stop' must be ", n, " finite non-negative doubles")
  }
  if (!is.integer(s$cox_status) || length(s$cox_status) != n || anyNA(s$cox_status) ||
      !all(s$cox_status %in% 0:1)) {
    bad("events 'surv$cox_status' must be ", n, " integers 0 or 1")
  }
  if (!is.null(s$cox_start) && (!ok_real(s$cox_start) || any(!(s$cox_start < s$cox_stop)))) {
    bad("entry times 'surv$cox_start' must be ", n, " finite doubles, each below its stop time")
  }
  st <- s$cox_strata
  if (!is.integer(st) || !(length(st) %in% c(0L, n)) || anyNA(st) || any(st < 0L | st >= n)) {
    bad("strata 'surv$cox_strata' must be empty or ", n, " integer codes from 0")
  }
  if (!is.integer(s$cox_efron) || length(s$cox_efron) != 1L || !(s$cox_efron %in% 0:1)) {
    bad("ties 'surv$cox_efron' must be 0 or 1")
  }
}

## ---- cross-validation ------------------------------------------------------

## The held-out error of a Cox fold fit, at every penalty value: with
## "deviance", glmnet's grouped scheme (the partial-likelihood deviance of
## all the data at the fold fit's coefficients less that of its training
## part, so that every held-out observation keeps its full risk sets); with
## "C", Harrell's concordance of the held-out part.
## `eta_all`: the fold fit's linear predictor on every row; `out`: the
## held-out rows; `surv`, `weights`: the survival fields and weights of all
## rows.
cox_fold_error <- function(eta_all, out, surv, weights, measure) {
  if (measure == "C") {
    tr <- cox_subset(surv, out)
    return(apply(eta_all[out, , drop = FALSE], 2L, harrell_c, surv = tr, w = weights[out]))
  }
  train <- cox_subset(surv, !out)
  w_all <- weights * (length(weights) / sum(weights))
  w_tr <- weights[!out]
  w_tr <- w_tr * (length(w_tr) / sum(w_tr))
  events <- sum(weights[out] * surv$cox_status[out])
  if (!(events > 0)) return(rep(NA_real_, ncol(eta_all)))  # no event held out: no weight
  apply(eta_all, 2L, function(e) {
    2 * (cox_eval(surv, w_all, e, FALSE)$loss - cox_eval(train, w_tr, e[!out], FALSE)$loss) /
      events
  })
}

## Harrell's concordance of risk scores `eta` (higher: earlier event) with
## right-censored or counting-process times: among the pairs where the
## shorter time ends in an event (and, with strata, within a stratum), the
## weighted share the scores order correctly, ties in the score counting one
## half. Pairs tied in time are not comparable. O(n log n) per stratum: the
## scores of the observations still at risk are counted in a Fenwick tree
## by rank.
harrell_c <- function(eta, surv, w) {
  st <- if (length(surv$cox_strata)) surv$cox_strata else integer(length(eta))
  num <- 0
  den <- 0
  for (s in unique(st)) {
    i <- which(st == s)
    r <- concordance_counts(eta[i], surv$cox_stop[i], surv$cox_status[i], w[i])
    num <- num + r[1L]
    den <- den + r[2L]
  }
  if (den > 0) num / den else NA_real_
}

## Concordant weight (ties in score counting one half) and comparable weight
## of one stratum. A pair (i, j) with t_i < t_j and an event at t_i is
## comparable; it is concordant when eta_i > eta_j. Each pair is weighted
## by w_i w_j.
concordance_counts <- function(eta, time, status, w) {
  n <- length(eta)
  rank <- match(eta, sort(unique(eta)))
  m <- max(rank)
  tree <- numeric(m)
  add <- function(k, v) {
    while (k <= m) {
      tree[k] <<- tree[k] + v
      k <- k + bitwAnd(k, -k)
    }
  }
  prefix <- function(k) {
    s <- 0
    while (k > 0) {
      s <- s + tree[k]
      k <- k - bitwAnd(k, -k)
    }
    s
  }
  ## Longest times first: when the events at time t are scored, the tree
  ## holds exactly the observations with time > t.
  o <- order(-time)
  total <- 0
  conc <- 0
  comp <- 0
  k <- 1L
  while (k <= n) {
    t <- time[o[k]]
    run <- k
    while (run <= n && time[o[run]] == t) run <- run + 1L
    idx <- o[k:(run - 1L)]
    for (i in idx[status[idx] == 1]) {
      below <- prefix(rank[i] - 1L)
      tied <- prefix(rank[i]) - below
      conc <- conc + w[i] * (below + tied / 2)
      comp <- comp + w[i] * total
    }
    for (i in idx) add(rank[i], w[i])
    total <- total + sum(w[idx])
    k <- run
  }
  c(conc, comp)
}

## For each t in `t`, the sum of the weights `a` of the times `v` at or after t.
weight_from <- function(v, a, t) {
  o <- order(v)
  tail_sum <- c(rev(cumsum(rev(a[o]))), 0)
  tail_sum[findInterval(t, v[o], left.open = TRUE) + 1L]
}

## ---- survival curves -------------------------------------------------------

## Survival curves of a Cox fit at one penalty value, as survival::survfit
## gives them for a coxph fit: the Breslow estimate of the baseline
## cumulative hazard from the data of the fit, and for each row of `newx`
## the curve exp(-H0(t) exp(eta)). The fit keeps no data: `x` and `y` (and
## the weights, offset and strata of the fit) are given again.
survfit.korvane <- function(formula, s = NULL, x, y, weights = NULL, offset = NULL,
                            strata = NULL, newx, newoffset = NULL, newstrata = NULL, ...) {
  object <- formula
  if (!identical(object$family, "cox")) {
    stop("survfit() takes a fit of family \"cox\"", call. = FALSE)
  }
  if (!requireNamespace("survival", quietly = TRUE)) {
    stop("survfit() of a Cox fit needs the survival package", call. = FALSE)
  }
  unused_arguments(...)
  if (missing(x) || missing(y)) {
    stop("survfit() needs the data of the fit: give 'x' and 'y' (the fit keeps no copy)",
         call. = FALSE)
  }
  if (is.null(s)) {
    if (length(object$lambda) != 1L) {
      stop("'s' must give one penalty value: survival curves are those of one fit",
           call. = FALSE)
    }
    s <- object$lambda
  }
  if (!is.numeric(s) || length(s) != 1L || is.na(s) || s < 0) {
    stop("'s' must be one non-negative penalty value", call. = FALSE)
  }
  x <- check_newx(x, nrow(object$beta))
  n <- nrow(x)
  resp <- cox_response(y, n, strata)
  w <- check_weights(weights, n) %||% rep(1, n)
  off <- check_newoffset(offset, isTRUE(object$offset), n)
  beta <- coef.korvane(object, s = s)
  eta <- drop(linear_predictor(0, beta, x)) + off
  sv <- resp$surv
  st <- if (length(sv$cox_strata)) sv$cox_strata else integer(n)
  lev <- if (length(sv$cox_strata)) levels(factor(strata %||% attr(y, "strata"))) else NULL
  ## New rows: their linear predictors (the mean of the fit's when none).
  if (missing(newx)) {
    eta_new <- sum(w * eta) / sum(w)
    new_strata <- NULL
  } else {
    newx <- check_newx(newx, nrow(object$beta))
    eta_new <- drop(linear_predictor(0, beta, newx)) +
      check_newoffset(newoffset, isTRUE(object$offset), nrow(newx))
    new_strata <- newstrata
  }
  a <- w * exp(eta - max(eta))
  scale <- exp(-max(eta))
  curves <- lapply(sort(unique(st)), function(s0) {
    i <- which(st == s0)
    ti <- sort(unique(sv$cox_stop[i][sv$cox_status[i] == 1]))
    ## Breslow: dH0(t) = (weight of events at t) / sum_{at risk at t} w exp(eta)
    ev <- sv$cox_status[i] == 1
    d <- as.vector(rowsum(w[i][ev], match(sv$cox_stop[i][ev], ti), reorder = TRUE))
    ## at risk at t: exit at or after t, entry before t
    risk <- weight_from(sv$cox_stop[i], a[i], ti)
    count <- weight_from(sv$cox_stop[i], rep(1, length(i)), ti)
    if (!is.null(sv$cox_start)) {
      risk <- risk - weight_from(sv$cox_start[i], a[i], ti)
      count <- count - weight_from(sv$cox_start[i], rep(1, length(i)), ti)
    }
    list(time = ti, hazard = cumsum(d / risk) * scale, n.event = d, n.risk = count)
  })
  surv_of <- function(cv, e) exp(-cv$hazard * exp(e))
  if (is.null(lev)) {
    cv <- curves[[1L]]
    sm <- vapply(eta_new, function(e) surv_of(cv, e), numeric(length(cv$time)))
    sm <- matrix(sm, nrow = length(cv$time))
    out <- list(n = n, time = cv$time, n.risk = cv$n.risk, n.event = cv$n.event,
                n.censor = numeric(length(cv$time)), surv = drop(sm),
                cumhaz = drop(outer(cv$hazard, exp(eta_new))), type = "right",
                lower = NULL, upper = NULL, conf.type = "none")
    if (ncol(sm) == 1L) out$surv <- drop(sm)
  } else {
    if (missing(newx)) {
      ## no new rows: one curve per stratum, at the mean linear predictor
      k <- seq_along(lev)
      eta_new <- rep(eta_new, length(lev))
      labels <- lev
    } else {
      if (is.null(new_strata)) {
        stop("'newstrata' must give the stratum of each row of 'newx' of a stratified fit",
             call. = FALSE)
      }
      if (length(new_strata) != length(eta_new) || !all(as.character(new_strata) %in% lev)) {
        stop("'newstrata' must give, for each row of 'newx', one of the fit's strata",
             call. = FALSE)
      }
      ## one curve per new row, in its own stratum's baseline
      k <- match(as.character(new_strata), lev)
      labels <- paste0("row", seq_along(eta_new), ": ", new_strata)
    }
    pieces <- lapply(seq_along(eta_new), function(r) {
      cv <- curves[[k[r]]]
      list(time = cv$time, surv = surv_of(cv, eta_new[r]), n.risk = cv$n.risk,
           n.event = cv$n.event, cumhaz = cv$hazard * exp(eta_new[r]))
    })
    out <- list(n = n, time = unlist(lapply(pieces, `[[`, "time")),
                n.risk = unlist(lapply(pieces, `[[`, "n.risk")),
                n.event = unlist(lapply(pieces, `[[`, "n.event")),
                surv = unlist(lapply(pieces, `[[`, "surv")),
                cumhaz = unlist(lapply(pieces, `[[`, "cumhaz")), type = "right",
                conf.type = "none")
    out$n.censor <- numeric(length(out$time))
    out$strata <- stats::setNames(vapply(pieces, function(p) length(p$time), 1L),
                                  labels)
  }
  out$call <- match.call()
  class(out) <- c("survfitcox", "survfit")
  out
}
