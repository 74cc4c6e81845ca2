## Cost of the warm-start state's check per step on a large compressed
## design (arguments: n p density, default 1e5 2e4 5e-4): the check of a state
## as korvane_step() returned it (sealed) against the full check of the same
## state without its seal, and a whole step each way, at the same lambda.
## Fastest of KORVANE_REPS alternating runs (default 5).
suppressMessages(library(korvane))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e5
p <- if (length(args) >= 2) args[2] else 2e4
density <- if (length(args) >= 3) args[3] else 5e-4
reps <- as.integer(Sys.getenv("KORVANE_REPS", "5"))
set.seed(1)
x <- Matrix::rsparsematrix(n, p, density)
y <- as.vector(x[, 1:20] %*% rnorm(20)) + rnorm(n)
st <- korvane_state(x, y, alpha = 1)
lam <- st$lambda_max * c(0.5, 0.45)
st <- korvane_step(st, lam[1])
bare <- st
bare$seal <- NULL
check <- korvane:::check_state
tc <- tf <- ts <- tb <- Inf
for (r in seq_len(reps)) {
  tc <- min(tc, system.time(for (i in 1:20) check(st))[["elapsed"]] / 20)
  tf <- min(tf, system.time(for (i in 1:20) check(bare))[["elapsed"]] / 20)
  ts <- min(ts, system.time(korvane_step(st, lam[2]))[["elapsed"]])
  tb <- min(tb, system.time(korvane_step(bare, lam[2]))[["elapsed"]])
}
cat(sprintf("design %d x %d, %d stored values\n", as.integer(n), as.integer(p), length(x@x)))
cat(sprintf("check: sealed %.3f ms, full %.2f ms (ratio %.4f)\n", 1e3 * tc, 1e3 * tf, tc / tf))
cat(sprintf("step:  sealed %.1f ms, full check %.1f ms (ratio %.2f)\n", 1e3 * ts, 1e3 * tb, ts / tb))
