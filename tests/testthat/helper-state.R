# Running edits of a warm-start state, each in a forked child so that a
# crash fails its case instead of ending the run, and reading the refusals.

# Runs every case in a forked child: "ran", "refused: <message>", or NULL
# when the child died without an answer.
run_tampered <- function(st, cases) {
  jobs <- lapply(cases, function(cs) {
    parallel::mcparallel(tryCatch({
      korvane_step(cs[[2]](st), 0.3 * st$lambda_max)
      "ran"
    }, error = function(e) paste("refused:", conditionMessage(e))), silent = TRUE)
  })
  res <- parallel::mccollect(jobs, timeout = 120)
  lapply(jobs, function(j) res[[as.character(j$pid)]])
}

puzzles <- c("missing value where TRUE/FALSE needed", "non-numeric argument",
             "engine field", "wrong type or length", "korvane:", "rescale",
             "argument is of length zero", "subscript out of bounds")

expect_refusals <- function(st, cases) {
  out <- run_tampered(st, cases)
  for (k in seq_along(cases)) {
    label <- cases[[k]][[1]]
    msg <- out[[k]]
    expect_false(is.null(msg), label = paste(label, "(the child crashed)"))
    if (is.null(msg)) next
    expect_match(msg, "^refused: 'state'", label = label)
    expect_match(msg, cases[[k]][[3]], label = label)
    puzzled <- puzzles[vapply(puzzles, grepl, NA, x = msg, fixed = TRUE)]
    expect_identical(puzzled, character(0), label = paste(label, ":", msg))
  }
}
