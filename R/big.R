## Designs that live in a file or in shared memory: a file-backed or shared
## bigmemory big.matrix of doubles (or its descriptor). The fits read the
## matrix in place through a read-only map of its file, so a design larger
## than memory fits; the operating system pages columns in as the solver's
## sweeps reach them.
##
## Inside, such a design is a "korvane_big": the matrix's description (where
## its file is, its layout) and a handle of the map, made on first use. The
## description is all that travels when the object is sent to another R
## process (a cross-validation worker); there the file is mapped again.

is_big_matrix <- function(x) {
  inherits(x, "big.matrix") || inherits(x, "big.matrix.descriptor")
}

is_big_design <- function(x) inherits(x, "korvane_big")

## The korvane_big of a big.matrix or its descriptor, checked: type double,
## columns in one block, its file (or shared segment) present and large
## enough. `name`: the argument, for the messages.
big_design <- function(x, name = "x") {
  if (is_big_design(x)) return(x)
  if (!requireNamespace("bigmemory", quietly = TRUE)) {
    stop("'", name, "' is a big.matrix, which needs the bigmemory package", call. = FALSE)
  }
  desc <- if (inherits(x, "big.matrix.descriptor")) x else {
    tryCatch(bigmemory::describe(x), error = function(e) {
      stop("'", name, "' is a big.matrix in private memory, which no other process (and ",
           "not the solver's map) can reach: create it file-backed ",
           "(bigmemory::filebacked.big.matrix) or in shared memory (shared = TRUE)",
           call. = FALSE)
    })
  }
  d <- desc@description
  if (!identical(d$type, "double")) {
    stop("'", name, "' must be a big.matrix of type \"double\", not \"", d$type, "\": ",
         "copy it into one of type \"double\" (bigmemory::deepcopy(x, type = \"double\", ...))",
         call. = FALSE)
  }
  if (isTRUE(d$separated)) {
    stop("'", name, "' is a big.matrix with separated columns: korvane reads matrices ",
         "stored in one block (separated = FALSE)", call. = FALSE)
  }
  shm <- identical(d$sharedType, "SharedMemory")
  if (shm) {
    path <- d$sharedName
  } else if (identical(d$sharedType, "FileBacked")) {
    path <- file.path(sub("/+$", "", d$dirname), d$filename)
    if (!file.exists(path)) {
      stop("'", name, "': the backing file of the big.matrix, ", path, ", is missing",
           call. = FALSE)
    }
  } else {
    stop("'", name, "' is a big.matrix of an unknown kind (", d$sharedType, ")", call. = FALSE)
  }
  n <- as.integer(d$nrow)
  p <- as.integer(d$ncol)
  if (n < 2L) stop("'", name, "' must have at least 2 rows", call. = FALSE)
  if (p < 1L) stop("'", name, "' must have at least 1 column", call. = FALSE)
  total <- as.double(d$totalRows)
  bytes <- 8 * total * as.double(d$totalCols)
  structure(list(
    descriptor = desc, path = path, shm = shm, bytes = bytes, n = n, p = p,
    stored_rows = as.integer(d$totalRows),
    offset = as.double(d$rowOffset[1L]) + as.double(d$colOffset[1L]) * total,
    rownames = d$rowNames, colnames = d$colNames,
    cache = new.env(parent = emptyenv())),
    class = "korvane_big")
}

## The handle of the map: the cached one, or a new map (the first use in
## this process).
big_handle <- function(x) {
  h <- x$cache$handle
  if (is.null(h) || !.Call(C_kv_design_mapped, h)) {
    h <- tryCatch(.Call(C_kv_map_design, list(x$path, x$shm, x$bytes)), error = function(e) {
      stop("'x': the big.matrix cannot be read: ", conditionMessage(e), call. = FALSE)
    })
    x$cache$handle <- h
  }
  h
}

## The size in bytes above which a fit releases the mapped pages of the
## columns behind its sweeps, so that its resident set stays small on a
## design larger than memory: option korvane.big_release (bytes), by default
## half the machine's memory (-1 tells the compiled code to look it up).
big_release_above <- function() {
  v <- getOption("korvane.big_release", -1)
  if (!is.numeric(v) || length(v) != 1L || is.na(v)) {
    stop("option 'korvane.big_release' must be one number of bytes", call. = FALSE)
  }
  as.double(v)
}

## The compiled entries' description of the design (see design_args).
big_args <- function(x) {
  list(sparse = 0L, n_obs = x$n, n_vars = x$p, big = big_handle(x),
       big_rows = x$stored_rows, big_offset = x$offset,
       big_release = big_release_above())
}

dim.korvane_big <- function(x) c(x$n, x$p)

dimnames.korvane_big <- function(x) {
  if (is.null(x$rownames) && is.null(x$colnames)) NULL else list(x$rownames, x$colnames)
}

## x[i, j]: the block as an R matrix, read from the map (rows and columns
## given by number, by name or as logical vectors; missing means all).
`[.korvane_big` <- function(x, i, j, ..., drop = TRUE) {
  rows <- if (missing(i)) NULL else big_index(i, x$n, x$rownames)
  cols <- if (missing(j)) seq_len(x$p) else big_index(j, x$p, x$colnames)
  out <- .Call(C_kv_design_block, c(big_args(x), list(cols = cols),
                                    if (!is.null(rows)) list(rows = rows)))
  rn <- if (!is.null(x$rownames)) x$rownames[rows %||% seq_len(x$n)]
  cn <- if (!is.null(x$colnames)) x$colnames[cols]
  if (!is.null(rn) || !is.null(cn)) dimnames(out) <- list(rn, cn)
  if (drop) out <- out[, , drop = TRUE]
  out
}

big_index <- function(i, n, names) {
  if (is.logical(i)) i <- which(rep_len(i, n))
  if (is.character(i)) i <- match(i, names)
  i <- as.integer(i)
  if (anyNA(i) || any(i < 1L | i > n)) stop("index out of range", call. = FALSE)
  i
}

## X[rows, cols] %*% coef for a mapped design, without the block in memory.
big_times <- function(x, cols, coef, rows = NULL) {
  coef <- as.matrix(coef)
  storage.mode(coef) <- "double"
  .Call(C_kv_design_times, c(big_args(x), list(cols = as.integer(cols), coef = coef),
                             if (!is.null(rows)) list(rows = as.integer(rows))))
}

print.korvane_big <- function(x, ...) {
  cat(sprintf("%d x %d design in %s '%s'\n", x$n, x$p,
              if (x$shm) "shared memory" else "the file", x$path))
  invisible(x)
}
