## Peak memory of a formula fit through the compressed-column path: a factor
## of 10 000 levels and a numeric covariate on 1e6 rows (arguments: n levels
## nlambda seed). Prints the size of the data frame, the peak resident memory
## the fit adds to the process (the kernel's high-water mark, reset just
## before the fit) and the peak of R's heap above what was in use before,
## each also as a multiple of the data frame, and the time of the fit; then
## the time of the formula fit against the matrix interface on the design it
## builds (fastest of KORVANE_REPS alternating runs, default 3).
suppressMessages({
  library(korvane)
  loadNamespace("Matrix")  # loaded before the measure: a fixed cost, not the data's
})
args <- as.numeric(commandArgs(trailingOnly = TRUE))
n <- if (length(args) >= 1) args[1] else 1e6
nlev <- if (length(args) >= 2) args[2] else 1e4
nlambda <- if (length(args) >= 3) args[3] else 20
seed <- if (length(args) >= 4) args[4] else 1
set.seed(seed)

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*", "\\1", line))
}
reset_peak <- function() {
  ok <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  ok
}

f <- factor(sample.int(nlev, n, replace = TRUE), levels = seq_len(nlev))
levels(f) <- paste0("L", levels(f))
effect <- rnorm(nlev) * (runif(nlev) < 0.05)
d <- data.frame(y = effect[as.integer(f)] + rnorm(n), f = f, z = rnorm(n))
rm(f)
df_mb <- as.numeric(object.size(d)) / 2^20

invisible(gc(reset = TRUE))
heap_before <- sum(gc()[, 2L])
rss_before <- status_kb("VmRSS") / 1024
can_reset <- reset_peak()
t <- system.time(fit <- korvane(y ~ f + z, data = d, sparse = TRUE, nlambda = nlambda))
hwm <- status_kb("VmHWM") / 1024
heap_peak <- sum(gc()[, 6L]) - heap_before

cat(sprintf("design: %d rows, factor of %d levels + 1 numeric column; %d penalty values\n",
            as.integer(n), as.integer(nlev), length(fit$lambda)))
cat(sprintf("data frame:              %8.1f MB\n", df_mb))
if (can_reset) {
  cat(sprintf("peak resident added:     %8.1f MB  (%.2f x the data frame)\n",
              hwm - rss_before, (hwm - rss_before) / df_mb))
} else {
  cat("peak resident added:     (the kernel does not let the high-water mark be reset)\n")
}
cat(sprintf("peak R heap added:       %8.1f MB  (%.2f x the data frame)\n",
            heap_peak, heap_peak / df_mb))
cat(sprintf("fit object:              %8.1f MB\n", as.numeric(object.size(fit)) / 2^20))
cat(sprintf("time of the fit:         %8.2f s\n", t[["elapsed"]]))

## What the formula costs on top of the matrix interface: the same fit from
## the design built once, fastest of alternating runs on the same lambda.
reps <- as.integer(Sys.getenv("KORVANE_REPS", "3"))
x <- model.matrix(fit, d)
g <- fit$group
lam <- fit$lambda
tf <- tm <- Inf
for (r in seq_len(reps)) {
  tf <- min(tf, system.time(korvane(y ~ f + z, data = d, sparse = TRUE, lambda = lam))[["elapsed"]])
  tm <- min(tm, system.time(korvane(x, d$y, group = g, lambda = lam))[["elapsed"]])
}
cat(sprintf("formula fit %.2f s, matrix fit on the built design %.2f s (fastest of %d): ratio %.2f\n",
            tf, tm, reps, tf / tm))
