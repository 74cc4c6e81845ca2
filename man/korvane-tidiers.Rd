\name{korvane-tidiers}
\alias{korvane-tidiers}
\alias{tidy.korvane}
\alias{tidy.korvane_formula}
\alias{glance.korvane}
\alias{tidy.cv_korvane}
\alias{glance.cv_korvane}
\title{Tidy data frames of korvane fits for broom}
\description{
Methods of the generics \code{tidy()} and \code{glance()} (package
\pkg{generics}, re-exported by \pkg{broom}) for paths and their
cross-validation. They are registered when \pkg{generics} is loaded, for
example by \code{library(broom)}, and return the columns broom's tidiers of
glmnet fits return.
}
\details{
\code{tidy(x, return_zeros = FALSE)} for a \code{"korvane"} fit: one row per
coefficient and fit, with columns \code{term} (\code{"(Intercept)"} or the
column name), \code{step} (the index of the fit), \code{estimate},
\code{lambda} and \code{dev.ratio}; zero coefficients are left out unless
\code{return_zeros = TRUE}.

For a fit of a formula (\code{\link{korvane.formula}}), \code{term} stays
the coefficient's name, as broom's tidiers name it, and three columns follow
it: \code{formula_term} (the term of the formula the column belongs to),
\code{group} (its group: the theme, or the term itself) and \code{level}
(the factor level, levels joined by \code{":"} in an interaction, or the
column of a basis; \code{NA} for a numeric variable and the intercept).

\code{glance(x)} for a \code{"korvane"} fit: \code{nulldev}, \code{npasses}
and \code{nobs}.

\code{tidy(x)} for a \code{"cv_korvane"} result: one row per penalty value,
with \code{lambda}, \code{estimate} (mean held-out error),
\code{std.error}, \code{conf.low} and \code{conf.high} (one standard error
either side) and \code{nzero}.

\code{glance(x)} for a \code{"cv_korvane"} result: \code{lambda.min},
\code{lambda.1se} and \code{nobs}.

The results are tibbles when \pkg{tibble} is installed, data frames
otherwise.
}
\seealso{\code{\link{korvane}}, \code{\link{cv_korvane}}}
\examples{
if (requireNamespace("broom", quietly = TRUE)) {
  fit <- with(korvane_example, korvane(x, y, group = group, nlambda = 20))
  head(broom::tidy(fit))
  broom::glance(fit)
  set.seed(1)
  cv <- with(korvane_example, cv_korvane(x, y, group = group, nlambda = 20, nfolds = 5))
  head(broom::tidy(cv))
  broom::glance(cv)
}
}
\keyword{methods}
