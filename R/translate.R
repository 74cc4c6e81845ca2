## The translation between the user's model and the solver's layout, in both
## directions. Everything the solver needs that the user does not see lives
## here: the column order (groups made contiguous, subgroups after one
## another, unpenalized columns in groups of their own), centring and scaling,
## the weights that express alpha, the curvatures and the largest useful
## penalty value.
##
## The model, at penalty value lambda:
##   loss(b0, b) + lambda * [ (1 - alpha) * sum_g w_g * (||b_g|| + rho * sum_{k in g} ||b_k||)
##                            + alpha * sum_j v_j * |b_j| ]
## The solver's penalty at value lambda has group weights W_g, one element
## factor e and one subgroup factor rho:
##   lambda * sum_g W_g * (||b_g|| + rho * sum_k ||b_k||) + lambda * e * sum_j v_j |b_j|
## so W_g = (1 - alpha) * w_g and e = alpha. With alpha = 1 every weight W_g
## would be zero; the lasso is then fitted with every column in a group of its
## own, W_j = v_j and e = 0 (a one-column group norm is the absolute value).
## A column with penalty factor 0, or in a group of weight 0, takes no penalty
## at all: it sits in a one-column group of weight 0.

## The user's grouping: group levels, per-column group index, subgroups.
user_groups <- function(group, subgroup, p) {
  no_group <- is.null(group)
  if (no_group) group <- seq_len(p)
  if (!is.atomic(group) || length(group) != p) {
    stop("'group' must give one group id per column of 'x' (", p, ")", call. = FALSE)
  }
  if (anyNA(group)) stop("'group' must not contain NA", call. = FALSE)
  if (no_group) {
    levels <- group  # every column a group of its own, in column order
    gi <- group
  } else {
    levels <- if (is.factor(group)) levels(droplevels(group)) else sort(unique(group))
    gi <- match(as.character(group), as.character(levels))
  }
  sub <- NULL
  if (!is.null(subgroup)) {
    if (!is.atomic(subgroup) || length(subgroup) != p) {
      stop("'subgroup' must give one subgroup id (or NA) per column of 'x' (", p, ")",
           call. = FALSE)
    }
    ## Subgroup ids are read within their group: the same id may name
    ## subgroups of different groups.
    key <- ifelse(is.na(subgroup), NA_character_,
                  paste(gi, as.character(subgroup), sep = "\r"))
    sub <- match(key, unique(key[!is.na(key)]))
  }
  list(levels = levels, index = gi, n = length(levels), sub = sub, group = group,
       subgroup = subgroup)
}

## Column statistics of the design through the compiled code: centre (column
## means, when an intercept absorbs them), the scale the solver applies, and
## the standard deviation used to report it.
## `hole`: NULL, or list(first, len) of a block of rows of a dense design the
## fit leaves out (first counted from 1): the fit sees the other rows, in
## their order.
design_args <- function(x, hole = NULL) {
  if (is_sparse_design(x)) {
    if (!is.null(hole)) stop("korvane: a block of rows is left out of dense designs only")
    list(sparse = 1L, n_obs = nrow(x), n_vars = ncol(x), x_x = x@x, x_i = x@i, x_p = x@p)
  } else if (is.null(hole)) {
    list(sparse = 0L, n_obs = nrow(x), n_vars = ncol(x), x = x)
  } else {
    list(sparse = 0L, n_obs = nrow(x), n_vars = ncol(x), x = x,
         hole_first = as.integer(hole$first - 1L), hole_len = as.integer(hole$len))
  }
}

## The rows of a design that a fit with `hole` sees.
seen_rows <- function(x, hole) {
  if (is.null(hole)) x else x[-(hole$first - 1L + seq_len(hole$len)), , drop = FALSE]
}

## Builds the solver's problem for the user's model. Returns everything the
## path and the warm-start fits need, and what is needed to map results back.
## `yfam`: the response on the family's scale (0/1 for binomial); `fam`: the
## description of check_family(); `weights`: NULL or n weights summing to n;
## `offset`: NULL or n values; `exclude`: NULL or columns that never enter.
## A compressed column's mean counts as negligible (the column is left
## uncentred) up to this share of its standard deviation, where the intercept
## and the column are at most about 0.1 in correlation, and within the noise
## of a column of values of random sign: |mean| sqrt(n) at most
## `negligible_z` standard deviations. Such means do not add up over many
## columns; the means of indicator columns (a factor's levels, whose columns
## sum to the intercept) do, and those columns stay centred.
negligible_centre <- 0.1
negligible_z <- 5

