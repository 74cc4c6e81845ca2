# The performance workloads, each timed in this one process against glmnet
# (where glmnet fits the problem) and, when a baseline build is given, against
# that build: same data, same lambda values, standardize = FALSE, the fastest
# of KORVANE_REPS alternating runs (default 3).
#
#   W1  lasso, dense 1000 x 10000
#   W2  group lasso, dense 1000 x 5000, 1000 groups of 5
#   W3  sparse-group lasso (alpha = 0.5), 500 x 2000, 200 groups of 10, 20 values
#   W4  logistic lasso, dense 1000 x 10000
#   W5  lasso, sparse 10000 x 20000, 0.5 % filled
#   W6  logistic group lasso, dense 1000 x 5000, groups of 5
#   W4b logistic lasso with noisy labels, down to 0.05 lambda_max
#
# Unless noted, 100 values from lambda_max down to 0.1 lambda_max. Printed per
# workload: the times and their ratios, the largest relative objective
# difference korvane - peer along the path (negative: korvane lower), the
# design sweeps per lambda value (column products of the compiled path over
# the number of columns), the share of korvane()'s time spent outside the
# compiled path and the share spent in R code (outside the path and outside
# the compiled pass that takes the column statistics and curvatures), and the
# peak memory above the baseline during korvane().
#
#   Rscript bench/workloads.R [W1 W4 ...]
#   KORVANE_BASE_LIB=/tmp/kvbase Rscript bench/workloads.R   # with a baseline
#
# The baseline runs on W2, W3 and W6, whose goals are speed-ups over it (on
# every workload with KORVANE_BASE_ALL=1).
#
# The baseline is a build of an earlier commit installed under the name
# korvanebase: bash bench/install_baseline.sh COMMIT /tmp/kvbase

suppressPackageStartupMessages({
  library(korvane)
  library(glmnet)
  library(Matrix)
})

# the shared timing helpers, from this script's folder
source(sub("[^/]*$", "timing.R", c(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                            value = TRUE)), "bench/")[1]))
reps <- bench_reps()
base_lib <- Sys.getenv("KORVANE_BASE_LIB", "")
have_base <- nzchar(base_lib) &&
  suppressMessages(suppressWarnings(
    requireNamespace("korvanebase", lib.loc = base_lib, quietly = TRUE)))
only <- commandArgs(trailingOnly = TRUE)

## ---- data --------------------------------------------------------------

dense_data <- function(n, p, nonzero, seed, family, signal = 1) {
  set.seed(seed)
  x <- matrix(rnorm(n * p), n, p)
  b <- numeric(p)
  b[sample.int(p, nonzero)] <- rnorm(nonzero, sd = signal)
  eta <- drop(x %*% b)
  y <- if (family == "binomial") ifelse(runif(n) < plogis(eta), 1, -1) else eta + rnorm(n)
  list(x = x, y = y)
}

workloads <- list(
  W1 = list(data = function() dense_data(1000, 10000, 20, 1, "gaussian"),
            family = "gaussian", alpha = 1, group = NULL, nlambda = 100, ratio = 0.1,
            glmnet = TRUE),
  W2 = list(data = function() dense_data(1000, 5000, 50, 2, "gaussian"),
            family = "gaussian", alpha = 0, group = rep(1:1000, each = 5), nlambda = 100,
            ratio = 0.1, glmnet = FALSE),
  W3 = list(data = function() dense_data(500, 2000, 40, 3, "gaussian"),
            family = "gaussian", alpha = 0.5, group = rep(1:200, each = 10), nlambda = 20,
            ratio = 0.1, glmnet = FALSE),
  W4 = list(data = function() dense_data(1000, 10000, 20, 4, "binomial", signal = 0.7),
            family = "binomial", alpha = 1, group = NULL, nlambda = 100, ratio = 0.1,
            glmnet = TRUE),
  W5 = list(data = function() {
              set.seed(5)
              x <- Matrix::rsparsematrix(10000, 20000, density = 0.005,
                                         rand.x = function(k) rnorm(k))
              b <- numeric(20000)
              b[sample.int(20000, 20)] <- rnorm(20, sd = 2)
              list(x = x, y = as.vector(x %*% b) + rnorm(10000))
            },
            family = "gaussian", alpha = 1, group = NULL, nlambda = 100, ratio = 0.1,
            glmnet = TRUE),
  W6 = list(data = function() dense_data(1000, 5000, 50, 6, "binomial", signal = 0.5),
            family = "binomial", alpha = 0, group = rep(1:1000, each = 5), nlambda = 100,
            ratio = 0.1, glmnet = FALSE),
  W4b = list(data = function() dense_data(1000, 10000, 20, 7, "binomial", signal = 0.15),
             family = "binomial", alpha = 1, group = NULL, nlambda = 100, ratio = 0.05,
             glmnet = TRUE)
)
if (length(only)) workloads <- workloads[intersect(names(workloads), only)]

