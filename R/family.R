## Families: what the front end needs to know of the model of the response.
## A family is the user's "gaussian", "binomial" or "poisson", or any
## stats::family object; it becomes a small description that says which loss the
## compiled path runs (a code of its own, or a link and a variance function
## for a family object), how the response is checked and coded, and the R
## functions (inverse link, deviance residuals) the front end needs around
## the fit. The compiled path never sees a family's name.

## Loss codes of the compiled path.
loss_codes <- c(least_squares = 0L, binomial = 1L, poisson = 2L, gaussian = 3L, glm = 4L,
                cox = 5L, multinomial = 6L)
link_codes <- c(identity = 0L, log = 1L, logit = 2L, probit = 3L, cloglog = 4L, inverse = 5L,
                `1/mu^2` = 6L, sqrt = 7L)
variance_codes <- c(constant = 0L, mu = 1L, `mu(1-mu)` = 2L, `mu^2` = 3L, `mu^3` = 4L)
family_variance <- c(gaussian = "constant", poisson = "mu", quasipoisson = "mu",
                     binomial = "mu(1-mu)", quasibinomial = "mu(1-mu)", Gamma = "mu^2",
                     inverse.gaussian = "mu^3")

family_names <- c("gaussian", "binomial", "poisson", "multinomial", "cox", "mgaussian")

family_list <- paste0("\"", family_names, "\"", collapse = ", ")

## The description of the user's `family`.
check_family <- function(family) {
  if (is.function(family)) {
    family <- tryCatch(family(), error = function(e) NULL)
    if (is.null(family)) stop("'family' must be a family name or a family object", call. = FALSE)
  }
  if (is.character(family)) {
    if (length(family) < 1L || anyNA(family)) {
      stop("'family' must be one of ", family_list, ", or a family object", call. = FALSE)
    }
    name <- family[1L]
    ## a unique abbreviation names a family, as match.arg() reads it
    if (length(family) == 1L && !is.na(pmatch(name, family_names))) {
      name <- family_names[pmatch(name, family_names)]
    }
    ## the unchanged default of a function's `family` argument (the names it
    ## takes, gaussian first) means its first family
    defaults <- length(family) > 1L && identical(family[1L], "gaussian") &&
      all(family %in% family_names) && !anyDuplicated(family)
    if (!defaults && !(length(family) == 1L && name %in% family_names)) {
      stop("'family' must be one of ", family_list, ", or a family ",
           "object such as Gamma(link = \"log\"), not ", paste0("\"", name, "\""), call. = FALSE)
    }
    if (name == "cox") {
      return(list(name = name, object = NULL, native = TRUE, kind = "cox", labels = FALSE,
                  integer_counts = FALSE))
    }
    if (name %in% multi_family_names) return(multi_family(name))
    obj <- switch(name, gaussian = stats::gaussian(), binomial = stats::binomial(),
                  poisson = stats::poisson())
    return(list(name = name, object = obj, native = TRUE, kind = name,
                labels = name == "binomial", integer_counts = name == "poisson"))
  }
  if (!inherits(family, "family")) {
    stop("'family' must be one of ", family_list, ", or a family object ",
         "(see ?family)", call. = FALSE)
  }
  need <- c("linkfun", "linkinv", "variance", "dev.resids", "mu.eta")
  ok <- vapply(need, function(f) is.function(family[[f]]), logical(1))
  if (!all(ok)) {
    stop("'family' object lacks the function(s) ", paste(need[!ok], collapse = ", "),
         call. = FALSE)
  }
  fname <- family$family %||% ""
  link <- family$link %||% ""
  vname <- if (fname %in% names(family_variance)) family_variance[[fname]] else
    if (identical(fname, "quasi")) family$varfun %||% "" else ""
  if (!(link %in% names(link_codes)) || !(vname %in% names(variance_codes))) {
    ## fitted by Newton iterations in R around the compiled solve
    return(list(name = fname, object = family, native = FALSE, kind = "outside",
                labels = FALSE, integer_counts = FALSE))
  }
  kind <- if (vname == "constant" && link == "identity") "gaussian" else
    if (vname == "mu" && link == "log") "poisson" else "glm"
  list(name = fname, object = family, native = FALSE, kind = kind,
       link = link_codes[[link]], variance = variance_codes[[vname]],
       labels = vname == "mu(1-mu)", integer_counts = fname == "poisson")
}

