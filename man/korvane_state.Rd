\name{korvane_state}
\alias{korvane_state}
\alias{korvane_step}
\alias{coef.korvane_state}
\alias{predict.korvane_state}
\alias{print.korvane_state}
\title{Least-squares fits one penalty value at a time, each warm-started}
\description{
\code{korvane_state} prepares a least-squares problem with a group and
per-column penalty; \code{korvane_step} fits it at one group-level penalty
value, starting from the fit held in the state, and returns the state with
the new fit. Walking a decreasing sequence of values step by step gives the
same fits as a path, and lets the caller decide after each fit whether and
where to go on.
}
\usage{
korvane_state(x, y, group = seq_len(ncol(x)), lambda_factor = 1,
              group_weight = NULL, var_weight = NULL,
              lower = -Inf, upper = Inf, intercept = TRUE,
              tol = 1e-12, max_passes = 1e6, max_active_groups = NULL)
korvane_step(state, lambda, search = FALSE)
\method{coef}{korvane_state}(object, ...)
\method{predict}{korvane_state}(object, newx, ...)
\method{print}{korvane_state}(x, ...)
}
\arguments{
  \item{x, y, group, group_weight, var_weight, lower, upper, intercept, tol}{as
    for \code{\link{korvane}}; \code{x} dense or sparse. Groups have no
    subgroups here.}
  \item{lambda_factor}{the per-column penalty value is \code{lambda_factor}
    times the group-level value.}
  \item{max_passes}{limit on the passes of one call of \code{korvane_step}.}
  \item{max_active_groups}{limit on the number of groups that may become
    nonzero over all steps; default the number of groups.}
  \item{state, object}{a state from \code{korvane_state} or
    \code{korvane_step}; for \code{print}, \code{x}.}
  \item{lambda}{the group-level penalty value to fit at.}
  \item{search}{\code{TRUE} to lower \code{lambda} by factors of 0.99 while no
    group has become nonzero yet, so that the fit returned is the first one
    with a nonzero group (or, when no group can enter, the fit at a value
    about \code{1e-6} times \code{lambda}). Column 1, never penalized, makes
    its group nonzero as soon as its gradient is not zero.}
  \item{newx}{matrix with the columns of \code{x}; default \code{x} itself.}
  \item{...}{ignored.}
}
\details{
The objective at value \eqn{\lambda} is that of \code{\link{korvane}} without
subgroup terms, with element-level value \code{lambda_factor * lambda}.
Column 1 is never penalized. The strong rule of each step screens with the
value of the previous step (\eqn{2\lambda - \lambda_{prev}}{2 lambda - previous}),
so steps along a decreasing sequence are cheapest; any order is allowed.

A step that reaches \code{max_passes}, or makes more than
\code{max_active_groups} groups nonzero, is an error; the state passed in is
unchanged.
}
\value{
A state of class \code{"korvane_state"}: a list holding the problem and the
fit, in particular \code{a0} and \code{beta} (intercept and coefficients),
\code{lambda} (the value fitted, lowered by a search), \code{residual},
\code{n_nonzero_groups}, \code{npasses} (over all steps) and \code{steps}.
\code{coef} returns the intercept and the coefficients, \code{predict} the
fitted values for \code{newx}.
}
\seealso{\code{\link{korvane}}}
\examples{
set.seed(1)
x <- matrix(rnorm(100 * 10), 100)
y <- x[, 2] - x[, 5] + rnorm(100)
st <- korvane_state(x, y, lambda_factor = 0.5)
top <- max(abs(crossprod(x, y - mean(y)))) / nrow(x)
for (lam in top * c(0.8, 0.4, 0.2, 0.1)) {
  st <- korvane_step(st, lam)
  if (st$n_nonzero_groups >= 3) break  # stop once three groups are in
}
st
coef(st)
}
\keyword{regression}