## ---- goals -------------------------------------------------------------
## Ratios korvane / glmnet that must not be exceeded, and the speed-ups
## baseline / korvane that must be reached.
glmnet_goal <- c(W1 = 0.40, W4 = 0.45, W4b = 0.90, W5 = 0.80)
base_goal <- c(W2 = 2, W6 = 2, W3 = 1)
r_layer_goal <- c("W1", "W4", "W5")

## ---- helpers -----------------------------------------------------------

## The documented objective (standardize = FALSE) at every value of a path.
objective <- function(x, y, family, group, alpha, a0, beta, lambda) {
  beta <- as.matrix(beta)
  eta <- as.matrix(x %*% beta) + rep(a0, each = nrow(x))
  loss <- if (family == "binomial") {
    colMeans(log1p(exp(-abs(y * eta))) + pmax(-y * eta, 0))
  } else {
    colSums((y - eta)^2) / (2 * nrow(x))
  }
  g <- if (is.null(group)) seq_len(nrow(beta)) else group
  w <- sqrt(tabulate(g))
  gnorm <- sqrt(rowsum(beta^2, g, reorder = TRUE))
  pen <- (1 - alpha) * colSums(w * gnorm) + alpha * colSums(abs(beta))
  loss + lambda * pen
}

## Largest relative objective difference a - b over the path.
rel_gap <- function(oa, ob) max(relative_gap(oa, ob))

## Memory of the call, in MB: the peak of R's live objects above the state
## before it, measured with a collection forced every few allocations
## (gctorture2), so that R's "max used" counts live data, not garbage; and
## every allocation of the call added up (Rprofmem: large vectors by size,
## small ones by the pages they take), freed or not, an upper bound.
peak_memory <- function(f) {
  file <- tempfile()
  gc(FALSE)
  before_heap <- sum(gc(reset = TRUE)[, 2])
  gctorture2(step = 20)
  peak <- tryCatch({ f(); gc() }, finally = gctorture2(step = 0))
  Rprofmem(file, threshold = 0)
  f()
  Rprofmem(NULL)
  lines <- readLines(file)
  unlink(file)
  sizes <- suppressWarnings(as.numeric(sub(" *:.*$", "", lines)))
  pages <- sum(grepl("^new page", lines))
  c(peak = sum(peak[, ncol(peak)]) - before_heap,
    allocated = (sum(sizes, na.rm = TRUE) + 2000 * pages) / 2^20)
}

## The compiled path alone, on the model korvane() would build: everything
## korvane() computes before and after it is prepared here, outside the timing.
engine_call <- function(x, y, w, lambda) {
  k <- asNamespace("korvane")
  a <- k$korvane_args(x, y, w$family, w$group, NULL, w$alpha, NULL, NULL, 1, -Inf, Inf,
                      FALSE, TRUE, 1e-12, 1e6)
  m <- a$model
  nm <- k$null_model(a$x, m)
  g <- k$null_gradient(a$x, m, nm)
  lmax <- k$lambda_max(a$x, m, nm, g)
  lim <- k$path_limits(m, a$groups, NULL, NULL)
  start <- k$solver_start(m, nm$a0, nm$beta)
  if (!is.null(m$null_fit)) start[1L] <- m$null_fit$a0  # as korvane() starts it
  function() k$engine_path(a$x, m, lambda, lambda_before = max(lmax, lambda[1L]), tol = a$tol,
                           maxit = a$maxit, max_nonzero = lim$max_nonzero,
                           capacity = lim$capacity, start = start,
                           start_gradient = if (!is.null(m$null_fit)) g)
}