## The response checked for the family: numbers on the family's scale (0/1
## for binomial, with the class labels kept).
check_family_response <- function(y, n, fam) {
  if (fam$labels && is.matrix(y) && ncol(y) == 2L) return(binomial_counts(y, n))
  if (fam$labels) {
    if (!fam$native && is.numeric(y) && is.null(dim(y)) && length(y) == n && all_finite(y) &&
        all(y >= 0 & y <= 1) && !all(y == 0 | y == 1)) {
      return(list(y = as.double(y), classes = NULL))  # proportions, with weights
    }
    lab <- check_labels(y, n)
    return(list(y = (lab$y + 1) / 2, classes = lab$classes))
  }
  y <- check_response(y, n)
  what <- if (fam$native) paste0("family \"", fam$name, "\"") else
    paste0("family ", fam$name, "()")
  if (fam$kind == "poisson" || (fam$kind == "glm" && fam$variance == variance_codes[["mu"]])) {
    if (any(y < 0)) stop("'y' must be non-negative counts for ", what, call. = FALSE)
    if (fam$integer_counts && any(y != round(y))) {
      stop("'y' must be whole counts for ", what, " (use quasipoisson() for non-integer ",
           "responses)", call. = FALSE)
    }
  } else if (fam$kind == "glm" && fam$variance %in% variance_codes[c("mu^2", "mu^3")]) {
    if (any(y <= 0)) stop("'y' must be positive for ", what, call. = FALSE)
  }
  list(y = y, classes = NULL)
}

## A binomial response given as glmnet takes it: a two-column matrix of
## counts (or proportions), failures first and successes second. It is the
## proportion of successes with the row total as a weight, which the logit
## of the general family loss fits (the logistic loss of labels cannot);
## a row with no trials weighs nothing. The columns' names name the classes.
binomial_counts <- function(y, n) {
  if (!is.numeric(y)) stop("'y' as a two-column matrix must hold numbers (counts)", call. = FALSE)
  if (nrow(y) != n) {
    stop("'y' must have one row per row of 'x' (", n, "), not ", nrow(y), call. = FALSE)
  }
  if (!all_finite(y)) stop("'y' must not contain NA, NaN or infinite values", call. = FALSE)
  if (any(y < 0)) stop("'y' as a matrix of counts must be non-negative", call. = FALSE)
  total <- y[, 1L] + y[, 2L]
  if (!any(total > 0)) stop("'y' as a matrix of counts must have some row with a count",
                            call. = FALSE)
  # Class labels from the column names; a column left unnamed, as in
  # cbind(total - k, k), is labelled by its number.
  cls <- colnames(y)
  if (is.null(cls)) cls <- c("", "")
  cls[is.na(cls) | !nzchar(cls)] <- c("1", "2")[is.na(cls) | !nzchar(cls)]
  list(y = ifelse(total > 0, y[, 2L] / ifelse(total > 0, total, 1), 0), classes = NULL,
       weights = as.double(total), count_classes = cls)
}

## Observation weights: one per observation, finite, non-negative, not all
## zero; rescaled to sum to the number of observations. NULL when all equal
## (the fit is then the unweighted one).
check_weights <- function(weights, n) {
  if (is.null(weights)) return(NULL)
  if (!is.numeric(weights)) stop("'weights' must be a numeric vector", call. = FALSE)
  weights <- as.double(weights)
  if (length(weights) != n) {
    stop("'weights' must have one value per row of 'x' (", n, "), not ", length(weights),
         call. = FALSE)
  }
  if (!all(is.finite(weights))) stop("'weights' must be finite (no NA, NaN or Inf)", call. = FALSE)
  if (any(weights < 0)) stop("'weights' must be non-negative", call. = FALSE)
  if (!(sum(weights) > 0)) stop("'weights' must not all be zero", call. = FALSE)
  w <- weights * (n / sum(weights))
  if (all(w == w[1L])) NULL else w
}

