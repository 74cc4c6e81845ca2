# Runs the testthat suite against the installed package and prints one
# closing line with the counts.
suppressPackageStartupMessages(library(testthat))
results <- testthat::test_dir("tests/testthat", package = "korvane", load_package = "installed",
                              reporter = "summary", stop_on_failure = FALSE)
df <- as.data.frame(results)
failed <- sum(df$failed) + sum(df$error)
passed <- sum(df$nb) - sum(df$failed) - sum(df$skipped)
cat(sprintf("R tests: %d passed, %d failed, %d skipped\n", passed, failed, sum(df$skipped)))
quit(status = if (failed > 0) 1 else 0)
