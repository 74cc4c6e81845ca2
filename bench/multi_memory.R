## Peak memory of a multinomial path (K = 5 classes) on a dense 1000 x 10000
## design, 100 penalty values to 0.05 lambda_max, and of the methods that
## read its per-class coefficients (coef, predict, summary, tidy, plot). A
## dense p x nlambda x K array of the coefficients would take 40 MB; the
## per-class matrices are sparse and no step makes that array. Prints, for
## the fit and for the methods, the peak of R's heap above what was in use
## before (and the peak resident memory the fit adds, where the kernel lets
## its high-water mark be reset), the size of the fit object and the times.
## Arguments: n p K nlambda seed.
##
##   Rscript bench/multi_memory.R

## the namespaces the methods load, loaded before anything is measured
suppressPackageStartupMessages({
  library(korvane)
  for (ns in c("Matrix", "generics", "tibble")) loadNamespace(ns)
})
args <- as.numeric(commandArgs(trailingOnly = TRUE))
arg <- function(k, default) if (length(args) >= k) args[k] else default
n <- arg(1, 1000)
p <- arg(2, 10000)
K <- arg(3, 5)
nlambda <- arg(4, 100)
set.seed(arg(5, 11))
z <- matrix(rnorm(n * 50), n)
x <- matrix(rnorm(n * p), n) + z[, rep_len(1:50, p)] * 0.7  # columns in 50 correlated families
B <- matrix(0, p, K)
B[sample.int(p, 30), ] <- rnorm(30 * K, sd = 0.5)
y <- factor(apply(x %*% B + matrix(-log(-log(runif(n * K))), n), 1, which.max))
rm(z, B)

status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*", "\\1", line))
}
reset_peak <- function() {
  tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
}
## peak heap (MB) above the heap in use before `expr`, its time, and the
## peak resident memory it adds (NA where it cannot be measured)
measure <- function(expr) {
  invisible(gc(reset = TRUE))
  before <- sum(gc()[, 2L])
  rss <- status_kb("VmRSS") / 1024
  can <- reset_peak()
  t <- system.time(value <- force(expr))[["elapsed"]]
  list(value = value, heap = sum(gc()[, 6L]) - before, time = t,
       rss = if (can) status_kb("VmHWM") / 1024 - rss else NA)
}

dense_mb <- p * nlambda * K * 8 / 2^20
fit <- measure(korvane(x, y, family = "multinomial", alpha = 1, nlambda = nlambda,
                       lambda.min.ratio = 0.05))
f <- fit$value
nfit <- length(f$lambda)
nnz <- sum(vapply(f$beta, function(b) sum(b != 0), 1))
cat(sprintf("multinomial lasso: %d x %d, K = %d, %d fits, %d nonzero coefficients\n",
            as.integer(n), as.integer(p), as.integer(K), nfit, as.integer(nnz)))
cat(sprintf("a dense p x nlambda x K array would take %.1f MB\n", dense_mb))
cat(sprintf("fit:      peak R heap added %7.1f MB, peak resident added %7.1f MB, %6.2f s\n",
            fit$heap, fit$rss, fit$time))
cat(sprintf("fit object: %.1f MB; class of beta[[1]]: %s\n",
            as.numeric(object.size(f)) / 2^20, class(f$beta[[1]])[1L]))
nx <- x[1:200, ]
grDevices::pdf(NULL)
methods <- list(
  coef = function() coef(f),
  `coef at s` = function() coef(f, s = f$lambda[c(10, 50, 90)]),
  predict = function() predict(f, nx, type = "response"),
  summary = function() summary(f),
  tidy = function() generics::tidy(f),
  plot = function() plot(f))
for (nm in names(methods)) {
  r <- measure(methods[[nm]]())
  cat(sprintf("%-10s peak R heap added %7.1f MB, %6.2f s\n", paste0(nm, ":"), r$heap, r$time))
}
invisible(grDevices::dev.off())