## The fits see weights that sum to n; their deviances are reported with the
## weights as given, as glm() and glmnet report them: the solver's deviance
## times this factor. `weights`: NULL or the user's weights, already checked.
deviance_unit <- function(weights, n) {
  if (is.null(weights)) 1 else sum(as.double(weights)) / n
}

check_offset <- function(offset, n, what = "offset") {
  if (is.null(offset)) return(NULL)
  if (is.matrix(offset) && ncol(offset) == 1L) offset <- drop(offset)
  if (!is.numeric(offset) || !is.null(dim(offset))) {
    stop("'", what, "' must be a numeric vector", call. = FALSE)
  }
  if (length(offset) != n) {
    stop("'", what, "' must have one value per row of ",
         if (what == "offset") "'x'" else "'newx'", " (", n, "), not ", length(offset),
         call. = FALSE)
  }
  if (!all(is.finite(offset))) {
    stop("'", what, "' must be finite (no NA, NaN or Inf)", call. = FALSE)
  }
  as.double(offset)
}

## The intercept-only (or empty) model of the family, the offset included:
## its linear predictor, intercept, and whether it could be fitted. The
## mean of an intercept-only model without offset is the weighted mean of
## the response whatever the link.
family_null_eta <- function(fam, y, w, offset, intercept) {
  n <- length(y)
  off <- offset %||% numeric(n)
  ww <- w %||% rep(1, n)
  if (!intercept) return(list(eta = off, a0 = 0))
  obj <- fam$object
  if (is.null(offset)) {
    mu <- sum(ww * y) / sum(ww)
    a0 <- family_eval(quote(obj$linkfun(mu)), "its link function")
    return(list(eta = rep(a0, n), a0 = a0))
  }
  if (fam$kind == "gaussian") {
    a0 <- sum(ww * (y - off)) / sum(ww)
  } else if (fam$kind == "poisson") {
    a0 <- log(sum(ww * y)) - log(sum(ww * exp(off)))
  } else {
    fit <- tryCatch(suppressWarnings(stats::glm.fit(matrix(1, n, 1L), y, weights = ww,
                                                    offset = off, family = obj,
                                                    intercept = FALSE)),
                    error = function(e) family_cannot_start(fam))
    a0 <- fit$coefficients[[1L]]
  }
  list(eta = off + a0, a0 = a0)
}

## Evaluates a call of the family object's functions; a clear error naming
## 'family' when it fails or gives what is not a finite number.
family_eval <- function(expr, what, env = parent.frame()) {
  v <- tryCatch(eval(expr, env), error = function(e) {
    stop("'family' object: ", what, " could not be evaluated: ", conditionMessage(e),
         call. = FALSE)
  })
  if (!is.numeric(v) || anyNA(v)) {
    stop("'family' object: ", what, " does not give numbers", call. = FALSE)
  }
  v
}

## The pieces of the family at linear predictor eta: mean, pseudo-residual
## u = w (y - mu) mu' / V(mu) (the negative gradient of the loss per
## observation, times n), and w times the unit deviance.
family_at <- function(fam, y, w, eta) {
  obj <- fam$object
  mu <- family_eval(quote(obj$linkinv(eta)), "its inverse link")
  dmu <- family_eval(quote(obj$mu.eta(eta)), "the derivative of its inverse link")
  v <- family_eval(quote(obj$variance(mu)), "its variance function")
  ww <- w %||% rep(1, length(y))
  dev <- family_eval(quote(obj$dev.resids(y, mu, ww)), "its deviance residuals")
  list(mu = mu, u = ww * (y - mu) * dmu / v, dev = dev)
}

