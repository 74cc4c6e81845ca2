\name{korvane_example}
\alias{korvane_example}
\docType{data}
\title{Simulated regression data with groups and nested subgroups}
\description{
A small simulated data set for trying \code{\link{korvane}}: 200
observations of 60 variables arranged in groups with nested subgroups.
}
\usage{korvane_example}
\format{
A list with
\describe{
  \item{\code{x}}{a 200 by 60 numeric matrix with named columns.}
  \item{\code{y}}{numeric response of length 200.}
  \item{\code{group}}{group id of each column: \code{"base"} for column 1,
    then \code{"A"} to \code{"F"}.}
  \item{\code{subgroup}}{subgroup id of each column (\code{"A1"},
    \code{"A2"}, \ldots), \code{NA} for column 1 and for the first column
    (\code{"A_head"}, \ldots) of each group, which lie in no subgroup.}
  \item{\code{beta}}{the coefficients used to simulate \code{y}.}
}
}
\details{
Column 1 (\code{base}) is a baseline covariate in a group of its own. Groups
\code{A} to \code{E} have 10 columns each: a column in no subgroup followed
by three subgroups of three columns; group \code{F} has such a column and
subgroups of three, three and two columns. The columns of a group share a common factor (correlation about
0.3); the values are rounded to three decimals.

The response is \code{2 + x \%*\% beta} plus standard normal noise, where the
signal lies in \code{base}; in group \code{A}, in its head and in subgroup
\code{A1}; in group \code{B}, in subgroup \code{B2} only (its head carries no
signal); and in group \code{C}, in its head and in two columns of subgroup
\code{C3}. Groups \code{D}, \code{E} and \code{F} are noise.

The script \code{data-raw/korvane_example.R} of the package sources builds the
data set from a fixed seed.
}
\examples{
str(korvane_example[c("group", "subgroup")])
fit <- with(korvane_example,
            korvane(x, y, group = group, subgroup = subgroup, nlambda = 30))
## groups of the fit with ten nonzero coefficients
with(korvane_example, unique(group[fit$beta[, which(fit$df >= 10)[1]] != 0]))
}
\keyword{datasets}
