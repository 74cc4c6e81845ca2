# Designs that live in a file or in shared memory (bigmemory's big.matrix),
# read in place through a map of their file, and coefficient paths stored as
# compressed-column matrices.

# A file-backed copy of `x` in a directory of its own under the session's
# temporary directory (removed with it).
big_fixture <- function(x, dir = new_dir()) {
  bigmemory::as.big.matrix(x, type = "double", backingfile = "x.bin",
                           descriptorfile = "x.desc", backingpath = dir)
}

new_dir <- function() {
  d <- tempfile("kvbig")
  dir.create(d)
  d
}

test_that("an R matrix, a dgCMatrix and a file-backed big.matrix give the same fits", {
  skip_if_not_installed("bigmemory")
  pr <- nested_problem(31, n = 80)
  bx <- big_fixture(pr$x)
  sx <- Matrix::Matrix(pr$x, sparse = TRUE)
  cases <- expand.grid(family = c("gaussian", "binomial"), standardize = c(TRUE, FALSE),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    y <- if (cs$family == "binomial") pr$y > median(pr$y) else pr$y
    fit <- function(x) {
      korvane(x, y, family = cs$family, group = pr$group, subgroup = pr$subgroup,
              alpha = 0.5, standardize = cs$standardize, nlambda = 25)
    }
    dense <- fit(pr$x)
    big <- fit(bx)
    sparse <- fit(sx)
    # the same columns, read through the same kernels: the same bits
    expect_identical(big$beta, dense$beta)
    expect_identical(big$a0, dense$a0)
    expect_identical(big$lambda, dense$lambda)
    expect_identical(big$dev.ratio, dense$dev.ratio)
    # a compressed design centres implicitly: the same fits to rounding
    expect_equal(as.matrix(sparse$beta), as.matrix(dense$beta), tolerance = 1e-9)
    expect_equal(sparse$a0, dense$a0, tolerance = 1e-9)
    # predictions from the mapped design and from its rows in memory
    expect_equal(predict(big, bx, s = big$lambda[c(5, 20)]),
                 predict(dense, pr$x, s = big$lambda[c(5, 20)]), tolerance = 1e-12)
  }
})

test_that("a shared-memory big.matrix and a sub-matrix of a file-backed one fit in place", {
  skip_if_not_installed("bigmemory")
  pr <- nested_problem(32, n = 70)
  sh <- bigmemory::big.matrix(nrow(pr$x), ncol(pr$x), type = "double")
  sh[, ] <- pr$x
  expect_identical(korvane(sh, pr$y, nlambda = 20)$beta, korvane(pr$x, pr$y, nlambda = 20)$beta)
  # rows and columns inside the stored matrix: the map starts inside it and
  # skips the stored rows below the design's
  bx <- big_fixture(pr$x)
  sub <- bigmemory::sub.big.matrix(bx, firstRow = 6, lastRow = 65, firstCol = 3, lastCol = 14)
  xs <- pr$x[6:65, 3:14]
  a <- korvane(sub, pr$y[6:65], nlambda = 20)
  b <- korvane(xs, pr$y[6:65], nlambda = 20)
  expect_identical(unname(as.matrix(a$beta)), unname(as.matrix(b$beta)))
  expect_identical(a$a0, b$a0)
})

test_that("a warm-start state walks a mapped design as it walks the matrix", {
  skip_if_not_installed("bigmemory")
  pr <- nested_problem(33, n = 60)
  bx <- big_fixture(pr$x)
  lam <- korvane(pr$x, pr$y, group = pr$group, nlambda = 10)$lambda[c(3, 6)]
  walk <- function(x) {
    st <- korvane_state(x, pr$y, group = pr$group)
    for (l in lam) st <- korvane_step(st, l)
    st
  }
  a <- walk(bx)
  b <- walk(pr$x)
  expect_identical(a$beta, b$beta)
  expect_identical(a$a0, b$a0)
  # a state sent to another process keeps the descriptor, not the data, and
  # maps the file again there
  c2 <- unserialize(serialize(a, NULL))
  expect_lt(length(serialize(a$x, NULL)), 20000)
  expect_identical(korvane_step(c2, lam[2] / 2)$beta, korvane_step(b, lam[2] / 2)$beta)
})