build_model <- function(x, yfam, fam, ug, alpha, penalty.factor, group.weight,
                        subgroup.factor, limits, standardize, intercept, hole = NULL,
                        weights = NULL, offset = NULL, exclude = NULL) {
  n <- nrow(x) - (hole$len %||% 0L)
  p <- ncol(x)
  sparse <- is_sparse_design(x)
  kind <- fam$kind
  logistic <- kind == "binomial"
  ## Least squares: the solver fits y - offset; without weights by the direct
  ## loss, with weights by the Newton loss of the gaussian family.
  ls <- kind == "gaussian"
  ## A family outside the compiled ones: its quadratic models are weighted
  ## least squares (see outer_newton_path).
  loss <- if (ls && is.null(weights)) "least_squares" else
    if (kind == "outside") "gaussian" else kind
  ng <- ug$n
  gi <- ug$index

  ## Penalized columns and their weights.
  w_user <- group.weight
  v <- penalty.factor
  free <- v == 0 | w_user[gi] == 0
  if (all(free)) {
    stop("every column is unpenalized ('penalty.factor' or 'group.weight' is zero ",
         "everywhere): there is no path to fit", call. = FALSE)
  }
  lasso <- alpha == 1

  ## Solver groups: each user group's penalized columns (subgroups first, one
  ## after another, then columns in no subgroup), then one group per free
  ## column. With alpha = 1 every penalized column is a group of its own.
  sub <- if (lasso || is.null(ug$sub)) rep(NA_integer_, p) else ug$sub
  pen_cols <- which(!free)
  subkey <- ifelse(is.na(sub), .Machine$integer.max, sub)
  if (lasso) {
    pen_order <- pen_cols[order(gi[pen_cols], pen_cols)]
    gkey <- pen_order  # one group per column
  } else {
    pen_order <- pen_cols[order(gi[pen_cols], subkey[pen_cols], pen_cols)]
    gkey <- gi[pen_order]
  }
  free_cols <- which(free)
  map <- c(pen_order, free_cols)                       # solver column -> user column
  runs <- rle(gkey)
  n_pen_groups <- length(runs$lengths)
  pen_last <- cumsum(runs$lengths)
  pen_first <- pen_last - runs$lengths + 1L
  n_free <- length(free_cols)
  first <- c(pen_first, length(pen_order) + seq_len(n_free))
  last <- c(pen_last, length(pen_order) + seq_len(n_free))
  sg_user <- c(gi[pen_order[pen_first]], gi[free_cols])  # user group of each solver group
  nsg <- length(first)

  ## Subgroups in solver columns.
  sub_first <- sub_last <- integer(0)
  gsub_first <- rep(1L, nsg)
  gsub_last <- rep(0L, nsg)
  if (!lasso && any(!is.na(sub[pen_order]))) {
    s_ord <- sub[pen_order]
    sr <- rle(ifelse(is.na(s_ord), 0L, s_ord))
    e <- cumsum(sr$lengths)
    b <- e - sr$lengths + 1L
    keep <- sr$values != 0L
    sub_first <- as.integer(b[keep])
    sub_last <- as.integer(e[keep])
    owner <- findInterval(sub_first, pen_first)
    k <- 0L
    for (g in seq_len(n_pen_groups)) {
      mine <- which(owner == g)
      if (length(mine)) {
        gsub_first[g] <- mine[1L]
        gsub_last[g] <- mine[length(mine)]
        k <- mine[length(mine)]
      } else {
        gsub_first[g] <- k + 1L
        gsub_last[g] <- k
      }
    }
    gsub_first[-seq_len(n_pen_groups)] <- k + 1L
    gsub_last[-seq_len(n_pen_groups)] <- k
  }

  ## Weights in the solver's terms.
  if (lasso) {
    W <- c(v[pen_order], rep(0, n_free))
    element_factor <- 0
  } else {
    W <- c((1 - alpha) * w_user[sg_user[seq_len(n_pen_groups)]], rep(0, n_free))
    element_factor <- alpha
  }
  var_weight <- v[map]
  var_weight[free[map]] <- 0
  ## A one-column group without subgroups is the lasso's column: its norm and
  ## its absolute value are one term, of weight (1 - alpha) w_g + alpha v_j,
  ## held by the group weight. Screening and the optimality checks then see
  ## the whole penalty in the group weight; with no other group left the path
  ## runs as the lasso does (no element terms at all).
  if (!lasso) {
    pen_g <- seq_len(n_pen_groups)
    single <- pen_g[first[pen_g] == last[pen_g] & gsub_first[pen_g] > gsub_last[pen_g]]
    if (length(single)) {
      js <- first[single]
      W[single] <- W[single] + alpha * var_weight[js]
      var_weight[js] <- 0
      if (length(single) == n_pen_groups) element_factor <- 0
    }
  }

  ## The solver fits a least-squares response divided by its scale, so that
  ## its tolerance means the same whatever the units of y; the penalty scales
  ## with it (the penalty is homogeneous), so lambda is divided by it too and
  ## coefficients are multiplied back.
  yscale <- 1
  offset_solver <- offset
  if (ls) {
    if (!is.null(offset)) yfam <- yfam - offset
    offset_solver <- NULL
    yscale <- response_scale(yfam, intercept)
    yfam <- yfam / yscale
  }
  y_solver <- if (logistic) 2 * yfam - 1 else yfam

  ## Without unpenalized columns the null model is the intercept alone, known
  ## in closed form: its residual goes into the pass over the design that
  ## takes the column statistics, which then also gives the gradient at the
  ## null model.
  null_fit <- if (!any(free)) plain_null_model(loss, fam, yfam, weights, offset_solver, intercept)

  ## Centring (when an intercept absorbs it; a compressed design is centred
  ## implicitly, its stored values never change) and scaling. Standardized
  ## columns are scaled by their standard deviation about the mean with or
  ## without an intercept (as glmnet does); without one they are not
  ## centred, so the statistics about the mean then serve the scale only.
  about_mean <- intercept || standardize
  ds <- design_args(x, hole)
  stats <- .Call(C_kv_column_stats, c(ds, list(centre = as.integer(about_mean),
                                                  standardize = as.integer(standardize),
                                                  v = null_fit$r, w = weights)))
  if (!is.null(null_fit)) null_fit$xr <- stats$xv
  if (!stats$finite) stop(x_not_finite, call. = FALSE)
  ## An excluded column is treated as one that does not vary: it never
  ## enters, and costs no work.
  if (!is.null(exclude)) stats$scale[exclude] <- 0
  center_solver <- if (intercept) stats$center[map] else rep(0, p)
  ## A compressed column whose mean is negligible against its spread is left
  ## uncentred: the intercept absorbs the mean at the same optimum, the passes
  ## converge as fast (the column and the intercept are nearly orthogonal),
  ## and a design with no other centre takes the plain products without the
  ## bookkeeping of implicit centring.
  uncentred <- logical(p)
  if (sparse && intercept) {
    sd_solver <- stats$sd[map]
    uncentred <- center_solver != 0 & abs(center_solver) <= negligible_centre * sd_solver &
      abs(center_solver) * sqrt(n) <= negligible_z * sd_solver
    center_solver[uncentred] <- 0
  }
  scale <- stats$scale[map]
  ## A one-column group's curvature is its column's mean square about the
  ## solver's centre, which the statistics already hold: the spread about
  ## that centre, or (columns not centred, with statistics about the mean)
  ## the spread plus the squared mean. With weights the statistics are
  ## about the weighted mean, which is the solver's centre only with an
  ## intercept (or without standardization, when nothing is centred); other
  ## columns take the compiled curvatures.
  from_stats <- first == last & (is.null(weights) || intercept || !standardize) &
    (is.null(weights) | !uncentred[first])
  curv <- numeric(length(first))
  ## Scaled before squaring: a standardized column stays near 1 whatever
  ## its units.
  js <- map[first[from_stats]]
  sc <- scale[first[from_stats]]
  if (is.null(weights)) {
    curv[from_stats] <- (stats$sd[js] * sc)^2
    if (!intercept && standardize) {
      curv[from_stats] <- curv[from_stats] + (stats$center[js] * sc)^2
    }
    ## columns left uncentred: their mean square, the spread plus the mean's square
    off <- uncentred[first[from_stats]]
    curv[from_stats][off] <- curv[from_stats][off] + (stats$center[js[off]] * sc[off])^2
  } else {
    ## the design's own curvature (the weights enter the loss, not the
    ## design): its plain mean square about the weighted centre
    curv[from_stats] <- stats$msq[js] * sc^2
  }
  if (!all(from_stats)) {
    rest <- which(!from_stats)
    curv[rest] <- .Call(C_kv_curvatures, c(ds, list(group_first = as.integer(first[rest]),
                                                    group_last = as.integer(last[rest]),
                                                    map = as.integer(map),
                                                    center = center_solver, scale = scale)))
  }
  if (logistic) curv <- curv / 4
  if (!all(is.finite(curv))) {
    stop("the curvature of the loss is not finite: the values of 'x' are too large ",
         "to be squared and summed in double precision; rescale 'x' or use ",
         "standardize = TRUE", call. = FALSE)
  }
  varies <- if (length(first) == p) scale > 0 else {
    gid <- rep.int(seq_along(first), last - first + 1L)
    rowsum(as.numeric(scale > 0), gid, reorder = TRUE)[, 1L] > 0
  }
  if (any(varies & !(curv >= .Machine$double.xmin))) {
    stop("the curvature of the loss underflows: the values of 'x' are too small to be ",
         "squared in double precision; rescale 'x' or use standardize = TRUE", call. = FALSE)
  }
  top <- max(curv)
  curv[!(curv > 0)] <- if (top > 0) top else 1

  ## Boxes: per group, and per solver column on the solver's scale.
  lower_g <- limits$lower[sg_user] / yscale
  upper_g <- limits$upper[sg_user] / yscale
  lower_v <- limits$lower[gi[map]] / yscale
  upper_v <- limits$upper[gi[map]] / yscale
  pos <- scale > 0
  lower_v[pos] <- lower_v[pos] / scale[pos]
  upper_v[pos] <- upper_v[pos] / scale[pos]

  structure(list(
    n = n, p = p, sparse = sparse, logistic = logistic, yscale = yscale,
    family = if (fam$native) fam$name else fam$object, fam = fam, ls = ls,
    loss = loss_codes[[loss]], link = fam$link, variance = fam$variance,
    weights = weights, offset = offset_solver, user_offset = offset, yfam = yfam,
    y01 = if (logistic) yfam,
    intercept = intercept, standardize = standardize, alpha = alpha,
    map = as.integer(map), center = center_solver, scale = scale, sd = stats$sd,
    group_first = as.integer(first), group_last = as.integer(last),
    sub_first = sub_first, sub_last = sub_last,
    gsub_first = as.integer(gsub_first), gsub_last = as.integer(gsub_last),
    group_weight = as.double(W), var_weight = as.double(var_weight),
    subgroup_factor = as.double(subgroup.factor), element_factor = as.double(element_factor),
    curvature = as.double(curv), lower = lower_g, upper = upper_g,
    var_lower = as.double(lower_v), var_upper = as.double(upper_v),
    n_free_groups = n_free, n_solver_groups = nsg, user_group_of = sg_user,
    lasso = lasso, free = free, y = y_solver,
    user_group = as.integer(gi), n_user_groups = as.integer(ng),
    hole = hole, null_fit = null_fit),
    class = "korvane_model")
}

