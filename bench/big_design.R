# A design larger than the machine's memory, fitted from a file.
#
# 1. Writes a file-backed big.matrix of KORVANE_BIG_ROWS x KORVANE_BIG_COLS
#    doubles (default 200000 x 20000: 32 GB) under KORVANE_BIG_DIR (default
#    tempdir()), column block by column block, in a child R process: columns
#    correlated with their neighbours (an autoregressive chain across the
#    columns, correlation 0.6, as in genotype or spectral data), and a
#    response from 40 of them plus noise.
# 2. Fits the lasso path users ask for (standardized, 20 values down to
#    0.1 lambda_max) in a fresh child R process that only maps the file, and
#    reports the time, the design sweeps of the compiled path, the peak
#    resident memory of that process (VmHWM) against the design's size and
#    the machine's memory.
# 3. Unless KORVANE_BIG_CV=0: cross-validation of a smaller file-backed
#    design (KORVANE_CV_ROWS x KORVANE_CV_COLS, default 2000 x 20000, 10
#    folds, lasso) run one fold after another, on two R processes started
#    once (future's cluster plan: each run sends them the design's
#    descriptor only), and on two forked processes (multicore), alternating,
#    fastest of KORVANE_REPS (default 3) runs each; prints both speed-ups
#    and their ratio (goal: the cluster plan within 10 % of the forked one).
#
# The big file is deleted at the end (and on an error), unless
# KORVANE_BIG_KEEP=1 (a later run with the same sizes and directory then
# fits the file it finds instead of writing it again). It needs its size
# free on the disk of KORVANE_BIG_DIR.
#
#   Rscript bench/big_design.R
#   KORVANE_BIG_FIT=0 Rscript bench/big_design.R     # the cross-validation only

suppressPackageStartupMessages({
  library(korvane)
  library(bigmemory)
})

env_num <- function(name, default) {
  v <- Sys.getenv(name)
  if (nzchar(v)) as.numeric(v) else default
}
n <- env_num("KORVANE_BIG_ROWS", 200000)
p <- env_num("KORVANE_BIG_COLS", 20000)
dir <- Sys.getenv("KORVANE_BIG_DIR", tempdir())
reps <- env_num("KORVANE_REPS", 3)
rscript <- file.path(R.home("bin"), "Rscript")

status_kb <- function(field, pid = "self") {
  line <- grep(paste0("^", field, ":"), readLines(sprintf("/proc/%s/status", pid)), value = TRUE)
  as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line))
}
mem_total_gb <- as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1",
                               grep("^MemTotal:", readLines("/proc/meminfo"), value = TRUE))) /
  1024^2

# Runs `code` (a character vector of R lines) in a fresh R process. With
# `watch`, polls the child's memory every 0.2 s: the peaks of its resident
# anonymous memory (R's own) and of its resident pages of mapped files (the
# design's pages the kernel holds in the map, which it reclaims under
# pressure), in MB.
run_child <- function(code, watch = FALSE) {
  f <- tempfile(fileext = ".R")
  out_file <- tempfile()
  on.exit(unlink(c(f, out_file)))
  writeLines(c(if (watch) "cat(Sys.getpid(), '\\n', file = Sys.getenv('KV_PID_FILE'))", code), f)
  pid_file <- tempfile()
  Sys.setenv(KV_PID_FILE = pid_file)
  if (!watch) {
    out <- system2(rscript, f, stdout = TRUE, stderr = TRUE)
    status <- attr(out, "status")
    if (!is.null(status) && status != 0) stop("child failed:\n", paste(out, collapse = "\n"))
    return(out)
  }
  system2(rscript, f, stdout = out_file, stderr = out_file, wait = FALSE)
  peak <- c(anon = 0, file = 0)
  pid <- NULL
  repeat {
    Sys.sleep(0.2)
    if (is.null(pid) && file.exists(pid_file)) pid <- scan(pid_file, quiet = TRUE)
    if (is.null(pid)) next
    st <- tryCatch(readLines(sprintf("/proc/%d/status", pid)), error = function(e) NULL,
                   warning = function(w) NULL)
    if (is.null(st) || any(grepl("^State:\\s+Z", st))) break
    kb <- function(field) {
      line <- grep(paste0("^", field, ":"), st, value = TRUE)
      if (length(line)) as.numeric(sub("^[^0-9]*([0-9]+).*$", "\\1", line)) / 1024 else 0
    }
    peak <- pmax(peak, c(kb("RssAnon"), kb("RssFile")))
  }
  unlink(pid_file)
  out <- readLines(out_file)
  if (!length(grep("^RESULT", out))) stop("child failed:\n", paste(out, collapse = "\n"))
  attr(out, "peak") <- peak
  out
}