test_that("a fit that releases the mapped pages behind its sweeps is the same fit", {
  skip_if_not_installed("bigmemory")
  skip_if_not(file.exists("/proc/self/smaps"), "no /proc/self/smaps")
  set.seed(41)
  n <- 1500
  p <- 90
  x <- matrix(rnorm(n * p), n, p) * rep(c(1, 3, 0.5), each = n, length.out = n * p)
  y <- drop(x[, c(2, 3, 17, 40, 41, 77)] %*% c(1, -0.8, 0.6, 0.5, -0.5, 0.4)) + rnorm(n)
  group <- rep(1:30, each = 3)
  dir <- new_dir()
  bx <- big_fixture(x, dir)
  desc <- bigmemory::describe(bx)
  rm(bx)
  invisible(gc())
  file <- normalizePath(file.path(dir, "x.bin"))
  # resident kB of korvane's read-only maps of the file
  mapped_kb <- function() {
    sm <- readLines("/proc/self/smaps")
    head <- grep("^[0-9a-f]+-[0-9a-f]+ ", sm)
    ours <- head[grepl(" r--s ", sm[head]) & endsWith(sm[head], file)]
    sum(vapply(ours, function(h) {
      rss <- grep("^Rss:", sm[(h + 1):min(length(sm), h + 30)], value = TRUE)[1]
      as.numeric(sub("^Rss:\\s+([0-9]+).*$", "\\1", rss))
    }, 0))
  }
  fits <- function(release) {
    old <- options(korvane.big_release = release)
    on.exit(options(old))
    list(korvane(desc, y, group = group, alpha = 0.6, nlambda = 30),
         korvane(desc, y > median(y), family = "binomial", group = group, alpha = 0.6,
                 nlambda = 20, standardize = FALSE))
  }
  # above a threshold of 0 bytes every mapped design releases its pages, in
  # chunks of 64 kB here (8 columns); at the default (half the machine's
  # memory) a 1 MB design keeps them
  released <- fits(0)
  kb_released <- mapped_kb()
  kept <- fits(-1)
  kb_kept <- mapped_kb()
  expect_gt(kb_kept, 0.9 * n * p * 8 / 1024)
  expect_lt(kb_released, 0.25 * kb_kept)
  dense <- korvane(x, y, group = group, alpha = 0.6, nlambda = 30)
  for (k in 1:2) {
    expect_identical(released[[k]]$beta, kept[[k]]$beta)
    expect_identical(released[[k]]$a0, kept[[k]]$a0)
    expect_identical(released[[k]]$lambda, kept[[k]]$lambda)
  }
  expect_identical(released[[1]]$beta, dense$beta)
  expect_error(korvane(desc, y, nlambda = 5), NA)
  old <- options(korvane.big_release = "a lot")
  on.exit(options(old))
  expect_error(korvane(desc, y, nlambda = 5), "korvane.big_release")
})