## max(abs(v)) without its full-size temporary.
max_abs <- function(v) max(max(v), -min(v))

## Standard deviation of the response (root mean square without an
## intercept), formed without overflow; 1 when it is zero.
response_scale <- function(y, intercept) {
  m <- max_abs(y)
  if (!(m > 0)) return(1)
  z <- y / m
  s <- if (intercept) sqrt(mean((z - mean(z))^2)) else sqrt(mean(z^2))
  if (s > 64 * .Machine$double.eps) s * m else 1
}

## The null model of a model without unpenalized columns: the intercept (the
## mean response, or the family's link of the weighted mean response, the
## offset taken into account), or nothing. Its pseudo-residual on the
## solver's scale (y - mean for least squares, w (y - mu) mu' / V(mu) for a
## family: labels minus probability for binomial).
plain_null_model <- function(loss, fam, y, w, offset, intercept) {
  if (loss == "least_squares") {
    a0 <- if (intercept) mean(y) else 0
    return(list(r = y - a0, a0 = a0))
  }
  nf <- family_null_eta(fam, y, w, offset, intercept)
  if (!is.finite(nf$a0)) family_cannot_start(fam)
  at <- family_at(fam, y, w, nf$eta)
  check_family_start(fam, nf$eta, at)
  list(r = at$u, a0 = nf$a0)
}

