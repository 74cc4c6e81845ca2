# What R raises during a long compiled fit reaches the caller as R raised it:
# a user interrupt as an interrupt condition, the end of a time limit as the
# ordinary error, and the session carries on. Each case runs in a child R
# process, so that an interrupt or a stuck fit cannot take this session down.

# Lines of the child script that define `endless_fit()`: a least-squares path
# through the registered routine itself, with a tolerance that is never met,
# so that only the pass limit (2e9 passes) would end it, and `short_fit()`,
# the same routine on a few columns with an ordinary tolerance.
child_fit_helpers <- function() {
  c(
    "path_fit <- function(x, y, tol, max_passes, nl) {",
    "  n <- nrow(x); p <- ncol(x)",
    "  .Fortran('sparse_four', n_groups = p, group_size = rep(1L, p),",
    "    group_first = seq_len(p), group_last = seq_len(p),",
    "    group_curvature = colSums(x^2) / n, n_obs = n, n_vars = p, design = x,",
    "    response = y, group_weight = rep(1, p), var_weight = rep(1, p),",
    "    max_nonzero_groups = p, max_active_groups = p, n_lambda = nl,",
    "    lambda_ratio = 0.01, user_lambda = double(nl), tolerance = tol,",
    "    max_passes = as.integer(max_passes), fit_intercept = 1L, n_fitted = 0L,",
    "    intercept_path = double(nl), coef_path = double(p * nl),",
    "    active_groups = integer(p), n_active_path = integer(nl),",
    "    lambda_path = double(nl), n_passes = 0L, error_code = 0L,",
    "    mse_path = double(nl), subgroup_factor = rep(1, nl),",
    "    element_factor = rep(1, nl), lower_bound = rep(-Inf, p),",
    "    upper_bound = rep(Inf, p), n_subgroups = 0L, subgroup_first = 0L,",
    "    subgroup_last = 0L, group_sub_first = rep(1L, p),",
    "    group_sub_last = rep(0L, p), NAOK = TRUE, PACKAGE = 'korvane')",
    "}",
    "endless_fit <- function(x, y) path_fit(x, y, 1e-300, 2e9, 100L)",
    "short_fit <- function(x, y) path_fit(x[, 1:5], y, 1e-12, 1e6, 5L)"
  )
}

# Runs `body` (lines of R) in a child Rscript after the helpers and the data,
# with the child's pid written to a file first; `signal(pid)` is called once
# the child has started. Returns the child's output, or NULL when it did not
# finish within a minute (it is then killed).
run_child <- function(body, signal = NULL) {
  lib <- dirname(system.file(package = "korvane"))
  child <- tempfile(fileext = ".R")
  pid_file <- tempfile()
  out_file <- tempfile()
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(korvane))",
    child_fit_helpers(),
    "set.seed(1)",
    "x <- matrix(rnorm(300 * 600), 300)",
    "y <- drop(x[, 1:20] %*% rnorm(20) + rnorm(300))",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    body,
    "cat('end of script\\n')"
  ), child)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(child)), stdout = out_file, stderr = out_file,
          wait = FALSE)

  wait_for <- function(cond, seconds) {
    stop_at <- Sys.time() + seconds
    while (!cond() && Sys.time() < stop_at) Sys.sleep(0.05)
    cond()
  }
  output <- function() if (file.exists(out_file)) readLines(out_file, warn = FALSE) else ""
  started <- wait_for(function() file.exists(pid_file) && length(readLines(pid_file)) == 1L, 60)
  expect_true(started)
  if (!started) return(NULL)
  pid <- as.integer(readLines(pid_file))
  if (!is.null(signal)) signal(pid)
  done <- wait_for(function() any(grepl("end of script", output())), 60)
  if (!done) tools::pskill(pid, tools::SIGKILL)  # the child is stuck: end it
  expect_true(done, label = paste(output(), collapse = "\n"))
  if (done) output() else NULL
}

test_that("a time limit ends a fit with the ordinary error, and the session goes on", {
  skip_on_os("windows")
  out <- run_child(c(
    "res <- tryCatch({",
    "  setTimeLimit(elapsed = 1, transient = TRUE)",
    "  endless_fit(x, y)",
    "  'finished'",
    "}, error = function(e) paste('error:', conditionMessage(e)),",
    "   interrupt = function(e) 'interrupt')",
    "setTimeLimit()",
    "cat(res, '\\n')",
    "again <- short_fit(x, y)",
    "cat('went on', again$n_fitted, again$error_code, '\\n')"
  ))
  skip_if(is.null(out), "the child R process did not finish")
  text <- paste(out, collapse = "\n")
  expect_true(any(grepl("^error: reached elapsed time limit", out)), label = text)
  expect_false(any(grepl("finished|interrupt", out)), label = text)
  expect_true(any(grepl("went on 5 0", out)), label = text)
})

test_that("an interrupt during a fit is caught in R and the session goes on", {
  skip_on_os("windows")
  skip_if(is.na(tools::SIGINT))
  out <- run_child(c(
    "res <- tryCatch({",
    "  endless_fit(x, y)",
    "  'finished'",
    "}, interrupt = function(e) 'caught', error = function(e) 'error')",
    "cat(res, '\\n')",
    "again <- short_fit(x, y)",
    "cat('went on', again$n_fitted, again$error_code, '\\n')"
  ), signal = function(pid) {
    Sys.sleep(1)  # well inside the compiled fit by now
    expect_true(tools::pskill(pid, tools::SIGINT))
  })
  skip_if(is.null(out), "the child R process did not finish")
  text <- paste(out, collapse = "\n")
  expect_true(any(grepl("^caught", out)), label = text)
  expect_false(any(grepl("finished|^error", out)), label = text)
  expect_true(any(grepl("went on 5 0", out)), label = text)
})

test_that("an error raised by a handler during the check reaches the caller", {
  skip_on_os("windows")
  skip_if(is.na(tools::SIGINT))
  # A calling handler sees the interrupt inside the check and raises its own
  # error: that error, not an interrupt, is what the caller catches.
  out <- run_child(c(
    "res <- tryCatch(withCallingHandlers({",
    "  endless_fit(x, y)",
    "  'finished'",
    "}, interrupt = function(e) stop('handler says stop')),",
    "error = function(e) paste('error:', conditionMessage(e)),",
    "interrupt = function(e) 'interrupt')",
    "cat(res, '\\n')",
    "again <- short_fit(x, y)",
    "cat('went on', again$n_fitted, again$error_code, '\\n')"
  ), signal = function(pid) {
    Sys.sleep(1)
    expect_true(tools::pskill(pid, tools::SIGINT))
  })
  skip_if(is.null(out), "the child R process did not finish")
  text <- paste(out, collapse = "\n")
  expect_true(any(grepl("^error: handler says stop", out)), label = text)
  expect_false(any(grepl("finished|^interrupt", out)), label = text)
  expect_true(any(grepl("went on 5 0", out)), label = text)
})
