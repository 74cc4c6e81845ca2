\name{korvane-package}
\alias{korvane-package}
\docType{package}
\title{Penalized regression paths with a nested sparse-group-lasso penalty}
\description{
Fits regularization paths of linear models whose penalty combines a norm per
group of variables, norms of subgroups nested inside each group and an
absolute value per variable, with a box per group and an optional
unpenalized intercept. The fits are computed by compiled block coordinate
descent with strong-rule screening and full optimality checks.
}
\details{
The user function is \code{\link{korvane}}; its fits have
\code{\link[=korvane-methods]{print}}, \code{coef}, \code{predict} and
\code{plot} methods. \code{\link{korvane_example}} is a small simulated data
set with groups and subgroups.

A demonstration script is installed with the package:
\code{Rscript system.file("scripts", "main.R", package = "korvane")}.
}
\keyword{package}