## The null model: intercept and unpenalized columns only. Returns its linear
## predictor, the negative loss gradient at it (the residual, or the
## pseudo-residuals) and the null deviance of the intercept-only model.
## Without unpenalized columns it is the closed form build_model took
## (null_fit).
null_model <- function(x, m) {
  n <- m$n
  nulldev <- null_deviance(m)
  scaled <- function(grad_source, a0, beta, xr = NULL) {
    ## grad_source is on the solver's scale; coefficients and deviance on the
    ## user's.
    list(grad_source = grad_source, xr = xr, nulldev = nulldev * m$yscale^2,
         nulldev_solver = nulldev, a0 = a0 * m$yscale, beta = beta * m$yscale)
  }
  if (!is.null(m$null_fit)) {
    nf <- m$null_fit
    return(scaled(nf$r, nf$a0, numeric(m$p), nf$xr))
  }
  cols <- which(m$free)
  ## Only columns that vary (scale > 0) can be fitted; the others stay at 0.
  cols <- cols[m$scale[match(cols, m$map)] > 0]
  z <- NULL
  if (length(cols)) {
    z <- as.matrix(seen_rows(x[, cols, drop = FALSE], m$hole))
  }
  if (m$intercept) z <- cbind(rep(1, n), z)
  coefs <- numeric(ncol(z) %||% 0L)
  if (m$loss == loss_codes[["least_squares"]]) {
    if (!is.null(z)) coefs <- qr.coef(qr(z), m$y)
    r <- if (is.null(z)) m$y else m$y - drop(z %*% ifelse(is.na(coefs), 0, coefs))
  } else {
    off <- m$offset %||% numeric(n)
    eta <- if (is.null(z)) off else {
      fit <- tryCatch(suppressWarnings(stats::glm.fit(
        z, m$yfam, weights = m$weights %||% rep(1, n), offset = m$offset,
        family = m$fam$object, intercept = FALSE)), error = function(e) family_cannot_start(m$fam))
      coefs <- fit$coefficients
      fit$linear.predictors
    }
    at <- family_at(m$fam, m$yfam, m$weights, eta)
    check_family_start(m$fam, eta, at)
    r <- at$u
  }
  coefs[!is.finite(coefs)] <- 0
  beta <- numeric(m$p)
  beta[cols] <- if (m$intercept) coefs[-1L] else coefs
  scaled(r, if (m$intercept) coefs[1L] else 0, beta)
}