# --- 1. the design on disk (KORVANE_BIG_FIT=0 skips 1 and 2) -----------------
if (env_num("KORVANE_BIG_FIT", 1) != 0) {
base <- sprintf("kvbig_%d_%d", n, p)
bin <- file.path(dir, paste0(base, ".bin"))
desc_file <- file.path(dir, paste0(base, ".desc"))
yfile <- file.path(dir, paste0(base, "_y.rds"))
cleanup <- function() unlink(c(bin, desc_file, yfile))
if (!nzchar(Sys.getenv("KORVANE_BIG_KEEP"))) on.exit(cleanup(), add = TRUE)
size_gb <- n * p * 8 / 1024^3
cat(sprintf("design %g x %g doubles: %.1f GB on disk in %s; machine memory %.1f GB\n",
            n, p, size_gb, dir, mem_total_gb))

t_gen <- if (file.exists(bin) && file.exists(yfile)) c(elapsed = 0) else system.time(run_child(c(
  "suppressPackageStartupMessages(library(bigmemory))",
  sprintf("n <- %.0f; p <- %.0f", n, p),
  sprintf("bx <- filebacked.big.matrix(n, p, type = 'double', backingfile = '%s',
             descriptorfile = '%s', backingpath = '%s')",
          basename(bin), basename(desc_file), dir),
  "set.seed(1)",
  "support <- sort(sample.int(p, 40)); coefs <- rnorm(40, sd = 0.5)",
  "y <- rnorm(n)",
  "rho <- 0.6; prev <- rnorm(n)",
  "block <- max(1, floor(2e8 / n))  # about 1.6 GB of values at a time",
  "for (first in seq(1, p, by = block)) {",
  "  cols <- first:min(p, first + block - 1)",
  "  xb <- matrix(0, n, length(cols))",
  "  for (k in seq_along(cols)) { prev <- rho * prev + sqrt(1 - rho^2) * rnorm(n); xb[, k] <- prev }",
  "  hit <- match(support, cols, 0L)",
  "  if (any(hit > 0)) y <- y + drop(xb[, hit, drop = FALSE] %*% coefs[hit > 0])",
  "  bx[, cols] <- xb",
  "  rm(xb); flush(bx)",
  "}",
  sprintf("saveRDS(y, '%s')", yfile))))
cat(sprintf("written in %.0f s\n", t_gen[["elapsed"]]))

# --- 2. the path, in a process that only maps the file -----------------------
out <- run_child(c(
  "suppressPackageStartupMessages({library(korvane); library(bigmemory)})",
  sprintf("desc <- dget('%s'); y <- readRDS('%s')", desc_file, yfile),
  "if (!inherits(desc, 'big.matrix.descriptor')) desc <- new('big.matrix.descriptor', description = desc)",
  "sweeps <- NULL",
  "trace(korvane:::engine_path, exit = quote(sweeps <<- c(sweeps, sum(returnValue()$sweeps))),",
  "      print = FALSE, where = asNamespace('korvane'))",
  "hwm0 <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
  "t <- system.time(fit <- korvane(desc, y, alpha = 1, nlambda = 20, lambda.min.ratio = 0.1))",
  "hwm <- as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE)))",
  "cat(sprintf('RESULT %.2f %.2f %d %d %.1f %.1f %.2f\\n', t[['elapsed']], sum(sweeps),",
  "            length(fit$lambda), fit$df[length(fit$df)], hwm0 / 1024, hwm / 1024,",
  "            as.numeric(object.size(fit)) / 1024^2))"), watch = TRUE)