family_cannot_start <- function(fam) {
  stop("'family' ", fam$name, "(link = \"", fam$object$link, "\") cannot start from the ",
       "null model of this response: the mean it gives is outside the family's range. ",
       "Check 'y' (and 'offset') against the family", call. = FALSE)
}

## Whether a fit can start at the null model: finite deviance and
## pseudo-residuals, and the family's own validity checks.
check_family_start <- function(fam, eta, at) {
  obj <- fam$object
  valid <- (is.null(obj$valideta) || isTRUE(obj$valideta(eta))) &&
    (is.null(obj$validmu) || isTRUE(obj$validmu(at$mu)))
  if (!valid || !all(is.finite(at$u)) || !all(is.finite(at$dev))) family_cannot_start(fam)
}

## A family as text: its name, or the family and link of a family object.
family_label <- function(family) {
  if (is.character(family)) family else paste0(family$family, "(link = \"", family$link, "\")")
}

## Response of a fit: the inverse link of the linear predictor.
family_response <- function(family, eta) {
  if (is.character(family)) {
    return(switch(family, gaussian = eta, binomial = 1 / (1 + exp(-eta)), poisson = exp(eta),
                  cox = exp(eta)))
  }
  out <- family$linkinv(eta)
  if (!is.null(dim(eta))) dim(out) <- dim(eta)
  dimnames(out) <- dimnames(eta)
  out
}

## ---- families the compiled loss does not know ---------------------------
## A family object with another link or variance function (a power link,
## MASS::negative.binomial(), a family of the user's own) is fitted by
## Newton iterations run here, around the compiled solve of their quadratic
## model: at the current linear predictor eta the family gives the working
## weights W = w mu'^2 / V(mu) and working response z = eta - offset +
## (y - mu) / mu', and the compiled weighted least-squares solve (the same
## one every family uses) minimises (1/2n) sum W (z - b0 - x b)^2 plus the
## penalty from the current coefficients. When the objective rises the step
## is halved, as the compiled Newton loss does.

## The penalty of user coefficients `beta` at lambda = 1, in the solver's terms.
solver_penalty <- function(m, beta) {
  gam <- ifelse(m$scale > 0, beta[m$map] / m$scale, 0)
  pen <- m$element_factor * sum(m$var_weight * abs(gam))
  for (g in which(m$group_weight > 0)) {
    idx <- m$group_first[g]:m$group_last[g]
    pen <- pen + m$group_weight[g] * sqrt(sum(gam[idx]^2))
    if (m$subgroup_factor > 0 && m$gsub_first[g] <= m$gsub_last[g]) {
      for (k in m$gsub_first[g]:m$gsub_last[g]) {
        pen <- pen + m$subgroup_factor * m$group_weight[g] *
          sqrt(sum(gam[m$sub_first[k]:m$sub_last[k]]^2))
      }
    }
  }
  pen
}