test_that("big matrices that cannot be read in place are refused, naming the argument", {
  skip_if_not_installed("bigmemory")
  pr <- nested_problem(34, n = 40)
  ib <- bigmemory::big.matrix(40, 3, type = "integer", init = 1L)
  expect_error(korvane(ib, pr$y), "'x' must be a big.matrix of type \"double\", not \"integer\"")
  cb <- bigmemory::big.matrix(40, 3, type = "char", init = 1L)
  expect_error(cv_korvane(cb, pr$y), "'x' must be a big.matrix of type \"double\", not \"char\"")
  bx <- big_fixture(pr$x)
  expect_error(korvane(bx, pr$y[-1]), "'y' must have one value per row of 'x' \\(40\\)")
  # a descriptor whose file is gone
  dir <- new_dir()
  gone <- big_fixture(pr$x, dir)
  desc <- bigmemory::describe(gone)
  file.remove(file.path(dir, "x.bin"))
  expect_error(korvane(desc, pr$y), "'x': the backing file of the big.matrix, .* is missing")
  expect_error(korvane_state(desc, pr$y), "backing file of the big.matrix")
  # a file shorter than its descriptor says: refused before anything reads past its end
  dir2 <- new_dir()
  short <- big_fixture(pr$x, dir2)
  d2 <- bigmemory::describe(short)
  writeBin(numeric(10), file.path(dir2, "x.bin"))
  expect_error(korvane(d2, pr$y), "'x': the big.matrix cannot be read: .*fewer than")
  # newx of the wrong width
  fit <- korvane(bx, pr$y, nlambda = 5)
  nb <- big_fixture(pr$x[, 1:3])
  expect_error(predict(fit, nb), "'newx' must have 16 columns")
})

test_that("cross-validation on a file-backed design ships its descriptor and matches sequential", {
  skip_if_not_installed("bigmemory")
  skip_if_not_installed("future")
  pr <- nested_problem(35, n = 72)
  bx <- big_fixture(pr$x)
  foldid <- rep(1:4, length.out = 72)
  run <- function(x) {
    cv_korvane(x, pr$y, group = pr$group, subgroup = pr$subgroup, nlambda = 12, alpha = 0.5,
               foldid = foldid)
  }
  old <- future::plan(future::sequential)
  on.exit(future::plan(old), add = TRUE)
  seq_big <- run(bx)
  seq_mem <- run(pr$x)
  # the folds' fits on the mapped design weigh the held-out rows zero: the
  # same minima as the fits on the training rows
  expect_equal(seq_big$cvm, seq_mem$cvm, tolerance = 1e-6)
  expect_identical(seq_big$fit$beta, seq_mem$fit$beta)
  future::plan(future::multisession, workers = 2)
  par_big <- run(bx)
  expect_identical(par_big$cvm, seq_big$cvm)
  expect_identical(par_big$cvsd, seq_big$cvsd)
  expect_identical(par_big$fit$beta, seq_big$fit$beta)
})

test_that("coefficient paths are compressed-column matrices, never dense", {
  pr <- nested_problem(36, n = 60)
  fit <- korvane(pr$x, pr$y, group = pr$group, nlambda = 30)
  expect_s4_class(fit$beta, "dgCMatrix")
  expect_identical(dim(fit$beta), c(16L, length(fit$lambda)))
  expect_identical(colnames(fit$beta), paste0("s", seq_along(fit$lambda) - 1L))
  # no explicit zeros are stored, and df counts the stored entries
  expect_true(all(fit$beta@x != 0))
  expect_identical(as.integer(diff(fit$beta@p)), as.integer(fit$df))
  expect_s4_class(coef(fit), "dgCMatrix")
  expect_s4_class(coef(fit, s = fit$lambda[c(4, 9)] * 1.01), "dgCMatrix")
  skip_on_os("windows")
  skip_if(!nzchar(Sys.which("bash")))
  # 1e6 columns and 150 values: a dense coefficient matrix would take 1.2 GB,
  # more than the child process may map
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "suppressMessages(library(korvane))",
    "set.seed(1)",
    "x <- Matrix::rsparsematrix(60, 1e6, nnz = 3e5)",
    "y <- as.vector(x[, 1:5] %*% c(3, -2, 2, 1, -1)) + rnorm(60)",
    "fit <- korvane(x, y, alpha = 1, nlambda = 150, lambda.min.ratio = 0.3)",
    "cat(class(fit$beta), dim(fit$beta), fit$df[150] == diff(fit$beta@p)[150], '\\n')"),
    script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- system2("bash", c("-c", shQuote(sprintf("ulimit -v 1300000; '%s' '%s' 2>&1",
                                                 rscript, script))), stdout = TRUE)
  expect_identical(trimws(out[length(out)]), "dgCMatrix 1000000 150 TRUE")
})
