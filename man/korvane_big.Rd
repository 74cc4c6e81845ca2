\name{korvane_big}
\alias{korvane_big}
\alias{dim.korvane_big}
\alias{dimnames.korvane_big}
\alias{[.korvane_big}
\alias{print.korvane_big}
\title{Designs Read in Place from a File}
\description{
A file-backed or shared-memory \code{big.matrix} of doubles (package
\pkg{bigmemory}), or its descriptor, given as \code{x} to
\code{\link{korvane}}, \code{\link{cv_korvane}} or
\code{\link{korvane_state}} (or as \code{newx} to \code{predict}), is held
as a \code{"korvane_big"} object: the matrix's description and a read-only
map of its file, made in each R process on first use. Fits read the
columns from the map; nothing of the design is copied, and sending the
object to another process (a cross-validation worker, a saved warm-start
state) sends the description only.
}
\usage{
\method{dim}{korvane_big}(x)
\method{dimnames}{korvane_big}(x)
\method{[}{korvane_big}(x, i, j, ..., drop = TRUE)
\method{print}{korvane_big}(x, ...)
}
\arguments{
  \item{x}{a \code{"korvane_big"} object (the \code{x} of a warm-start
    state made from a \code{big.matrix}, for example).}
  \item{i, j}{rows and columns, by number, by name or as logical vectors;
    missing means all.}
  \item{drop}{\code{TRUE} to drop dimensions of extent one, as for a
    matrix.}
  \item{...}{ignored.}
}
\value{
\code{dim} and \code{dimnames} as for the matrix; \code{[} the block as an
R matrix, read from the file.
}
\details{
The matrix must be of type \code{"double"} and stored in one block
(\code{separated = FALSE}), file-backed or in shared memory (a
\code{big.matrix} in private memory has no file to map), and its file must
exist and hold the whole matrix: each of these is refused with an error
that names the argument. A sub-matrix (\code{bigmemory::sub.big.matrix}) is
read in place too. On a cluster, the file must lie on a file system that
every node mounts at the same path.
}
\seealso{\code{\link{korvane}}, \code{\link{cv_korvane}}}
\examples{
if (requireNamespace("bigmemory", quietly = TRUE)) {
  set.seed(1)
  x <- matrix(rnorm(200 * 20), 200)
  y <- drop(x[, 1:3] \%*\% c(2, -1, 1)) + rnorm(200)
  bx <- bigmemory::as.big.matrix(x, type = "double", backingfile = "x.bin",
                                 descriptorfile = "x.desc", backingpath = tempdir())
  fit <- korvane(bx, y)
  all.equal(as.matrix(fit$beta), as.matrix(korvane(x, y)$beta))
}
}
