\name{korvane-methods}
\alias{korvane-methods}
\alias{print.korvane}
\alias{coef.korvane}
\alias{predict.korvane}
\alias{plot.korvane}
\alias{plot.korvane_multi}
\alias{summary.korvane}
\alias{print.summary.korvane}
\alias{deviance.korvane}
\alias{nobs.korvane}
\title{Methods for fitted korvane paths}
\description{
Print and summarise the path, extract coefficients, predict, and plot the
coefficient paths of a \code{"korvane"} fit.
}
\usage{
\method{print}{korvane}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{korvane}(object, s = NULL, exact = FALSE, ...)
\method{predict}{korvane}(object, newx, s = NULL,
        type = c("link", "response", "coefficients", "nonzero", "class"),
        exact = FALSE, newoffset = NULL, ...)
\method{plot}{korvane}(x, xvar = c("lambda", "norm", "dev"), label = FALSE,
     legend = NULL, col = NULL, sign.lambda = 1, ...)
\method{plot}{korvane_multi}(x, xvar = c("lambda", "norm", "dev"), label = FALSE,
     type.coef = c("coef", "2norm"), ...)
\method{summary}{korvane}(object, ...)
\method{deviance}{korvane}(object, ...)
\method{nobs}{korvane}(object, ...)
}
\arguments{
  \item{x, object}{a fit returned by \code{\link{korvane}}.}
  \item{digits}{significant digits for the penalty values.}
  \item{s}{\code{NULL} for every fit of the path, or non-negative penalty
    values at which coefficients are wanted.}
  \item{exact}{\code{FALSE} to interpolate between the fits of the path;
    \code{TRUE} to refit the path with the values of \code{s} added to its
    own and return the fits at \code{s}, as glmnet does. The refit needs the
    data: pass \code{x = } and \code{y = } in \code{...} (and any other
    argument of the call to change); the other arguments of the fit's call
    are evaluated again where \code{coef} is called. A fit of a formula
    refits its own call, finding \code{data} as the call names it (or
    given again as \code{data = }); see \code{\link{korvane.formula}}.}
  \item{newx}{numeric or logical matrix (logical values read as 0 and 1,
    as \code{korvane} reads them), dense or sparse, a file-backed or shared
    \code{big.matrix} of doubles (read in place), or a data frame of
    numeric columns, with the same columns as the \code{x} of the fit (a
    single row may be given as a vector). Not needed for \code{type =
    "coefficients"} or \code{"nonzero"}.}
  \item{type}{\code{"link"}: the linear predictor (the offset included);
    \code{"response"}: the fitted mean, the inverse link of the linear
    predictor (for a logistic fit the probability of the second class, for
    a Poisson fit the expected count, for least squares the linear predictor
    itself); \code{"class"}: for a fit to two classes, the predicted class; \code{"coefficients"}: the
    coefficients at \code{s}, as \code{coef}; \code{"nonzero"}: the indices
    of the nonzero coefficients at each value of \code{s}, a list. A unique
    abbreviation is accepted.}
  \item{newoffset}{the offset of the rows of \code{newx}, one value per row:
    required when the fit was made with an \code{offset}, refused otherwise.}
  \item{sign.lambda}{\code{1} to draw \eqn{\log(\lambda)}{log(lambda)},
    \code{-1} to draw \eqn{-\log(\lambda)}{-log(lambda)} (the path then
    grows from left to right), for \code{xvar = "lambda"}.}
  \item{xvar}{the x axis: \code{"lambda"}, \eqn{\log(\lambda)}{log(lambda)};
    \code{"norm"}, the L1 norm of the coefficients; \code{"dev"}, the
    fraction of the deviance explained.}
  \item{label}{\code{TRUE} to write the names of the nonzero coefficients at
    the end of their paths.}
  \item{type.coef}{for a multinomial or mgaussian fit: \code{"coef"}, one
    panel per class (or response) with its coefficients; \code{"2norm"},
    one panel with the Euclidean norm of each variable's coefficients over
    the classes. The other arguments of \code{plot} apply to every panel.}
  \item{legend}{\code{TRUE} to name the groups in a legend in the right
    margin; by default, when some group holds more than one column.}
  \item{col}{line colours, one per column of \code{x}; by default one style
    per group (see Details).}
  \item{...}{further arguments: passed to \code{\link[graphics]{matplot}} by
    \code{plot}; for \code{coef} and \code{predict} with \code{exact =
    TRUE}, the data (\code{x}, \code{y}) and arguments of the refit;
    ignored otherwise.}
}
\details{
\code{coef} returns a sparse matrix (class \code{"dgCMatrix"}, as glmnet's) with the intercept in its first row and one
column per requested penalty value. A value of \code{s} that is on the path
gives that fit exactly. Between two fitted values the coefficients are
interpolated linearly in lambda, which is only an approximation of the fit
at \code{s}; outside the range of the path, the first or the last fit is
returned. For exact fits at chosen values use \code{exact = TRUE} with the
data, or pass the values as \code{lambda} to \code{\link{korvane}}.

\code{predict} returns \code{newx \%*\% beta + a0 + newoffset} (or, with
\code{type = "response"} or \code{"class"}, its fitted mean or class),
one column per value of \code{s} (every fit when \code{s = NULL}).

\code{print} shows, as glmnet does, for every fit the number of nonzero
coefficients (\code{Df}), the percentage of the null deviance explained
(\code{\%Dev}) and the penalty value (\code{Lambda}).

\code{deviance} returns the deviance of every fit (residual sum of squares,
or twice the negative log-likelihood), \code{nobs} the number of
observations.

\code{plot} draws each coefficient against \eqn{\log(\lambda)}{log(lambda)}
(fits at \eqn{\lambda = 0}{lambda = 0} left out), the L1 norm of the
coefficients or the fraction of the deviance explained, with the number of
nonzero coefficients on the top axis. The columns of a group share a
colour and a line type. Seven colours that colour-blind readers tell apart,
crossed with three line types, go to the first 21 groups to enter the
path; later groups are drawn in grey, under the others, and counted in the
legend as \dQuote{other groups}.

\code{summary} lists the groups in the order they enter the path: their
number of columns, the index, penalty value and fraction of the deviance
explained of the first fit where they are nonzero, and their nonzero
columns in the last fit (the printed table fits in 80 columns: group names
longer than 30 characters are cut). Its value holds the table as
\code{groups}, with columns \code{group}, \code{columns},
\code{entry_step}, \code{entry_lambda}, \code{entry_dev.ratio} and
\code{nonzero_last}.
}
\value{
\code{coef}: a matrix of \code{ncol(x) + 1} rows. \code{predict}: a matrix
with one row per row of \code{newx} and one column per value of \code{s}
(for \code{"coefficients"}, the matrix of \code{coef}; for
\code{"nonzero"}, a list of column indices, one element per value of
\code{s}). \code{print} and \code{plot}: their
argument, invisibly.
}
\seealso{\code{\link{korvane}}}
\examples{
fit <- with(korvane_example,
            korvane(x, y, group = group, subgroup = subgroup, nlambda = 20))
print(fit)
b <- coef(fit, s = c(0.1, fit$lambda[5]))
## the fit at 0.1 itself rather than the interpolation: the refit takes the
## data again, and finds the call's other arguments (group, subgroup) where
## coef() is called
b_exact <- with(korvane_example, coef(fit, s = 0.1, exact = TRUE, x = x, y = y))
predict(fit, s = fit$lambda[5], type = "nonzero")
head(predict(fit, korvane_example$x[1:3, ], s = fit$lambda[5]))
plot(fit, label = TRUE)
plot(fit, xvar = "dev")
summary(fit)
}
\keyword{methods}
