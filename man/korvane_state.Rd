\name{korvane_state}
\alias{korvane_state}
\alias{korvane_state.default}
\alias{korvane_state.formula}
\alias{korvane_step}
\alias{predict.korvane_state_formula}
\alias{coef.korvane_state}
\alias{predict.korvane_state}
\alias{print.korvane_state}
\alias{coef.korvane_state_multi}
\alias{predict.korvane_state_multi}
\alias{print.korvane_state_multi}
\title{Fits one penalty value at a time, each warm-started}
\description{
\code{korvane_state} prepares the model of \code{\link{korvane}} (the same
arguments, the same objective); \code{korvane_step} fits it at one penalty
value, starting from the fit held in the state, and returns the state with
the new fit. Walking a decreasing sequence step by step gives the fits of
the path, and lets the caller decide after each fit whether and where to go
on.
}
\usage{
korvane_state(x, ...)
\method{korvane_state}{default}(x, y, family = c("gaussian", "binomial", "poisson", "cox",
              "multinomial", "mgaussian"),
              group = NULL, subgroup = NULL, alpha = 0.95, standardize = TRUE,
              intercept = TRUE, penalty.factor = NULL, group.weight = NULL,
              subgroup.factor = 1, lower.limits = -Inf, upper.limits = Inf,
              tol = 1e-12, maxit = 1e6, weights = NULL, offset = NULL,
              thresh = NULL, exclude = NULL,
              ties = c("breslow", "efron"), strata = NULL,
              type.multinomial = NULL, standardize.response = FALSE, ...)
\method{korvane_state}{formula}(formula, data = NULL, groups = NULL, subset, na.action,
              contrasts.arg = NULL, sparse = NULL, ...)
korvane_step(state, lambda)
\method{coef}{korvane_state}(object, s = NULL, ...)
\method{predict}{korvane_state}(object, newx, s = NULL,
        type = c("link", "response", "class"), newoffset = NULL, ...)
\method{predict}{korvane_state_formula}(object, newdata, s = NULL,
        type = c("link", "response", "class"), na.action = stats::na.pass, ...)
\method{print}{korvane_state}(x, ...)
\method{coef}{korvane_state_multi}(object, s = NULL, ...)
\method{predict}{korvane_state_multi}(object, newx, s = NULL,
        type = c("link", "response", "class"), newoffset = NULL, ...)
\method{print}{korvane_state_multi}(x, ...)
}
\arguments{
  \item{x, y, family, group, subgroup, alpha, standardize, intercept,
    penalty.factor, group.weight, subgroup.factor, lower.limits,
    upper.limits, tol, weights, offset, thresh, exclude, ties, strata,
    type.multinomial, standardize.response}{as for
    \code{\link{korvane}} (\code{exclude} may be a function of \code{x},
    \code{y} and \code{weights}, as there).}
  \item{formula, data, groups, subset, na.action, contrasts.arg, sparse}{a
    model formula and its data, as for \code{\link{korvane.formula}}: the
    design is built as \code{korvane()} builds it, and \code{predict} of the
    state then takes data frames.}
  \item{newdata}{for a state of a formula: a data frame holding the
    variables of the formula (see \code{\link{predict.korvane_formula}});
    without it, the rows of the state's own design.}
  \item{maxit}{limit on the passes of one call of \code{korvane_step}.}
  \item{state, object}{a state from \code{korvane_state} or
    \code{korvane_step}; for \code{print}, \code{x}.}
  \item{lambda}{the penalty value to fit at.}
  \item{newx}{matrix with the columns of \code{x}; default \code{x} itself.}
  \item{s}{\code{NULL} for the fit the state holds, or penalty values: fits
    at them are made by steps from the state (the largest value first, each
    from the fit at the value before), and the state itself is left as it
    is.}
  \item{type}{as for \code{\link{predict.korvane}}.}
  \item{newoffset}{the offset of the rows of \code{newx}, needed when the state
    has an offset and \code{newx} is given (without \code{newx}, the offset
    of the fit is used).}
  \item{...}{for \code{korvane_state} on a formula, the arguments of the
    default method; for \code{predict} of a formula's state, those of
    \code{predict.korvane_state}; otherwise ignored (an argument the
    default method does not know is an error).}
}
\details{
The state starts at the null model (intercept and unpenalized columns).
The strong rule of each step screens with the value of the previous step
(\eqn{2\lambda - \lambda_{prev}}{2 lambda - previous}, the previous value
being \code{state$lambda_max} at the first step), so steps along a
decreasing sequence are cheapest; any order is allowed. A step starts from
the state's coefficients and, with an intercept, from the intercept that
fits best with them (the mean residual; for a logistic model the intercept
fitted with the coefficients' linear predictor as offset), so an intercept
set far from the data by hand costs nothing.

Every field of the state that a step reads is checked first, for type,
length and range, the layout of groups and subgroups for order and nesting,
a sparse \code{x} for the validity of its slots; and the design and the
response are checked against a fingerprint (hashes of their dimensions, of a
sample of the design's values spread over all of it, and of the response)
taken when the state was made. A state that was altered, or whose \code{x}
was replaced by other data, is refused with an error that names what is
wrong with it, never read past its end.

The check is made once: a state that \code{korvane_state} or
\code{korvane_step} returns carries a seal (\code{state$seal}, a locked
environment) holding the very objects it was made of, and a state whose
fields are all identical to the seal's is taken as checked, which costs
nothing for the state as returned, however large its design. A field edited
in place or in a copy is a new object (R copies on modify), and the state is
checked in full again.

A step that reaches \code{maxit} is an error; the state passed in is
unchanged.

For \code{family = "multinomial"} and \code{"mgaussian"} the state holds the
model of \code{korvane()} for these families: the K classes or responses,
the \eqn{n \times K}{n x K} response, weights and offsets,
\code{type.multinomial} and the scaling of \code{standardize.response}, all
checked as above. A step starts from the state's K intercepts and
coefficients as they are (a start whose linear predictors lie far beyond the
data is replaced by zero).
}
\value{
A state of class \code{"korvane_state"}: a list holding the problem and the
fit, in particular \code{a0} and \code{beta} (intercept and coefficients on
the original scale), \code{lambda} (the value fitted), \code{lambda_max},
\code{deviance}, \code{npasses} (over all steps) and \code{steps}.
\code{coef} returns the intercept and the coefficients as \code{coef} of a
path does: a matrix with the intercept in its first row and one column per
fit, named \code{"s=<lambda>"} (\code{"null"} before the first step).
\code{predict} returns the predictions for \code{newx}, one column per
fit. The state of a formula has class
\code{c("korvane_state_formula", "korvane_state")} and keeps the terms,
factor levels and coding of the formula, as a formula fit does; its
\code{predict} gives \code{NA} rows for rows of \code{newdata} with a
missing value (with the default \code{na.action}).

For \code{family = "multinomial"} and \code{"mgaussian"} the state has class
\code{c("korvane_state_multi", "korvane_state")}; \code{a0} holds the K
intercepts (named by the classes or responses), \code{beta} the
\eqn{p \times K}{p x K} coefficient matrix and \code{classes} the names of
the classes or responses. \code{coef} then returns a list of one sparse
matrix per class, as \code{coef} of such a path does, and \code{predict}
an array of \eqn{n \times K}{n x K} by fits (for \code{type = "class"}, a
matrix of class labels), as \code{\link{predict.korvane}} of such a path.
}
\seealso{\code{\link{korvane}}}
\examples{
set.seed(1)
x <- matrix(rnorm(100 * 10), 100)
y <- x[, 2] - x[, 5] + rnorm(100)
st <- korvane_state(x, y, group = rep(1:5, each = 2), alpha = 0.5)
for (f in c(0.8, 0.4, 0.2, 0.1)) {
  st <- korvane_step(st, f * st$lambda_max)
  if (sum(st$beta != 0) >= 3) break  # stop once three coefficients are in
}
st
coef(st)

## a multinomial model, walked down to a quarter of lambda_max
cls <- factor(ifelse(x[, 1] > 0.5, "a", ifelse(x[, 3] > 0, "b", "c")))
ms <- korvane_state(x, cls, family = "multinomial", type.multinomial = "grouped")
for (f in c(0.8, 0.5, 0.25)) ms <- korvane_step(ms, f * ms$lambda_max)
ms
predict(ms, x[1:3, ], type = "class")
}
\keyword{regression}