## The compiled preparation korvane() runs before the path, on the same
## request: the pass over the design that takes the column statistics (and the
## gradient at the null model), and the block curvatures of groups of several
## columns.
prep_call <- function(x, y, w) {
  k <- asNamespace("korvane")
  a <- k$korvane_args(x, y, w$family, w$group, NULL, w$alpha, NULL, NULL, 1, -Inf, Inf,
                      FALSE, TRUE, 1e-12, 1e6)
  m <- a$model
  ds <- k$design_args(a$x)
  req <- c(ds, list(centre = as.integer(m$intercept), standardize = as.integer(m$standardize),
                    v = m$null_fit$r))
  multi <- m$group_first != m$group_last
  creq <- if (any(multi)) {
    c(ds, list(group_first = m$group_first[multi], group_last = m$group_last[multi],
               map = m$map, center = m$center, scale = m$scale))
  }
  function() {
    .Call(k$C_kv_column_stats, req)
    if (!is.null(creq)) .Call(k$C_kv_curvatures, creq)
  }
}

fmt <- function(v, d = 3) if (is.null(v) || is.na(v)) "NA" else sprintf("%.*f", d, v)

## ---- runs --------------------------------------------------------------

cat(sprintf("korvane workloads: fastest of %d alternating runs; baseline %s\n", reps,
            if (have_base) paste0("korvanebase ", packageVersion("korvanebase", base_lib),
                                  " from ", base_lib) else "not given"))
summary <- list()
for (name in names(workloads)) {
  w <- workloads[[name]]
  d <- w$data()
  x <- d$x
  y <- d$y
  fam <- w$family
  lmax <- korvane(x, y, family = fam, group = w$group, alpha = w$alpha, standardize = FALSE,
                  nlambda = 1)$lambda_max
  lambda <- lmax * w$ratio^seq(0, 1, length.out = w$nlambda)

  fit_k <- function() korvane(x, y, family = fam, group = w$group, alpha = w$alpha,
                              lambda = lambda, standardize = FALSE)
  fns <- list(korvane = fit_k)
  if (w$glmnet) {
    yg <- if (fam == "binomial") factor(y) else y
    fns$glmnet <- function() glmnet(x, yg, family = fam, lambda = lambda, standardize = FALSE)
  }
  with_base <- have_base && (name %in% names(base_goal) || nzchar(Sys.getenv("KORVANE_BASE_ALL")))
  if (with_base) {
    kb <- getExportedValue("korvanebase", "korvane")
    fns$baseline <- function() kb(x, y, family = fam, group = w$group, alpha = w$alpha,
                                  lambda = lambda, standardize = FALSE)
  }
  eng <- tryCatch(engine_call(x, y, w, lambda), error = function(e) NULL)
  if (!is.null(eng)) fns$engine <- eng
  prep <- tryCatch(prep_call(x, y, w), error = function(e) NULL)
  if (!is.null(prep)) fns$prep <- prep

  t <- fastest(fns)
  fk <- fit_k()
  ok <- objective(x, y, fam, w$group, w$alpha, fk$a0, fk$beta, fk$lambda)
  line <- sprintf("%-4s korvane %6.3f s", name, t[["korvane"]])
  res <- list(name = name, korvane = t[["korvane"]])
  if (w$glmnet) {
    g <- fns$glmnet()
    og <- objective(x, y, fam, w$group, w$alpha, g$a0, g$beta, g$lambda)
    res$glmnet_ratio <- t[["korvane"]] / t[["glmnet"]]
    res$gap_glmnet <- rel_gap(ok, og)
    line <- paste0(line, sprintf(" | glmnet %6.3f s, ratio %s, objective gap %+.1e",
                                 t[["glmnet"]], fmt(res$glmnet_ratio), res$gap_glmnet))
  }
  if (with_base) {
    fb <- fns$baseline()
    ob <- objective(x, y, fam, w$group, w$alpha, fb$a0, fb$beta, fb$lambda)
    res$speedup <- t[["baseline"]] / t[["korvane"]]
    line <- paste0(line, sprintf(" | baseline %6.3f s, speed-up %s, objective gap %+.1e",
                                 t[["baseline"]], fmt(res$speedup, 2), rel_gap(ok, ob)))
  }
  if (!is.null(eng)) {
    e <- eng()
    res$outside_share <- max(0, t[["korvane"]] - t[["engine"]]) / t[["korvane"]]
    res$r_share <- if (!is.null(prep)) {
      max(0, t[["korvane"]] - t[["engine"]] - t[["prep"]]) / t[["korvane"]]
    } else res$outside_share
    sweeps <- if (!is.null(e$sweeps)) mean(e$sweeps[seq_len(e$n_fitted)]) else NA
    res$sweeps <- sweeps
    line <- paste0(line, sprintf("\n     compiled path %6.3f s, compiled preparation %6.3f s; outside the path %s, R code %s of korvane(); %s sweeps per lambda; %d passes",
                                 t[["engine"]], if (is.null(prep)) NA else t[["prep"]], fmt(res$outside_share),
                                 fmt(res$r_share), fmt(sweeps, 2), e$npasses))
  }
  mem <- peak_memory(fit_k)
  design_mb <- as.numeric(object.size(x)) / 2^20
  res$mem_ratio <- mem[["peak"]] / design_mb
  res$sparse <- !is.matrix(x)
  line <- paste0(line, sprintf("\n     memory during korvane(): peak %.1f MB above the state before (ratio to the design %s), %.1f MB allocated in all; design %.1f MB",
                               mem[["peak"]], fmt(res$mem_ratio), mem[["allocated"]],
                               design_mb))
  cat(line, "\n", sep = "")
  summary[[name]] <- res
  rm(x, d)
  gc(FALSE)
}

