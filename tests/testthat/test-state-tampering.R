# A warm-start state is the caller's to keep and edit. Whatever was done to
# it, a step either runs on a sound state or refuses it with an error that
# says what is wrong with the state; it never crashes, reads or writes past
# an array, runs on data the state was not made from, or answers with R's
# own puzzles. Each case runs in a forked child, so that a crash fails its
# case instead of ending the run.

tamper_data <- function() {
  set.seed(3)
  x <- matrix(rnorm(40 * 12), 40)
  y <- drop(x[, c(1, 4, 7)] %*% c(1, -1, 0.5) + rnorm(40))
  list(x = x, y = y, group = rep(1:4, each = 3), subgroup = rep(c("a", "a", "b"), 4))
}

# A state with subgroups, one step along, on a dense or a compressed design.
tamper_state <- function(sparse) {
  d <- tamper_data()
  x <- if (sparse) Matrix::Matrix(d$x * (abs(d$x) > 0.5), sparse = TRUE) else d$x
  st <- korvane_state(x, d$y, group = d$group, subgroup = d$subgroup, alpha = 0.5)
  korvane_step(st, 0.5 * st$lambda_max)
}

# Edits of the model's field `name` and of the state's field `name`.
within_state <- function(s, ...) {
  v <- list(...)
  for (nm in names(v)) s[[nm]] <- v[[nm]]
  s
}
model_edit <- function(name, f) function(s) { s$model[[name]] <- f(s$model[[name]]); s }
state_edit <- function(name, f) function(s) { s[[name]] <- f(s[[name]]); s }