## The path of an outside family over `lambda`, from the user coefficients
## (a0, beta); the result has the fields of engine_path's.
outer_newton_path <- function(x, m, lambda, lambda_before, tol, maxit, a0, beta,
                              dimnames = NULL, max_iter = 100L) {
  xs <- seen_rows(x, m$hole)
  n <- m$n
  fam <- m$fam
  obj <- fam$object
  y <- m$yfam
  w <- m$weights %||% rep(1, n)
  off <- m$offset %||% numeric(n)
  nl <- length(lambda)
  ## the nonzero coefficients of each fit, assembled into a compressed
  ## matrix at the end
  nonzero <- vector("list", nl)
  finish <- function(out) {
    k <- seq_len(out$n_fitted)
    i <- unlist(lapply(nonzero[k], `[[`, "i"))
    out$beta <- Matrix::sparseMatrix(
      i = i, j = rep.int(k, vapply(nonzero[k], function(e) length(e$i), 0L)),
      x = unlist(lapply(nonzero[k], `[[`, "x")), dims = c(m$p, out$n_fitted),
      dimnames = if (!is.null(dimnames)) list(dimnames[[1L]], dimnames[[2L]][k]))
    out
  }
  out <- list(n_fitted = 0L, a0 = numeric(nl), beta = NULL,
              lambda = lambda, deviance = numeric(nl), n_active = integer(nl), npasses = 0L,
              error_code = 0L, df = integer(nl), dfgroup = integer(nl), finite = TRUE)
  inner <- m
  inner["offset"] <- list(NULL)
  inner$yscale <- 1
  inner$hole <- NULL  # the rows are cut out above
  nsg <- m$n_solver_groups
  eta_of <- function(a0, beta) {
    nz <- which(beta != 0)
    off + a0 + if (length(nz)) drop(as.matrix(xs[, nz, drop = FALSE] %*% beta[nz])) else 0
  }
  objective <- function(eta, beta, lam) {
    mu <- obj$linkinv(eta)
    dev <- sum(obj$dev.resids(y, mu, w))
    list(value = dev / (2 * n) + lam * solver_penalty(m, beta), dev = dev)
  }
  ever <- logical(nsg)
  prev <- lambda_before
  for (l in seq_len(nl)) {
    lam <- lambda[l]
    eta <- eta_of(a0, beta)
    cur <- objective(eta, beta, lam)
    for (it in seq_len(max_iter)) {
      at <- family_at(fam, y, w, eta)
      dmu <- family_eval(quote(obj$mu.eta(eta)), "the derivative of its inverse link")
      wz <- w * dmu^2 / family_eval(quote(obj$variance(at$mu)), "its variance function")
      inner$y <- (eta - off) + (y - at$mu) / dmu
      inner$weights <- as.double(wz)
      if (!all(is.finite(inner$y)) || !all(is.finite(inner$weights))) family_cannot_start(fam)
      res <- engine_path(xs, inner, lam, lambda_before = prev, tol = tol,
                         maxit = maxit - out$npasses, max_nonzero = nsg, capacity = nsg,
                         start = solver_start(inner, a0, beta))
      out$npasses <- out$npasses + res$npasses
      if (res$error_code != 0L) {
        out$error_code <- if (res$error_code < 0L && res$error_code > -10000L) -l else
          res$error_code
        return(finish(out))
      }
      na0 <- res$a0[1L]
      nbeta <- res$beta[, 1L]
      neta <- eta_of(na0, nbeta)
      new <- objective(neta, nbeta, lam)
      for (h in seq_len(60L)) {
        if (is.finite(new$value) && new$value <= cur$value + 1e-10 * abs(cur$value)) break
        na0 <- (na0 + a0) / 2
        nbeta <- (nbeta + beta) / 2
        neta <- (neta + eta) / 2
        new <- objective(neta, nbeta, lam)
      }
      done <- abs(cur$value - new$value) <= 1e-13 * abs(new$value) &&
        max(abs(neta - eta)) <= sqrt(tol)
      a0 <- na0
      beta <- nbeta
      eta <- neta
      cur <- new
      if (done) break
    }
    prev <- lam
    out$n_fitted <- l
    out$a0[l] <- a0
    nonzero[[l]] <- list(i = which(beta != 0), x = beta[beta != 0])
    out$deviance[l] <- cur$dev / n
    nz <- beta != 0
    out$df[l] <- sum(nz)
    out$dfgroup[l] <- length(unique(m$user_group[nz]))
    ever <- ever | rowsum(as.numeric(nz[m$map]),
                          rep.int(seq_len(nsg), m$group_last - m$group_first + 1L),
                          reorder = TRUE)[, 1L] > 0
    out$n_active[l] <- sum(ever)
    out$finite <- out$finite && is.finite(a0) && all(is.finite(beta))
  }
  finish(out)
}