## ---- goals -------------------------------------------------------------

cat("\ngoals\n")
verdict <- function(ok) if (isTRUE(ok)) "met" else "NOT met"
for (name in names(summary)) {
  s <- summary[[name]]
  if (name %in% names(glmnet_goal) && !is.null(s$glmnet_ratio)) {
    extra <- if (name == "W4b") sprintf(" and objective no worse (gap %+.1e)", s$gap_glmnet) else ""
    met <- s$glmnet_ratio <= glmnet_goal[[name]] && (name != "W4b" || s$gap_glmnet <= 1e-10)
    cat(sprintf("  %-4s korvane/glmnet %s <= %.2f%s: %s\n", name, fmt(s$glmnet_ratio),
                glmnet_goal[[name]], extra, verdict(met)))
  }
  if (name %in% names(base_goal) && !is.null(s$speedup)) {
    cat(sprintf("  %-4s baseline/korvane %s >= %.2f: %s\n", name, fmt(s$speedup, 2),
                base_goal[[name]], verdict(s$speedup >= base_goal[[name]])))
  }
  if (name %in% r_layer_goal && !is.null(s$r_share)) {
    cat(sprintf("  %-4s R code share %s <= 0.10 (outside the path: %s): %s\n", name,
                fmt(s$r_share), fmt(s$outside_share), verdict(s$r_share <= 0.10)))
  }
  if (!s$sparse) {
    cat(sprintf("  %-4s peak memory / dense design %s <= 0.20: %s\n", name,
                fmt(s$mem_ratio), verdict(s$mem_ratio <= 0.20)))
  }
}