# name, edit, and a pattern the refusal must match (the field it names).
tamper_cases <- list(
  # the layout of groups and subgroups
  list("subgroup ranges swapped", function(s) {
    s$model[c("gsub_first", "gsub_last")] <- s$model[c("gsub_last", "gsub_first")]
    s
  }, "gsub"),
  list("subgroup ranges reversed", function(s) {
    s$model$gsub_first[2] <- 3L
    s$model$gsub_last[2] <- 1L
    s
  }, "gsub"),
  list("group owns every subgroup", model_edit("gsub_last", function(v) { v[1] <- 8L; v }), "gsub"),
  list("group takes the next group's subgroup", function(s) {
    s$model$gsub_last[1] <- 3L
    s$model$gsub_first[2] <- 4L
    s
  }, "subgroup 3 lies outside its group 1"),
  list("subgroup range past the end", model_edit("gsub_last", function(v) { v[4] <- 9L; v }), "gsub_last"),
  list("subgroup widened into the next group",
       model_edit("sub_last", function(v) { v[1] <- v[1] + 2L; v }), "subgroup"),
  list("subgroups overlap", model_edit("sub_first", function(v) { v[2] <- v[1]; v }), "subgroup"),
  list("subgroup reversed", model_edit("sub_first", function(v) { v[1] <- v[1] + 2L; v }), "sub"),
  list("subgroup past the columns", model_edit("sub_last", function(v) { v[8] <- 1000L; v }), "sub_last"),
  list("extra subgroup", model_edit("sub_first", function(v) c(v, 1L)), "sub_last"),
  list("groups shifted", model_edit("group_first", function(v) { v[2] <- v[2] + 1L; v }), "group"),
  list("groups reversed", function(s) {
    s$model$group_first <- rev(s$model$group_first)
    s$model$group_last <- rev(s$model$group_last)
    s
  }, "group"),
  list("group past the columns", model_edit("group_last", function(v) { v[4] <- 1000L; v }), "group_last"),
  list("group count raised", model_edit("n_solver_groups", function(v) v + 1L), "'"),
  list("group count as text", model_edit("n_solver_groups", as.character), "n_solver_groups"),
  list("column map repeats", model_edit("map", function(v) { v[1] <- v[2]; v }), "map"),
  list("column map out of range", model_edit("map", function(v) { v[1] <- 0L; v }), "map"),
  list("column map NA", model_edit("map", function(v) { v[3] <- NA; v }), "map"),
  list("column map as doubles", model_edit("map", as.double), "map"),
  list("column map short", model_edit("map", function(v) v[-1]), "map"),
  list("user group out of range", model_edit("user_group", function(v) { v[1] <- 99L; v }), "user_group"),
  # numbers of the model
  list("curvature zero", model_edit("curvature", function(v) { v[2] <- 0; v }), "curvature"),
  list("curvature NaN", model_edit("curvature", function(v) { v[2] <- NaN; v }), "curvature"),
  list("curvature text", model_edit("curvature", as.character), "curvature"),
  list("centre infinite", model_edit("center", function(v) { v[1] <- Inf; v }), "center"),
  list("scale negative", model_edit("scale", function(v) { v[1] <- -1; v }), "scale"),
  list("group weight NaN", model_edit("group_weight", function(v) { v[1] <- NaN; v }), "group_weight"),
  list("column weights short", model_edit("var_weight", function(v) v[-1]), "var_weight"),
  list("lower limit positive", model_edit("lower", function(v) { v[1] <- 1; v }), "lower"),
  list("response scale zero", model_edit("yscale", function(v) 0), "yscale"),
  list("response NA", model_edit("y", function(v) { v[2] <- NA; v }), "'y'"),
  list("response short", model_edit("y", function(v) v[-1]), "'y'"),
  list("response from other data", model_edit("y", rev), "'y'"),
  list("family changed", model_edit("family", function(v) "binomial"), "logistic|family|y01"),
  list("storage flag flipped", model_edit("sparse", function(v) !v), "design|x"),
  list("intercept flag NA", model_edit("intercept", function(v) NA), "intercept"),
  list("rows left out", model_edit("hole", function(v) list(first = 1L, len = 5L)), "hole"),
  list("fingerprint removed", model_edit("fingerprint", function(v) NULL), "fingerprint"),
  list("model gone", state_edit("model", function(v) NULL), "model"),
  list("model a plain list", state_edit("model", unclass), "model"),
  # numbers of the state
  list("tol NaN", state_edit("tol", function(v) NaN), "tol"),
  list("tol zero", state_edit("tol", function(v) 0), "tol"),
  list("tol infinite", state_edit("tol", function(v) Inf), "tol"),
  list("tol text", state_edit("tol", function(v) "1e-8"), "tol"),
  list("maxit NaN", state_edit("maxit", function(v) NaN), "maxit"),
  list("maxit zero", state_edit("maxit", function(v) 0L), "maxit"),
  list("maxit fractional", state_edit("maxit", function(v) 2.5), "maxit"),
  list("maxit huge", state_edit("maxit", function(v) 1e12), "maxit"),
  list("a0 NA", state_edit("a0", function(v) NA_real_), "a0"),
  list("a0 infinite", state_edit("a0", function(v) Inf), "a0"),
  list("a0 text", state_edit("a0", function(v) "0"), "a0"),
  list("beta short", state_edit("beta", function(v) v[-1]), "beta"),
  list("beta NaN", state_edit("beta", function(v) { v[2] <- NaN; v }), "beta"),
  list("beta text", state_edit("beta", as.character), "beta"),
  list("lambda negative", state_edit("lambda", function(v) -1), "lambda"),
  list("lambda text", state_edit("lambda", function(v) "a"), "lambda"),
  list("lambda_max NaN", state_edit("lambda_max", function(v) NaN), "lambda_max"),
  list("steps NA", state_edit("steps", function(v) NA_integer_), "steps"),
  list("passes negative", state_edit("npasses", function(v) -5L), "npasses"),
  # the design
  list("design rows reversed", state_edit("x", function(v) v[nrow(v):1, ]), "'x'"),
  list("design scaled", state_edit("x", function(v) v * 2), "'x'"),
  list("design one row short", state_edit("x", function(v) v[-1, ]), "'x'"),
  list("design a data frame", state_edit("x", function(v) as.data.frame(as.matrix(v))), "'x'"),
  list("design gone", state_edit("x", function(v) NULL), "'x'"),
  list("state not a list", function(s) structure(1, class = "korvane_state"), "'state'")
)