res <- as.numeric(strsplit(sub("^RESULT ", "", grep("^RESULT", out, value = TRUE)), " ")[[1]])
cat(sprintf(paste0("lasso path, 20 values to 0.1 lambda_max, standardized: %.1f s, %.2f design ",
                   "sweeps (column statistics not counted: one more pass), %d fits, %d nonzero ",
                   "at the last\npeak resident memory %.0f MB (R alone %.0f MB) = %.1f %% of the ",
                   "design's %.1f GB, %.1f %% of the machine's %.1f GB; fit object %.2f MB\n"),
            res[1], res[2], res[3], res[4], res[6], res[5], 100 * res[6] / 1024 / size_gb,
            size_gb, 100 * res[6] / 1024 / mem_total_gb, mem_total_gb, res[7]))
pk <- attr(out, "peak")
cat(sprintf(paste0("of which, at their peaks: R's own memory (anonymous) %.0f MB = %.2f %% of the ",
                   "design; pages of the mapped file %.0f MB (page cache held in the map, ",
                   "reclaimed by the kernel under pressure)\n"),
            pk[["anon"]], 100 * pk[["anon"]] / 1024 / size_gb, pk[["file"]]))
if (!nzchar(Sys.getenv("KORVANE_BIG_KEEP"))) cleanup()
}

# --- 3. cross-validation on two workers: descriptors, not data ---------------
if (env_num("KORVANE_BIG_CV", 1) != 0) {
  suppressPackageStartupMessages(library(future))
  cn <- env_num("KORVANE_CV_ROWS", 2000)
  cp <- env_num("KORVANE_CV_COLS", 20000)
  cdir <- tempfile("kvcv")
  dir.create(cdir)
  on.exit(unlink(cdir, recursive = TRUE), add = TRUE)
  set.seed(2)
  x <- matrix(rnorm(cn * cp), cn, cp)
  beta <- numeric(cp)
  beta[sample.int(cp, 20)] <- rnorm(20, sd = 2)
  y <- drop(x %*% beta) + rnorm(cn)
  bx <- as.big.matrix(x, type = "double", backingfile = "x.bin", descriptorfile = "x.desc",
                      backingpath = cdir)
  rm(x)
  foldid <- sample(rep_len(1:10, cn))
  cv_run <- function() cv_korvane(bx, y, alpha = 1, foldid = foldid)
  workers <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths())
  plans <- list(sequential = function() plan(sequential),
                cluster = function() plan(cluster, workers = workers),
                multicore = function() plan(multicore, workers = 2))
  best <- c(sequential = Inf, cluster = Inf, multicore = Inf)
  ref <- NULL
  same <- TRUE
  for (r in seq_len(reps)) {
    for (nm in names(plans)) {
      plans[[nm]]()
      t <- system.time(cv <- cv_run())[["elapsed"]]
      best[[nm]] <- min(best[[nm]], t)
      if (is.null(ref)) ref <- cv else same <- same && identical(cv$cvm, ref$cvm)
    }
    cat(sprintf("run %d: sequential %.2f s, cluster %.2f s, multicore %.2f s\n", r,
                best[["sequential"]], best[["cluster"]], best[["multicore"]]))
  }
  plan(sequential)
  parallel::stopCluster(workers)
  su_cl <- best[["sequential"]] / best[["cluster"]]
  su_mc <- best[["sequential"]] / best[["multicore"]]
  cat(sprintf(paste0("CV of a file-backed %g x %g design (10 folds, lasso): speed-up on 2 ",
                     "workers: cluster %.2f x, multicore %.2f x; cluster / multicore %.3f ",
                     "(goal >= 0.9: %s); results identical: %s\n"),
              cn, cp, su_cl, su_mc, su_cl / su_mc, if (su_cl / su_mc >= 0.9) "met" else "NOT met",
              same))
}
