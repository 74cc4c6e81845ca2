\name{korvane-methods}
\alias{korvane-methods}
\alias{print.korvane}
\alias{coef.korvane}
\alias{predict.korvane}
\alias{plot.korvane}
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
\method{coef}{korvane}(object, s = NULL, ...)
\method{predict}{korvane}(object, newx, s = NULL,
        type = c("link", "response", "class"), newoffset = NULL, ...)
\method{plot}{korvane}(x, xvar = c("lambda", "norm", "dev"), label = FALSE,
     legend = NULL, col = NULL, ...)
\method{summary}{korvane}(object, ...)
\method{deviance}{korvane}(object, ...)
\method{nobs}{korvane}(object, ...)
}
\arguments{
  \item{x, object}{a fit returned by \code{\link{korvane}}.}
  \item{digits}{significant digits for the penalty values.}
  \item{s}{\code{NULL} for every fit of the path, or non-negative penalty
    values at which coefficients are wanted.}
  \item{newx}{numeric or logical matrix (logical values read as 0 and 1,
    as \code{korvane} reads them), dense or sparse, with the same columns as
    the \code{x} of the fit (a single row may be given as a vector).}
  \item{type}{\code{"link"}: the linear predictor (the offset included);
    \code{"response"}: the fitted mean, the inverse link of the linear
    predictor (for a logistic fit the probability of the second class, for
    a Poisson fit the expected count, for least squares the linear predictor
    itself); \code{"class"}: for a fit to two classes, the predicted class.}
  \item{newoffset}{the offset of the rows of \code{newx}, one value per row:
    required when the fit was made with an \code{offset}, refused otherwise.}
  \item{xvar}{the x axis: \code{"lambda"}, \eqn{\log(\lambda)}{log(lambda)};
    \code{"norm"}, the L1 norm of the coefficients; \code{"dev"}, the
    fraction of the deviance explained.}
  \item{label}{\code{TRUE} to write the names of the nonzero coefficients at
    the end of their paths.}
  \item{legend}{\code{TRUE} to name the groups in a legend in the right
    margin; by default, when some group holds more than one column.}
  \item{col}{line colours, one per column of \code{x}; by default one style
    per group (see Details).}
  \item{...}{further arguments: passed to \code{\link[graphics]{matplot}} by
    \code{plot}, ignored otherwise.}
}
\details{
\code{coef} returns a matrix with the intercept in its first row and one
column per requested penalty value. A value of \code{s} that is on the path
gives that fit exactly. Between two fitted values the coefficients are
interpolated linearly in lambda, which is only an approximation of the fit
at \code{s}; outside the range of the path, the first or the last fit is
returned. For exact fits at chosen values, pass them as \code{lambda} to
\code{\link{korvane}}.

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
columns in the last fit.
}
\value{
\code{coef}: a matrix of \code{ncol(x) + 1} rows. \code{predict}: a matrix
with one row per row of \code{newx}. \code{print} and \code{plot}: their
argument, invisibly.
}
\seealso{\code{\link{korvane}}}
\examples{
fit <- with(korvane_example,
            korvane(x, y, group = group, subgroup = subgroup, nlambda = 20))
print(fit)
b <- coef(fit, s = c(0.1, fit$lambda[5]))
head(predict(fit, korvane_example$x[1:3, ], s = fit$lambda[5]))
plot(fit, label = TRUE)
plot(fit, xvar = "dev")
summary(fit)
}
\keyword{methods}