## ---- real data and the defaults users call -----------------------------
## Every fit below runs with korvane's defaults (standardize = TRUE, the
## default tolerance) on data that make coordinate descent work: correlated
## word frequencies (spam, kernlab), a raw cubic polynomial and factors
## (MASS::birthwt), the alpha table and a tall design. Each is printed as a
## ratio: against glmnet (default thresh) where glmnet fits the model, against
## korvane's own lasso on the same data where it does not.
##
##   R1..R12  spam: lasso, group lasso, alpha = 0.95 with 10 groups; gaussian
##            (y 0/1) and binomial; dense and sparse; 30 values
##   R13      birthwt, bwt on a cubic in age, lwt, race (factor), smoke, ht,
##            ui, ftv (factor); whole default path (goal: under 0.1 s)
##   R14..R21 the alpha table: dense / sparse 1000 x 10000 (sparse: 2 %
##            filled), both families, 100 values to 0.1 lambda_max:
##            alpha = 0.95 without groups against alpha = 1, and alpha = 0.95
##            with groups of 5 against alpha = 0 with the same groups
##   R22      tall 100 000 x 200 lasso path to 1e-3 lambda_max against glmnet
##   R23, R24 correlated 1000 x 200 lasso (gaussian, binomial), default path,
##            against glmnet
##
## Selected like the workloads above, by name (R1 ... R22), or all of them
## with "real".
`%||%` <- function(a, b) if (is.null(a)) b else a
real_only <- if (length(only)) only else character(0)
run_real <- !length(only) || any(grepl("^R[0-9]+$|^real$", only))
if (run_real) {
  cat("\nreal-data workloads (defaults, fastest of", reps, "alternating runs)\n")
  spam <- local({
    data(spam, package = "kernlab", envir = environment())
    list(x = as.matrix(spam[, 1:57]), y = as.numeric(spam$type == "spam"))
  })
  spam_group <- sort(rep(1:10, length.out = 57))
  bw <- MASS::birthwt
  bw_x <- cbind(age = bw$age, age2 = bw$age^2, age3 = bw$age^3, lwt = bw$lwt,
                race2 = as.numeric(bw$race == 2), race3 = as.numeric(bw$race == 3),
                smoke = bw$smoke, ht = bw$ht, ui = bw$ui,
                ftv1 = as.numeric(bw$ftv == 1), ftv2 = as.numeric(bw$ftv >= 2))
  bw_group <- c(1, 1, 1, 2, 3, 3, 4, 5, 6, 7, 7)
  real <- list()
  k <- 0L
  for (fam in c("gaussian", "binomial")) {
    for (sp in c(FALSE, TRUE)) {
      for (model in c("lasso", "group", "alpha0.95")) {
        k <- k + 1L
        real[[paste0("R", k)]] <- list(
          what = sprintf("spam %s %s %s", model, fam, if (sp) "sparse" else "dense"),
          data = local({ sp <- sp; function() list(
            x = if (sp) Matrix::Matrix(spam$x, sparse = TRUE) else spam$x, y = spam$y) }),
          family = fam, nlambda = 30,
          alpha = switch(model, lasso = 1, group = 0, alpha0.95 = 0.95),
          group = if (model == "lasso") NULL else spam_group,
          ref = if (model == "lasso") "glmnet" else "lasso")
      }
    }
  }
  real$R13 <- list(what = "birthwt cubic and factor groups", family = "gaussian",
                   data = function() list(x = bw_x, y = bw$bwt), nlambda = 100, alpha = 0.95,
                   group = bw_group, ref = "lasso", goal_seconds = 0.1)
  k <- 13L
  for (sp in c(FALSE, TRUE)) {
    for (fam in c("gaussian", "binomial")) {
      gen <- local({ sp <- sp; fam <- fam; function() {
        set.seed(19)
        n <- 1000; p <- 10000
        x <- if (sp) Matrix::rsparsematrix(n, p, 0.02, rand.x = function(m) rnorm(m))
             else matrix(rnorm(n * p), n)
        b <- numeric(p); b[sample.int(p, 20)] <- rnorm(20)
        eta <- as.vector(x %*% b)
        list(x = x, y = if (fam == "binomial") as.numeric(runif(n) < plogis(eta)) else
               eta + rnorm(n))
      } })
      tag <- sprintf("%s %s", fam, if (sp) "sparse" else "dense")
      k <- k + 1L
      real[[paste0("R", k)]] <- list(what = paste("alpha 0.95 vs 1, no groups,", tag),
                                     data = gen, family = fam, nlambda = 100, ratio = 0.1,
                                     alpha = 0.95, group = NULL, ref = "alpha1", goal = 1.1)
      k <- k + 1L
      real[[paste0("R", k)]] <- list(what = paste("alpha 0.95 vs 0, groups of 5,", tag),
                                     data = gen, family = fam, nlambda = 100, ratio = 0.1,
                                     alpha = 0.95, group = rep(1:2000, each = 5),
                                     ref = "alpha0", goal = 1.5)
    }
  }
  real$R22 <- list(what = "tall 100000 x 200 lasso", family = "gaussian", nlambda = 100,
                   ratio = 1e-3, alpha = 1, group = NULL, ref = "glmnet", goal = 0.35,
                   data = function() {
                     set.seed(22)
                     x <- matrix(rnorm(1e5 * 200), 1e5)
                     list(x = x, y = drop(x[, 1:10] %*% rnorm(10)) + rnorm(1e5) * 3)
                   })
  ## Columns sharing a few latent factors (correlations up to about 0.5), a
  ## design no taller than 8 rows a column: least squares and logistic.
  k <- 22L
  for (fam in c("gaussian", "binomial")) {
    k <- k + 1L
    real[[paste0("R", k)]] <- list(
      what = paste("correlated 1000 x 200 lasso,", fam), family = fam, nlambda = 100,
      alpha = 1, group = NULL, ref = "glmnet",
      data = local({ fam <- fam; function() {
        set.seed(23)
        n <- 1000; p <- 200
        z <- matrix(rnorm(n * 5), n)
        x <- matrix(rnorm(n * p), n) + z %*% matrix(rnorm(5 * p, sd = 0.5), 5)
        b <- numeric(p); b[sample.int(p, 25)] <- rnorm(25)
        eta <- drop(x %*% b)
        list(x = x, y = if (fam == "binomial") as.numeric(runif(n) < plogis(2 * eta / sd(eta)))
                        else eta + rnorm(n, sd = sd(eta)))
      } }))
  }
  if (length(real_only) && !("real" %in% real_only)) real <- real[intersect(names(real), real_only)]
  ## The spam goals of the logistic fits: the lasso at most 0.1 x glmnet, the
  ## group lasso and alpha = 0.95 at most 2 x korvane's own lasso.
  spam_goal <- c(R7 = 0.1, R8 = 2, R9 = 2, R10 = 0.1, R11 = 2, R12 = 2)
  for (name in names(real)) {
    w <- real[[name]]
    d <- w$data()
    x <- d$x
    y <- d$y
    fam <- w$family
    yk <- if (fam == "binomial") y > 0.5 else y
    args <- list(family = fam, alpha = w$alpha, group = w$group, nlambda = w$nlambda)
    if (!is.null(w$ratio)) args$lambda.min.ratio <- w$ratio
    fit_k <- function() do.call(korvane, c(list(x, yk), args))
    fk <- fit_k()
    fns <- list(korvane = fit_k)
    if (w$ref == "glmnet") {
      yg <- if (fam == "binomial") factor(y) else y
      fns$ref <- function() glmnet(x, yg, family = fam, lambda = fk$lambda)
    } else {
      ra <- args
      ra$alpha <- switch(w$ref, lasso = 1, alpha1 = 1, alpha0 = 0)
      if (w$ref != "alpha0") ra$group <- NULL
      fns$ref <- function() do.call(korvane, c(list(x, yk), ra))
    }
    t <- fastest(fns)
    line <- sprintf("%-4s %-44s korvane %7.3f s (%d passes) | %s %7.3f s, ratio %s",
                    name, w$what, t[["korvane"]], fk$npasses,
                    switch(w$ref, glmnet = "glmnet", lasso = "own lasso", alpha1 = "alpha = 1",
                           alpha0 = "alpha = 0"), t[["ref"]], fmt(t[["korvane"]] / t[["ref"]]))
    if (w$ref == "glmnet") {
      ## Objectives on glmnet's scale (standardized penalty): korvane's fit
      ## against glmnet at thresh = 1e-14, the largest relative difference.
      yg <- if (fam == "binomial") factor(y) else y
      gt <- glmnet(x, yg, family = fam, lambda = fk$lambda, thresh = 1e-14, maxit = 1e7)
      xs <- scale(as.matrix(x), center = TRUE,
                  scale = sqrt(colMeans(sweep(as.matrix(x), 2, colMeans(as.matrix(x)))^2)))
      s <- attr(xs, "scaled:scale")
      obj <- function(a0, beta) {
        beta <- as.matrix(beta)
        eta <- as.matrix(x %*% beta) + rep(a0, each = nrow(x))
        loss <- if (fam == "binomial") {
          yy <- ifelse(y > 0.5, 1, -1)
          colMeans(log1p(exp(-abs(yy * eta))) + pmax(-yy * eta, 0))
        } else colSums((y - eta)^2) / (2 * nrow(x))
        loss + fk$lambda * colSums(abs(beta * s))
      }
      gap <- rel_gap(obj(fk$a0, fk$beta), obj(gt$a0, gt$beta))
      line <- paste0(line, sprintf(", objective gap to glmnet at thresh 1e-14 %+.1e", gap))
    }
    goal <- w[["goal"]] %||% spam_goal[name]
    if (!is.null(goal) && !is.na(goal)) {
      line <- paste0(line, sprintf(" (goal <= %.2f: %s)", goal,
                                   if (t[["korvane"]] / t[["ref"]] <= goal) "met" else "NOT met"))
    }
    if (!is.null(w$goal_seconds)) {
      line <- paste0(line, sprintf(" (goal under %.2f s: %s)", w$goal_seconds,
                                   if (t[["korvane"]] < w$goal_seconds) "met" else "NOT met"))
    }
    cat(line, "\n", sep = "")
    rm(x, d)
    gc(FALSE)
  }
}
