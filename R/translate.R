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
  if (is_big_design(x)) {
    if (!is.null(hole)) stop("korvane: a block of rows is left out of in-memory designs only")
    big_args(x)
  } else if (is_sparse_design(x)) {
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
## `fold_single`: whether a one-column group's norm and absolute value merge
## into one term (not for a family whose columns stand for K coefficients
## with an absolute value each; see stack_model).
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
                        weights = NULL, offset = NULL, exclude = NULL, surv = NULL,
                        fold_single = TRUE) {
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
  ## (Designs of many columns pay for every temporary of their length: the
  ## lasso's common case, columns already in group order, takes none.)
  sub <- if (lasso || is.null(ug$sub)) rep(NA_integer_, p) else ug$sub
  pen_cols <- which(!free)
  if (lasso) {
    pen_order <- if (is.unsorted(gi[pen_cols])) pen_cols[order(gi[pen_cols], pen_cols)] else
      pen_cols
    ## one group per column
    pen_first <- pen_last <- seq_along(pen_order)
  } else {
    subkey <- ifelse(is.na(sub), .Machine$integer.max, sub)
    pen_order <- pen_cols[order(gi[pen_cols], subkey[pen_cols], pen_cols)]
    runs <- rle(gi[pen_order])
    pen_last <- cumsum(runs$lengths)
    pen_first <- pen_last - runs$lengths + 1L
  }
  n_pen_groups <- length(pen_first)
  free_cols <- which(free)
  map <- c(pen_order, free_cols)                       # solver column -> user column
  ## v[map] for a vector over the user's columns (v itself when the solver
  ## keeps the user's order)
  in_order <- !is.unsorted(map)
  solver_order <- function(v) if (in_order) v else v[map]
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
  var_weight <- solver_order(v)
  if (n_free) var_weight[solver_order(free)] <- 0
  ## A one-column group without subgroups is the lasso's column: its norm and
  ## its absolute value are one term, of weight (1 - alpha) w_g + alpha v_j,
  ## held by the group weight. Screening and the optimality checks then see
  ## the whole penalty in the group weight; with no other group left the path
  ## runs as the lasso does (no element terms at all).
  if (!lasso && fold_single) {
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
  cox <- kind == "cox"
  multi <- kind %in% multi_family_names
  null_fit <- if (!any(free) && !cox && !multi) {
    plain_null_model(loss, fam, yfam, weights, offset_solver, intercept)
  }

  ## Centring (when an intercept absorbs it; a compressed design is centred
  ## implicitly, its stored values never change) and scaling. Standardized
  ## columns are scaled by their standard deviation about the mean with or
  ## without an intercept (as glmnet does); without one they are not
  ## centred, so the statistics about the mean then serve the scale only.
  ## A Cox model's columns are centred too: its partial likelihood does not
  ## change when every linear predictor moves by one constant.
  centred <- intercept || cox
  about_mean <- centred || standardize
  ds <- design_args(x, hole)
  ## The least-squares residual y - a0 is read as y shifted, never formed.
  stats <- .Call(C_kv_column_stats, c(ds, list(centre = as.integer(about_mean),
                                                  standardize = as.integer(standardize),
                                                  v = null_fit$r %||% null_fit$y,
                                                  w = weights),
                                      if (!is.null(null_fit$shift)) {
                                        list(v_shift = as.double(null_fit$shift))
                                      }))
  if (!is.null(null_fit)) {
    ## What the path's start needs of the null model's residual: X'r, its
    ## sum and largest size, all from the same pass. The n values go.
    null_fit$xr <- stats$xv
    null_fit$r_sum <- stats$v_sum
    null_fit$r_max <- stats$v_max
    null_fit$r <- null_fit$y <- NULL
  }
  if (!stats$finite) stop(x_not_finite, call. = FALSE)
  ## An excluded column is treated as one that does not vary: it never
  ## enters, and costs no work.
  if (!is.null(exclude)) stats$scale[exclude] <- 0
  center_solver <- if (centred) solver_order(stats$center) else rep(0, p)
  ## A compressed column whose mean is negligible against its spread is left
  ## uncentred: the intercept absorbs the mean at the same optimum, the passes
  ## converge as fast (the column and the intercept are nearly orthogonal),
  ## and a design with no other centre takes the plain products without the
  ## bookkeeping of implicit centring.
  uncentred <- logical(p)
  if (sparse && intercept && !(kind %in% multi_family_names)) {
    cand <- which(center_solver != 0)
    cc <- abs(center_solver[cand])
    sd_c <- stats$sd[map[cand]]
    off <- cand[cc <= negligible_centre * sd_c & cc * sqrt(n) <= negligible_z * sd_c]
    uncentred[off] <- TRUE
    center_solver[off] <- 0
  }
  scale <- solver_order(stats$scale)
  ## A one-column group's curvature is its column's mean square about the
  ## solver's centre, which the statistics already hold: the spread about
  ## that centre, or (columns not centred, with statistics about the mean)
  ## the spread plus the squared mean. With weights the statistics are
  ## about the weighted mean, which is the solver's centre only with an
  ## intercept (or without standardization, when nothing is centred); other
  ## columns take the compiled curvatures.
  ## Scaled before squaring: a standardized column stays near 1 whatever
  ## its units.
  plain_lasso <- is.null(weights) && centred && length(first) == p && in_order &&
    !any(uncentred)
  from_stats <- if (plain_lasso) TRUE else first == last &
    (is.null(weights) || centred || !standardize) & (is.null(weights) | !uncentred[first])
  curv <- numeric(length(first))
  if (!plain_lasso) {
    js <- map[first[from_stats]]
    sc <- scale[first[from_stats]]
  }
  if (plain_lasso) {
    curv <- (stats$sd * scale)^2  # every column its own group, as the user ordered them
  } else if (is.null(weights)) {
    curv[from_stats] <- (stats$sd[js] * sc)^2
    if (!centred && standardize) {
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
  if (!plain_lasso && !all(from_stats)) {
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
  if (all(limits$lower == -Inf) && all(limits$upper == Inf)) {
    lower_v <- rep(-Inf, p)
    upper_v <- rep(Inf, p)
  } else {
    lower_v <- limits$lower[gi[map]] / yscale
    upper_v <- limits$upper[gi[map]] / yscale
    pos <- scale > 0
    lower_v[pos] <- lower_v[pos] / scale[pos]
    upper_v[pos] <- upper_v[pos] / scale[pos]
  }

  structure(list(
    n = n, p = p, sparse = sparse, logistic = logistic, yscale = yscale,
    family = if (fam$native) fam$name else fam$object, fam = fam, ls = ls,
    loss = if (multi) NA_integer_ else loss_codes[[loss]], link = fam$link, variance = fam$variance,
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
    hole = hole, null_fit = null_fit, surv = surv),
    class = "korvane_model")
}

## max(abs(v)) without its full-size temporary.
max_abs <- function(v) max(max(v), -min(v))

## The sum of squares of v about its mean (`centred`) or about 0, without a
## temporary of its size where the squares cannot overflow or underflow
## (var() and crossprod() sum in compiled code); otherwise of v / m, m the
## largest absolute value, and multiplied back (Inf when the sum overflows).
sum_squares <- function(v, centred, m = max_abs(v)) {
  n <- length(v)
  if (!(m > 0)) return(0)
  if (m > 1e-140 && m < 1e140) {
    if (!centred) return(sum(crossprod(v)))
    return(if (n < 2L) 0 else stats::var(v) * (n - 1))
  }
  z <- v / m
  (if (centred) sum((z - mean(z))^2) else sum(z^2)) * m * m
}

## Standard deviation of the response (root mean square without an
## intercept), formed without overflow; 1 when it is zero.
response_scale <- function(y, intercept) {
  m <- max_abs(y)
  if (!(m > 0)) return(1)
  s <- if (m > 1e-140 && m < 1e140) {
    sqrt(sum_squares(y, intercept, m) / length(y)) / m
  } else {
    z <- y / m
    if (intercept) sqrt(mean((z - mean(z))^2)) else sqrt(mean(z^2))
  }
  if (s > 64 * .Machine$double.eps) s * m else 1
}

## The null model of a model without unpenalized columns: the intercept (the
## mean response, or the family's link of the weighted mean response, the
## offset taken into account), or nothing. Its pseudo-residual on the
## solver's scale: for least squares y - a0, given as y and the shift a0; for
## a family w (y - mu) mu' / V(mu) (labels minus probability for binomial).
plain_null_model <- function(loss, fam, y, w, offset, intercept) {
  if (loss == "least_squares") {
    a0 <- if (intercept) mean(y) else 0
    return(list(y = y, shift = a0, a0 = a0))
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
  if (m$fam$kind == "cox") return(cox_null_model(x, m))
  n <- m$n
  nulldev <- null_deviance(m)
  scaled <- function(grad_source, a0, beta, xr = NULL, grad_sum = sum(grad_source),
                     grad_max = max_abs(grad_source)) {
    ## grad_source is on the solver's scale; coefficients and deviance on the
    ## user's. Without unpenalized columns only X'r, the sum and the largest
    ## size of r are kept (grad_source NULL).
    list(grad_source = grad_source, xr = xr, grad_sum = grad_sum, grad_max = grad_max,
         nulldev = nulldev * m$yscale^2 * (m$dev_unit %||% 1), nulldev_solver = nulldev,
         a0 = a0 * m$yscale,
         beta = beta * m$yscale)
  }
  if (!is.null(m$null_fit)) {
    nf <- m$null_fit
    return(scaled(NULL, nf$a0, numeric(m$p), nf$xr, nf$r_sum, nf$r_max))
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
  if (m$fam$kind == "cox") return(2 * cox_eval(m$surv, m$weights, m$offset %||% numeric(m$n),
                                               FALSE)$loss)
  if (m$loss == loss_codes[["least_squares"]]) {
    sum_squares(m$y, m$intercept)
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
  xr <- nm$xr %||% .Call(C_kv_column_stats, c(design_args(x, m$hole),
                                               list(centre = 0L, standardize = 0L,
                                                    v = nm$grad_source)))$xv
  (xr[m$map] - m$center * nm$grad_sum) * m$scale / m$n
}

## Largest penalty value at which some penalized group moves off zero, from
## the gradient at the null model: for each group the smallest lambda at
## which zero satisfies the group's optimality condition, found by bisection
## on the monotone test ||T_lambda(g)|| <= lambda * W_g, where T_lambda
## soft-thresholds by lambda * e * v_j and then shrinks each subgroup by
## lambda * rho * W_g.
lambda_max <- function(x, m, nm, g = null_gradient(x, m, nm)) {
  ## A residual at the rounding level of the response (a constant response,
  ## or one the free columns fit exactly) leaves nothing to explain.
  if (m$ls && nm$grad_max <= 64 * .Machine$double.eps * max_abs(m$y)) return(0)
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
  bs <- m$element_block %||% 1L
  ## element runs of bs > 1 columns (see stack_model): one run id per column
  run <- if (bs > 1L) (cols - 1L) %/% bs + 1L
  excess <- function(lam, sel) {
    gs <- gid[sel]
    g_s <- gc[sel]
    s <- if (bs > 1L) {
      rn <- sqrt(rowsum(g_s^2, run[sel], reorder = TRUE)[, 1L])[as.character(run[sel])]
      g_s * pmax(1 - lam[gs] * e * vc[sel] / rn, 0)
    } else {
      sign(g_s) * pmax(abs(g_s) - lam[gs] * e * vc[sel], 0)
    }
    s[is.na(s)] <- 0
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
  ## A group without subgroup norms has its value in closed form (see
  ## plain_group_roots), kept where the test confirms it on either side;
  ## the other groups are bisected.
  with_sub <- if (rho > 0) unique(gid[!is.na(sid)]) else integer(0)
  ## (element runs of several columns are bisected)
  plain <- if (bs > 1L) integer(0) else act[W[act] > 0 & !(act %in% with_sub)]
  if (length(plain)) {
    root <- plain_group_roots(gc, e * vc, gid, W, plain)
    sel <- gid %in% plain
    at <- hi
    ## (a root out of range, a weight too small to divide by, is bisected)
    at[plain] <- root * (1 + 1e-10)
    above <- is.finite(root) & (excess(at, sel) <= 0) %in% TRUE
    at[plain] <- root * (1 - 1e-10)
    below <- (excess(at, sel) > 0) %in% TRUE
    good <- plain[above & below]
    hi[good] <- lo[good] <- root[above & below]
  }
  bis <- setdiff(act, if (length(plain)) good)
  for (it in seq_len(if (length(bis)) 80L else 0L)) {
    if (it %% 8 == 1) {
      ## A group whose upper end lies below another's lower end cannot give
      ## the largest value: it takes no further steps.
      bis <- bis[hi[bis] >= max(lo[act])]
      sel <- gid %in% bis
    }
    mid <- (lo + hi) / 2
    ok <- excess(mid, sel) <= 0
    up <- bis[ok]
    down <- bis[!ok]
    hi[up] <- mid[up]
    lo[down] <- mid[down]
  }
  ## A margin of a few units in the last place keeps the null model optimal
  ## at lambda_max whatever the rounding of the solver's own gradient.
  max(hi[act]) * (1 + 1e-12) * m$yscale
}

## For the groups `groups` (increasing ids) without subgroup norms, the
## penalty value at which zero starts to satisfy the group's optimality
## condition: the root of
##   h(lam) = sum_j (a_j - lam c_j)_+^2 - (lam W_g)^2,   a = |gradient|, c = e v,
## which decreases in lam and is quadratic between the breakpoints a_j / c_j.
## With the columns in decreasing order of breakpoint, the root lies below
## the first breakpoint where h >= 0, on the piece whose terms are the
## columns before it; there h = A - 2 lam B + lam^2 (C - W^2) and the root
## is A / (B + sqrt(B^2 - A (C - W^2))), a form without cancellation.
plain_group_roots <- function(a, c, gid, W, groups) {
  sel <- gid %in% groups
  g <- gid[sel]
  a <- abs(a[sel])
  c <- c[sel]
  t <- ifelse(c > 0, a / c, Inf)
  o <- order(g, -t, method = "radix")
  g <- g[o]
  a <- a[o]
  c <- c[o]
  t <- t[o]
  k <- length(g)
  start <- !duplicated(g)
  first <- which(start)
  pos <- cumsum(start)  # each column's group, counted 1, 2, ... in order
  ## sums over the columns before each one in its group, and over each group
  before <- function(v) {
    cs <- c(0, cumsum(v))
    cs[seq_len(k)] - cs[first][pos]
  }
  a2 <- a * a
  ac <- a * c
  c2 <- c * c
  A <- before(a2)
  B <- before(ac)
  C <- before(c2)
  h <- ifelse(is.finite(t), A - 2 * t * B + t * t * (C - W[g]^2), -Inf)
  hit <- which(h >= 0)
  hit <- hit[!duplicated(g[hit])]
  ## The piece's sums again, each group's own: the running sums above carry
  ## the rounding of the groups before it.
  cnt <- diff(c(first, k + 1L))
  cnt[pos[hit]] <- hit - first[pos[hit]]
  piece <- seq_len(k) - first[pos] < cnt[pos]
  sums <- rowsum(cbind(a2, ac, c2) * piece, g, reorder = TRUE)
  At <- sums[, 1L]
  Bt <- sums[, 2L]
  Ct <- sums[, 3L]
  w2 <- W[g[first]]^2
  unname(At / (Bt + sqrt(pmax(Bt * Bt - At * (Ct - w2), 0))))
}

## Solver start vector (intercept, then solver columns) from user coefficients.
solver_start <- function(m, a0, beta) {
  a0 <- a0 / m$yscale
  if (!any(beta != 0)) return(c(a0, numeric(length(m$map))))  # (no temporaries of p)
  b <- beta[m$map] / m$yscale
  gamma <- b / m$scale
  gamma[!(m$scale > 0)] <- 0
  c(a0 + sum(m$center * b), gamma)
}

## The model of a family with K linear predictors per observation, on the
## stacked design (src/stacked_design.h): solver column j of the base model
## `m` becomes the K columns (j - 1) K + 1 .. j K, one per class (or
## response), followed, with an intercept, by K unpenalized intercept
## columns. Groups and subgroups extend over the classes: base columns
## f .. l become columns (f - 1) K + 1 .. l K, so every group and subgroup
## norm runs over all coefficients of its variables in all classes. A lasso
## column (alpha = 1) becomes K one-column groups (ungrouped: an absolute
## value per coefficient) or one group of K (grouped: the norm of the
## variable's row). An unpenalized column becomes K one-column groups of
## weight 0. With alpha < 1, grouped, the element level acts on each
## variable's row of K as one block (its Euclidean norm).
##
## The solver's loss is a mean over n K values, the user's over n: the
## solver's penalty values are the user's over K (engine_path divides), its
## curvatures the base design's over K (and over 4 for the multinomial
## loss, whose working weights are at most 1/4).
stack_model <- function(m, K, grouped, intercept, multinomial) {
  npen <- m$n_solver_groups - m$n_free_groups
  f <- m$group_first
  l <- m$group_last
  pen <- seq_len(npen)
  free <- npen + seq_len(m$n_free_groups)
  each_class <- function(cols) as.integer(rep((cols - 1L) * K, each = K) + seq_len(K))
  split <- m$lasso && !grouped
  if (split) {
    gf <- gl <- each_class(f[pen])
    W <- rep(m$group_weight[pen], each = K)
    curv <- rep(m$curvature[pen], each = K)
    lower <- rep(m$lower[pen], each = K)
    upper <- rep(m$upper[pen], each = K)
  } else {
    gf <- as.integer((f[pen] - 1L) * K + 1L)
    gl <- as.integer(l[pen] * K)
    W <- m$group_weight[pen]
    curv <- m$curvature[pen]
    lower <- m$lower[pen]
    upper <- m$upper[pen]
  }
  ic <- if (intercept) m$p * K + seq_len(K) else integer(0)
  ## Unpenalized columns and the intercepts: one-column groups, or (grouped)
  ## one group per variable's row, so that every group holds whole rows.
  if (grouped) {
    ff <- as.integer((f[free] - 1L) * K + 1L)
    fl <- as.integer(f[free] * K)
    fcurv <- m$curvature[free]
    ic_first <- ic[1L]
    ic_last <- ic[length(ic)]
  } else {
    ff <- fl <- each_class(f[free])
    fcurv <- rep(m$curvature[free], each = K)
    ic_first <- ic_last <- ic
  }
  free_box <- if (grouped) free else rep(free, each = K)
  ic_first <- ic_first[!is.na(ic_first)]
  ic_last <- ic_last[!is.na(ic_last)]
  first <- c(gf, ff, ic_first)
  last <- c(gl, fl, ic_last)
  ng <- length(first)
  nfree <- ng - length(gf)
  ## an intercept column's mean square over the n K values is 1 / K
  curv <- c(curv, fcurv, rep(1, length(ic_first))) / K
  if (multinomial) curv <- curv / 4

  gsub_first <- rep(1L, ng)
  gsub_last <- rep(0L, ng)
  sub_first <- sub_last <- integer(0)
  if (length(m$sub_first) && !split) {
    sub_first <- as.integer((m$sub_first - 1L) * K + 1L)
    sub_last <- as.integer(m$sub_last * K)
    gsub_first[pen] <- m$gsub_first[pen]
    gsub_last[pen] <- m$gsub_last[pen]
    k <- length(sub_first)
    gsub_first[-pen] <- k + 1L
    gsub_last[-pen] <- k
  }
  no_box <- rep(Inf, length(ic_first))
  m$group_first <- as.integer(first)
  m$group_last <- as.integer(last)
  m$sub_first <- sub_first
  m$sub_last <- sub_last
  m$gsub_first <- as.integer(gsub_first)
  m$gsub_last <- as.integer(gsub_last)
  m$group_weight <- as.double(c(W, rep(0, nfree)))
  m$var_weight <- as.double(c(rep(m$var_weight, each = K), numeric(length(ic))))
  m$curvature <- as.double(curv)
  m$lower <- as.double(c(lower, m$lower[free_box], -no_box))
  m$upper <- as.double(c(upper, m$upper[free_box], no_box))
  m$var_lower <- as.double(c(rep(m$var_lower, each = K), rep(-Inf, length(ic))))
  m$var_upper <- as.double(c(rep(m$var_upper, each = K), rep(Inf, length(ic))))
  m$element_block <- if (grouped && !m$lasso && m$element_factor > 0) as.integer(K) else 1L
  m$n_solver_groups <- ng
  m$n_free_groups <- nfree
  m$n_solver_vars <- m$p * K + length(ic)
  m$classes <- as.integer(K)
  m$stacked_intercepts <- intercept
  m$intercept <- FALSE  # the intercepts are columns
  m["user_group"] <- list(NULL)  # kept as NULL: `$` would match user_group_of
  m["null_fit"] <- list(NULL)
  m$lasso_split <- split
  m
}
