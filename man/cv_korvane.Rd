\name{cv_korvane}
\alias{cv_korvane}
\alias{print.cv_korvane}
\alias{coef.cv_korvane}
\alias{predict.cv_korvane}
\title{Cross-validation of a korvane path}
\description{
Fits a path on all the data, refits it on each training part of a K-fold
split at the same penalty values, and scores the held-out part, to choose a
penalty value.
}
\usage{
cv_korvane(x, y, ..., nfolds = 10L, foldid = NULL,
           measure = c("default", "mse", "deviance", "class"))
\method{print}{cv_korvane}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{cv_korvane}(object, s = c("lambda_1se", "lambda_min"), ...)
\method{predict}{cv_korvane}(object, newx, s = c("lambda_1se", "lambda_min"), ...)
}
\arguments{
  \item{x, y}{design and response, as for \code{\link{korvane}}.}
  \item{...}{further arguments of \code{\link{korvane}} (\code{group},
    \code{subgroup}, \code{family}, \code{lambda}, \ldots); for
    \code{print}, \code{coef} and \code{predict}, passed on or ignored.}
  \item{nfolds}{number of folds (at least 2), used when \code{foldid} is
    \code{NULL}; observations are assigned at random, so set the seed for a
    reproducible split.}
  \item{foldid}{optional fold number of each observation.}
  \item{measure}{held-out error: \code{"mse"} (least squares, the default
    there), \code{"deviance"} (logistic, the default there: twice the mean
    logistic loss) or \code{"class"} (logistic: the misclassification
    rate).}
  \item{object}{a \code{"cv_korvane"} result; for \code{print}, \code{x}.}
  \item{s}{\code{"lambda_1se"}, \code{"lambda_min"} or penalty values.}
  \item{newx}{matrix with the columns of \code{x}.}
  \item{digits}{significant digits shown.}
}
\details{
The penalty values are those of the fit on all the data (for a generated
sequence, without its first value, the empty model). A fold whose path stops
early (at a limit, or at \code{max_nonzero_groups}) contributes to the values
it reached only.
}
\value{
A list of class \code{"cv_korvane"}: \code{lambda}, \code{cvm} (mean held-out
error per value), \code{cvsd} (its standard error), \code{nfolds_fitted}
(folds that reached each value), \code{measure}, \code{lambda_min} (the value
of smallest \code{cvm}), \code{lambda_1se} (the largest value whose
\code{cvm} is within one standard error of that minimum), \code{foldid} and
\code{fit}, the path on all the data. \code{coef} and \code{predict} use
\code{fit} at \code{s}.
}
\seealso{\code{\link{korvane}}}
\examples{
set.seed(1)
cv <- with(korvane_example,
           cv_korvane(x, y, group = group, subgroup = subgroup, nlambda = 30,
                      nfolds = 5))
cv
coef(cv)[1:6, ]
}
\keyword{regression}
