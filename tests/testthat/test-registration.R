# The routine table the package registers with R: names, argument counts and
# argument types. Types are probed through R's own check of registered types:
# a call with one argument of the wrong type is refused before the routine
# runs, with the position of that argument in the message.

routine_types <- list(
  sparse_four = "IIIIDIIDDDDIIIDDDIIIDDIIDIIDDDDDIIIII",
  spmat_four = "IIIIDIIDIIIDDDIIIDDDIIIDDIIDIIDDDDDIIIII",
  log_sparse_four = "IIIIDIIDDDDIIIDDDIIIDDIIDIIDDDDIIIII",
  log_spmat_four = "IIIIDIIDIIIDDDIIIDDDIIIDDIIDIIDDDDIIIII",
  wsgl = "IIIIDIIDDDDIDDIIDDIIIIIDDDDIIDDDIIII",
  spmat_wsgl = "IIIIDIIDIIIDDDIDDIIDDIIIIIDDDDIIDDDIIII"
)

registered <- function() getDLLRegisteredRoutines("korvane")

test_that("the dense least-squares path routine is registered with 37 arguments", {
  r <- registered()
  expect_true("sparse_four" %in% names(r$.Fortran))
  expect_identical(r$.Fortran$sparse_four$numParameters, 37L)
})

test_that("the sparse least-squares path routine is registered with 40 arguments", {
  r <- registered()
  expect_true("spmat_four" %in% names(r$.Fortran))
  expect_identical(r$.Fortran$spmat_four$numParameters, 40L)
  expect_identical(names(r$.Fortran)[1:2], c("sparse_four", "spmat_four"))
})

test_that("every registered routine is a known by-reference routine", {
  r <- registered()
  expect_length(r$.C, 0L)
  expect_length(r$.External, 0L)
  # beside them, the front end's own entries, each taking one list
  expect_setequal(names(r$.Call), c("kv_column_stats", "kv_cox_eval", "kv_curvatures", "kv_fingerprint", "kv_path",
                                    "kv_take_rows", "kv_design_block", "kv_design_times",
                                    "kv_map_design", "kv_design_mapped"))
  for (nm in names(r$.Call)) expect_identical(r$.Call[[nm]]$numParameters, 1L, label = nm)
  for (nm in names(r$.Fortran)) {
    expect_true(nm %in% names(routine_types), label = nm)
    expect_identical(r$.Fortran[[nm]]$numParameters, nchar(routine_types[[nm]]), label = nm)
  }
})

test_that("symbols are found only through the registered table", {
  expect_false(getLoadedDLLs()[["korvane"]][["dynamicLookup"]])
  expect_error(getNativeSymbolInfo("sparse_four_", "korvane"))
})

test_that("the registered argument types match each routine's signature", {
  for (nm in names(registered()$.Fortran)) {
    codes <- strsplit(routine_types[[nm]], "")[[1L]]
    good <- lapply(codes, function(t) if (t == "I") 1L else 1)
    for (i in seq_along(codes)) {
      bad <- good
      bad[[i]] <- if (codes[i] == "I") 1 else 1L
      expect_error(do.call(.Fortran, c(list(nm), bad, PACKAGE = "korvane")),
                   sprintf("wrong type for argument %d in call to %s", i, nm), fixed = TRUE)
    }
    expect_error(do.call(.Fortran, c(list(nm), good[-1L], PACKAGE = "korvane")),
                 "Incorrect number of arguments")
  }
})

test_that("the registered routine and the front end's entry reach the same fits", {
  # Singleton groups without absolute-value terms, column 1 free, no
  # intercept and no scaling: a problem both conventions state alike.
  set.seed(3)
  x <- matrix(rnorm(50 * 6), 50)
  y <- drop(x %*% c(2, 1, 0, -1, 0, 0.5) + rnorm(50))
  lam <- c(0.6, 0.3, 0.1, 0.02)
  fit <- korvane(x, y, alpha = 0, lambda = lam, penalty.factor = c(0, rep(1, 5)),
                 standardize = FALSE, intercept = FALSE, tol = 1e-20)
  p <- 6L
  args <- list(n_groups = p, group_size = rep(1L, p), group_first = 1:p, group_last = 1:p,
               group_curvature = colSums(x^2) / 50, response = y, group_weight = rep(1, p),
               var_weight = rep(1, p), max_nonzero_groups = p, max_active_groups = p,
               n_lambda = 4L, lambda_ratio = 1, user_lambda = lam, tolerance = 1e-20,
               max_passes = 1000000L, fit_intercept = 0L, subgroup_factor = rep(0, 4),
               element_factor = rep(0, 4), lower_bound = rep(-Inf, p), upper_bound = rep(Inf, p),
               n_subgroups = 0L, subgroup_first = 0L, subgroup_last = 0L,
               group_sub_first = rep(1L, p), group_sub_last = rep(0L, p))
  for (xx in list(x, Matrix::Matrix(x, sparse = TRUE))) {
    res <- korvane:::routine_path(xx, args)
    expect_identical(res$error_code, 0L)
    expect_equal(matrix(res$coef_path, p), unname(as.matrix(fit$beta)), tolerance = 1e-10)
  }
})