## Deviance of the intercept-only model (no intercept: of the zero model), on
## the solver's scale.
null_deviance <- function(m) {
  if (m$loss == loss_codes[["least_squares"]]) {
    y <- m$y
    if (m$intercept) sum((y - mean(y))^2) else sum(y^2)
  } else {
    nf <- family_null_eta(m$fam, m$yfam, m$weights, m$offset, m$intercept)
    sum(family_at(m$fam, m$yfam, m$weights, nf$eta)$dev)
  }
}

## The negative gradient of the loss at the null model, in the solver's
## columns and scale: X_s' r / n for the centred and scaled columns, r the
## residual (or labels minus probabilities). X'r comes from the pass that took
## the column statistics, or from a pass of its own.
null_gradient <- function(x, m, nm) {
  r <- nm$grad_source
  xr <- nm$xr %||% .Call(C_kv_column_stats, c(design_args(x, m$hole),
                                               list(centre = 0L, standardize = 0L, v = r)))$xv
  (xr[m$map] - m$center * sum(r)) * m$scale / m$n
}

## Largest penalty value at which some penalized group moves off zero, from
## the gradient at the null model: for each group the smallest lambda at
## which zero satisfies the group's optimality condition, found by bisection
## on the monotone test ||T_lambda(g)|| <= lambda * W_g, where T_lambda
## soft-thresholds by lambda * e * v_j and then shrinks each subgroup by
## lambda * rho * W_g.
lambda_max <- function(x, m, nm, g = null_gradient(x, m, nm)) {
  r <- nm$grad_source
  ## A residual at the rounding level of the response (a constant response,
  ## or one the free columns fit exactly) leaves nothing to explain.
  if (m$ls && max_abs(r) <= 64 * .Machine$double.eps * max_abs(m$y)) return(0)
  if (!all(is.finite(g))) {
    stop("the gradient at the null model is not finite: the values of 'x' or 'y' are ",
         "too large for double precision; rescale them", call. = FALSE)
  }
  pen <- seq_len(m$n_solver_groups - m$n_free_groups)
  if (!length(pen)) return(0)
  W <- m$group_weight[pen]
  e <- m$element_factor
  rho <- m$subgroup_factor
  v <- m$var_weight
  gid <- rep.int(seq_along(m$group_first), m$group_last - m$group_first + 1L)
  cols <- seq_len(m$group_last[length(pen)])
  gid <- gid[cols]
  gc <- g[cols]
  vc <- v[cols]
  sid <- rep(NA_integer_, length(cols))
  for (k in seq_along(m$sub_first)) sid[m$sub_first[k]:m$sub_last[k]] <- k
  ## The test over the groups of the columns `sel` (their gradients
  ## soft-thresholded and shrunk at their own lam), in increasing group order.
  excess <- function(lam, sel) {
    gs <- gid[sel]
    g_s <- gc[sel]
    s <- sign(g_s) * pmax(abs(g_s) - lam[gs] * e * vc[sel], 0)
    sid_s <- sid[sel]
    ins <- !is.na(sid_s)
    if (any(ins) && rho > 0) {
      sn <- sqrt(rowsum(s[ins]^2, sid_s[ins], reorder = TRUE)[, 1L])
      sg <- as.integer(names(sn))
      owner <- gid[m$sub_first[sg]]
      allow <- lam[owner] * rho * W[owner]
      f <- ifelse(sn > allow & sn > 0, 1 - allow / sn, 0)
      fs <- numeric(length(m$sub_first))
      fs[sg] <- f
      s[ins] <- s[ins] * fs[sid_s[ins]]
    }
    nrm <- sqrt(rowsum(s^2, gs, reorder = TRUE)[, 1L])
    groups <- as.integer(names(nrm))
    nrm - lam[groups] * W[groups]
  }
  ## Upper end: every term of the group at least as large as the gradient.
  one_per_group <- length(gid) == length(pen)
  gn <- if (one_per_group) abs(gc) else sqrt(rowsum(gc^2, gid, reorder = TRUE)[, 1L])
  hi <- gn / W
  ## Without absolute-value terms and subgroup norms the test is
  ## ||g|| <= lambda * W_g itself: the upper end is the answer.
  if (!(e > 0) && (all(is.na(sid)) || !(rho > 0))) {
    return(max(hi[gn > 0], 0) * (1 + 1e-12) * m$yscale)
  }
  hi <- hi * (1 + 1e-12) + .Machine$double.xmin
  lo <- numeric(length(hi))
  act <- which(gn > 0)
  if (!length(act)) return(0)
  for (it in 1:80) {
    if (it %% 8 == 1) {
      ## A group whose upper end lies below another's lower end cannot give
      ## the largest value: it takes no further steps.
      act <- act[hi[act] >= max(lo[act])]
      sel <- gid %in% act
    }
    mid <- (lo + hi) / 2
    ok <- excess(mid, sel) <= 0
    up <- act[ok]
    down <- act[!ok]
    hi[up] <- mid[up]
    lo[down] <- mid[down]
  }
  ## A margin of a few units in the last place keeps the null model optimal
  ## at lambda_max whatever the rounding of the solver's own gradient.
  max(hi[act]) * (1 + 1e-12) * m$yscale
}

## Solver start vector (intercept, then solver columns) from user coefficients.
solver_start <- function(m, a0, beta) {
  a0 <- a0 / m$yscale
  b <- beta[m$map] / m$yscale
  gamma <- ifelse(m$scale > 0, b / m$scale, 0)
  c(a0 + sum(m$center * b), gamma)
}