# Edits of the slots of a compressed design.
sparse_edit <- function(f) function(s) { s$x <- f(s$x); s }
tamper_sparse_cases <- list(
  list("row index far past the rows", sparse_edit(function(v) { v@i[3] <- 5000000L; v }), "'x'"),
  list("row index just past the rows", sparse_edit(function(v) { v@i[3] <- nrow(v); v }), "'x'"),
  list("row index negative", sparse_edit(function(v) { v@i[3] <- -1L; v }), "'x'"),
  list("row indices out of order", sparse_edit(function(v) { v@i[2:3] <- v@i[3:2]; v }), "'x'"),
  list("row index changed in order", sparse_edit(function(v) { v@i[1] <- v@i[1] + 1L; v }), "'x'"),
  list("column pointer past the values", sparse_edit(function(v) { v@p[3] <- 100000L; v }), "'x'"),
  list("column pointers decrease", sparse_edit(function(v) { v@p[3] <- 0L; v }), "'x'"),
  list("values cut short", sparse_edit(function(v) { v@x <- v@x[-1]; v }), "'x'"),
  list("values changed", sparse_edit(function(v) { v@x[5] <- v@x[5] + 1; v }), "'x'"),
  list("a dense design", sparse_edit(as.matrix), "'x'")
)

test_that("a tampered state on a dense design is refused with the damage named", {
  skip_on_os("windows")
  st <- tamper_state(sparse = FALSE)
  expect_identical(run_tampered(st, list(list("untouched", identity)))[[1]], "ran")
  expect_refusals(st, tamper_cases)
})

test_that("a tampered state on a compressed design is refused with the damage named", {
  skip_on_os("windows")
  st <- tamper_state(sparse = TRUE)
  expect_identical(run_tampered(st, list(list("untouched", identity)))[[1]], "ran")
  cases <- c(tamper_cases[!vapply(tamper_cases, `[[`, "", 1L) %in%
                            c("design rows reversed", "design a data frame")],
             tamper_sparse_cases)
  expect_refusals(st, cases)
})

test_that("a state survives saving, and its checks leave the fits unchanged", {
  st <- tamper_state(sparse = TRUE)
  path <- tempfile(fileext = ".rds")
  saveRDS(st, path)
  again <- readRDS(path)
  expect_identical(korvane_step(again, 0.2 * st$lambda_max)$beta,
                   korvane_step(st, 0.2 * st$lambda_max)$beta)
  # predict and coef read only the coefficients, and check them
  expect_error(predict(within_state(st, beta = "a"), st$x), "'state' is damaged: its 'beta'")
  expect_error(coef(within_state(st, a0 = NA_real_)), "'state' is damaged: its 'a0'")
})

test_that("the compiled entries refuse a malformed design or layout themselves", {
  skip_on_os("windows")
  st <- tamper_state(sparse = TRUE)
  m <- st$model
  path <- function(x, m) {
    korvane:::engine_path(x, m, 0.1, lambda_before = 0.2, tol = 1e-8, maxit = 1000L,
                          max_nonzero = m$n_solver_groups, capacity = m$n_solver_groups)
  }
  bad_rows <- st$x
  bad_rows@i[3] <- 5000000L
  bad_order <- st$x
  bad_order@i[2:3] <- bad_order@i[3:2]
  bad_ptr <- st$x
  bad_ptr@p[3] <- 100000L
  wide <- m
  wide$sub_last[1] <- wide$sub_last[1] + 2L
  grabbed <- m
  grabbed$gsub_last[1] <- 3L  # group 1 takes group 2's first subgroup
  cases <- list(
    list("row index far past the rows", function() path(bad_rows, m)),
    list("rows out of order", function() path(bad_order, m)),
    list("column pointer past the values", function() path(bad_ptr, m)),
    list("fingerprint of a design with a bad pointer",
         function() korvane:::data_fingerprint(bad_ptr, m$y)),
    list("subgroup widened into the next group", function() path(st$x, wide)),
    list("a group owns another's subgroup", function() path(st$x, grabbed)))
  jobs <- lapply(cases, function(cs) {
    parallel::mcparallel(tryCatch({
      cs[[2]]()
      "ran"
    }, error = function(e) conditionMessage(e)), silent = TRUE)
  })
  res <- parallel::mccollect(jobs, timeout = 60)
  for (k in seq_along(cases)) {
    msg <- res[[as.character(jobs[[k]]$pid)]]
    expect_false(is.null(msg), label = paste(cases[[k]][[1]], "(the child crashed)"))
    expect_match(msg %||% "", "^korvane: (the sparse design is malformed|bad group layout)",
                 label = cases[[k]][[1]])
  }
})
