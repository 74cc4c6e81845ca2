# A user interrupt during a long fit: the compiled routine hands it back to R
# as an ordinary interrupt condition, and the session carries on.

test_that("an interrupt during a fit is caught in R and the session goes on", {
  skip_on_os("windows")
  skip_if(is.na(tools::SIGINT))
  lib <- dirname(system.file(package = "korvane"))
  child <- tempfile(fileext = ".R")
  pid_file <- tempfile()
  out_file <- tempfile()
  writeLines(c(
    sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressPackageStartupMessages(library(korvane))",
    "set.seed(1)",
    "x <- matrix(rnorm(300 * 600), 300)",
    "y <- drop(x[, 1:20] %*% rnorm(20) + rnorm(300))",
    "res <- tryCatch({",
    sprintf("  writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    # a tolerance that is never met: only the pass limit would end this fit
    "  korvane(x, y, nlambda = 100, tol = 1e-300, maxit = 2e9)",
    "  'finished'",
    "}, interrupt = function(e) 'caught')",
    "cat(res, '\\n')",
    "again <- korvane(x[, 1:5], y, nlambda = 5)",
    "cat('went on', length(again$lambda), '\\n')"
  ), child)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, c("--vanilla", shQuote(child)), stdout = out_file, stderr = out_file,
          wait = FALSE)

  wait_for <- function(cond, seconds) {
    stop_at <- Sys.time() + seconds
    while (!cond() && Sys.time() < stop_at) Sys.sleep(0.05)
    cond()
  }
  started <- wait_for(function() file.exists(pid_file) && length(readLines(pid_file)) == 1L, 60)
  expect_true(started)
  skip_if(!started, "the child R process did not start")
  pid <- as.integer(readLines(pid_file))
  Sys.sleep(1)  # well inside the compiled fit by now
  expect_true(tools::pskill(pid, tools::SIGINT))
  output <- function() if (file.exists(out_file)) readLines(out_file, warn = FALSE) else ""
  done <- wait_for(function() any(grepl("went on", output())), 60)
  if (!done) tools::pskill(pid, tools::SIGKILL)  # the child is stuck: end it
  expect_true(done)
  out <- output()
  expect_true(any(grepl("caught", out)), label = paste(out, collapse = "\n"))
  expect_false(any(grepl("finished", out)))
  expect_true(any(grepl("went on 5", out)))
})
