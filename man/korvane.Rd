\name{korvane}
\alias{korvane}
\alias{korvane.default}
\title{Penalized path with a nested sparse-group-lasso penalty}
\description{
Fits the coefficients of a linear model (least squares) or of a logistic
regression along a decreasing sequence of penalty values. The penalty mixes a
Euclidean norm per group of columns, a Euclidean norm per subgroup nested
inside a group, and an absolute value per column, as the sparse-group lasso
does, with the subgroup level on top. Each fit starts from the previous one;
groups are screened with the sequential strong rule and the optimality
conditions of every group are checked before a fit is accepted.
}
\usage{
korvane(x, ...)

\method{korvane}{default}(x, y, family = c("gaussian", "binomial"), group = NULL, subgroup = NULL,
        alpha = 0.95, lambda = NULL, nlambda = 100L,
        lambda.min.ratio = ifelse(nrow(x) < ncol(x), 0.01, 1e-4),
        standardize = TRUE, intercept = TRUE,
        penalty.factor = NULL, group.weight = NULL, subgroup.factor = 1,
        lower.limits = -Inf, upper.limits = Inf,
        tol = 1e-12, maxit = 1e6, dfmax = NULL, pmax = NULL,
        thresh = NULL, exclude = NULL, ...)
}
\arguments{
  \item{...}{for the generic, the arguments of a method: the matrix
    interface documented here, or a model formula and a data frame
    (\code{\link{korvane.formula}}). The default method takes no other
    argument: one it does not know is an error.}
  \item{x}{numeric matrix, observations in rows (at least 2) and variables in
    columns, without \code{NA}, \code{NaN} or infinite values: a dense matrix,
    a sparse one (any \code{sparseMatrix} of the \pkg{Matrix} package,
    fitted in compressed-column form without being expanded), or a data frame
    whose columns are all numeric (or logical), taken as the matrix of its
    values. A data frame with factor or character columns is refused: fit a
    formula on it (\code{\link{korvane.formula}}), or turn them into
    indicator columns with \code{\link[stats]{model.matrix}}.}
  \item{y}{one value per row of \code{x}: a finite numeric response for
    \code{family = "gaussian"}; for \code{"binomial"}, two classes given as a
    factor (its second level is the class modelled), or as a logical,
    numeric or character vector (the larger or later value is the class
    modelled).}
  \item{family}{\code{"gaussian"}: least squares; \code{"binomial"}: logistic
    regression.}
  \item{group}{one group id per column of \code{x} (numbers, strings or a
    factor, no \code{NA}), in any order: the columns of a group need not be
    next to each other. Groups are ordered as the sorted ids (or the factor's
    levels); per-group arguments follow that order or are matched by name.
    The default puts every column in a group of its own; with the default
    weights that model is the lasso whatever \code{alpha}, a one-column
    group norm being an absolute value.}
  \item{subgroup}{\code{NULL} (no subgroups) or one subgroup id per column,
    \code{NA} for columns in no subgroup. Ids are read within their group:
    the same id may name subgroups of different groups. A subgroup's columns
    need not be next to each other either.}
  \item{alpha}{mixing in \eqn{[0, 1]} between the group-level terms (group and
    subgroup norms, \eqn{1 - \alpha}) and the absolute values
    (\eqn{\alpha}): \code{alpha = 1} is the lasso, \code{alpha = 0} the
    (nested) group lasso. Default 0.95.}
  \item{lambda}{\code{NULL} to generate the sequence, or a vector of distinct
    finite non-negative penalty values. The path is fitted from the largest
    value down: a sequence in another order is sorted into decreasing order
    (with a message), and the fits are returned in that order.}
  \item{nlambda}{number of generated penalty values (at least 1).}
  \item{lambda.min.ratio}{ratio of the smallest to the largest generated
    value, strictly between 0 and 1.}
  \item{standardize}{\code{TRUE} to penalize the coefficients of the columns
    scaled to unit variance (population standard deviation about the column
    mean, with or without an intercept, as glmnet); coefficients are always
    reported on the original scale.}
  \item{intercept}{\code{TRUE} to fit an unpenalized intercept.}
  \item{penalty.factor}{non-negative factor \eqn{v_j} of each column's
    absolute-value term (one per column, or a single number); default 1. A
    column with factor 0 takes no penalty at all: it is left out of its
    group's and subgroup's norms as well, and is fitted in every model,
    the null model included. Unlike glmnet, factors are not rescaled.}
  \item{group.weight}{non-negative weight \eqn{w_g} of each group (one per
    group in the order of the groups, named by group id, or a single
    number); default \eqn{\sqrt{p_g}}{sqrt(p_g)}, the square root of the
    group size. It multiplies the group's norm and its subgroups' norms. A
    group of weight 0 is unpenalized: its columns take no penalty at all.}
  \item{subgroup.factor}{non-negative factor \eqn{\rho} of the subgroup norms
    relative to the group norm. Default 1.}
  \item{lower.limits, upper.limits}{box of each group (a single number, or
    one per group, ordered or named as \code{group.weight}): every
    coefficient of the group, on the original scale, stays in
    \code{[lower, upper]}. The box must contain 0.}
  \item{tol}{positive convergence threshold of the block coordinate descent:
    squared, curvature-weighted change of the coefficients within a pass.}
  \item{maxit}{limit on the total number of passes, for the whole path.}
  \item{dfmax}{\code{NULL}, or the path stops after the first fit (from the
    sixth on) in which more than \code{dfmax} groups are nonzero.}
  \item{pmax}{\code{NULL}, or a limit on the number of groups that may ever
    be nonzero (groups of the argument \code{group}, whatever \code{alpha};
    unpenalized columns count in none); exceeding it ends the path with a
    warning.}
  \item{thresh}{glmnet's name for \code{tol}: when given, the convergence
    threshold (give one of the two). Its meaning is that of \code{tol}, the
    squared, curvature-weighted change of the coefficients of the
    standardized problem, close to glmnet's criterion; the default
    \code{tol} is much smaller than glmnet's \code{thresh = 1e-7}.}
  \item{exclude}{\code{NULL}, or columns that never enter the model, as
    column numbers or names: their coefficients are 0 at every fit, and
    they cost no work. The other columns are fitted as without them; group
    weights are not changed.}
}
\details{
At penalty value \eqn{\lambda} the fit minimises
\deqn{L(b_0, b) + \lambda \Big[ (1 - \alpha) \sum_g w_g \big( \|c_g\| + \rho
  \sum_{k \subset g} \|c_k\| \big) + \alpha \sum_j v_j |c_j| \Big]}{%
  L(b0, b) + lambda * [ (1 - alpha) * sum_g w_g * ( ||c_g|| + rho * sum_{k in g} ||c_k|| )
  + alpha * sum_j v_j * |c_j| ]}
subject to the boxes, where \eqn{c_j = s_j b_j} is the coefficient of column
\eqn{j} on the standardized scale (\eqn{s_j} its population standard
deviation about its mean, with or without an intercept as in glmnet, and 1
when \code{standardize = FALSE}), \eqn{c_g} and \eqn{c_k} are the coefficients of
group \eqn{g} and of its subgroup \eqn{k}, and \eqn{b_0} is not penalized.
Every column takes every term of its group, the first column included.
The loss \eqn{L} is half the mean squared residual
\eqn{\frac{1}{2n}\|y - b_0 - Xb\|^2}{(1/(2n)) ||y - b0 - X b||^2}, or the
mean logistic loss \eqn{\frac{1}{n}\sum_i \log(1 + e^{-y_i \eta_i})}{(1/n) sum_i log(1 + exp(-y_i eta_i))}
with labels \eqn{y_i = \pm 1}{y_i = -1 or +1} and
\eqn{\eta = b_0 + Xb}{eta = b0 + X b}: the objectives glmnet minimises for the
two families when \code{alpha = 1}. Columns with penalty factor 0 (or in a
group of weight 0) take none of the terms.

\strong{Sequence.} With \code{lambda = NULL} the first value is
\eqn{\lambda_{max}}{lambda_max}, the smallest value at which every penalized
coefficient is zero, and the first fit is the null model there: the
intercept (the mean of \code{y}, or the log-odds of the class share) and the
unpenalized columns. The other values fall geometrically to
\code{lambda.min.ratio * lambda_max}. A factor so small next to the
gradient that \eqn{\lambda_{max}}{lambda_max} would overflow (a subnormal
\code{penalty.factor} or \code{group.weight}, say) is an error: such a column
or group is in effect unpenalized, and a factor of 0 says so.

\strong{Standardization and odd columns.} Columns are scaled inside the
solver; the design is never copied, and a sparse design is never expanded
(centring is absorbed by the intercept). A column that does not vary (all
zero, or constant when there is an intercept or \code{standardize = TRUE})
gets coefficient 0 and costs no work. Without an intercept, a standardized
column is scaled by its deviation about its mean but is not centred. If no
penalized column can enter the model (a constant response, say) the null
model is returned with a warning.

\strong{Limits.} If \code{maxit} is reached part-way along the path, or more
than \code{pmax} groups become nonzero, a warning names the limit and the
fits before that penalty value are returned. If nothing could be stored it is
an error.
}
\value{
An object of class \code{"korvane"}, a list with
\item{a0}{intercept of each fit (named \code{s0}, \code{s1}, \ldots).}
\item{beta}{\code{ncol(x)} by number-of-fits matrix of coefficients on the
  original scale, rows named after the columns of \code{x} (\code{V1},
  \code{V2}, \ldots when \code{x} has none).}
\item{lambda}{penalty value of each fit.}
\item{df}{number of nonzero coefficients of each fit.}
\item{dfgroup}{number of nonzero groups of each fit.}
\item{dev.ratio}{fraction of the null deviance explained (the null model
  being the intercept alone).}
\item{nulldev, deviance}{null deviance, and deviance of each fit
  (residual sum of squares, or twice the negative log-likelihood).}
\item{lambda_max}{the largest useful penalty value.}
\item{family, classes}{the family fitted; for a logistic fit, the two
  classes, the second one modelled.}
\item{n_active}{number of solver groups that have been nonzero up to each fit.}
\item{npasses}{total number of passes made.}
\item{group, subgroup, group_levels}{the layout as given, and the groups in
  their order.}
\item{settings}{\code{alpha}, \code{standardize}, \code{intercept} and
  \code{subgroup.factor} as used.}
\item{nobs, call}{number of observations, and the matched call.}
}
\seealso{\code{\link{korvane.formula}} to fit a model formula on a data frame,
the terms of the formula as groups;
\code{\link{korvane-methods}} for \code{print}, \code{coef},
\code{predict}, \code{plot}, \code{deviance} and \code{nobs};
\code{\link{cv_korvane}} to choose a penalty value;
\code{\link{korvane_state}} for fits one value at a time;
\code{\link{korvane_example}}.}
\examples{
fit <- with(korvane_example,
            korvane(x, y, group = group, subgroup = subgroup, nlambda = 30))
fit
coef(fit, s = fit$lambda[10])[1:12, ]

## the lasso, with the first column left unpenalized
set.seed(1)
x <- matrix(rnorm(100 * 8), 100)
y <- x[, 1] + 2 * x[, 3] + rnorm(100)
las <- korvane(x, y, alpha = 1, penalty.factor = c(0, rep(1, 7)),
               lambda = c(0.5, 0.2, 0.1, 0.05))
las$beta

## logistic regression
cls <- factor(ifelse(x[, 3] + rnorm(100) > 0, "up", "down"))
lg <- korvane(x, cls, family = "binomial", nlambda = 20)
predict(lg, x[1:3, ], s = lg$lambda[20], type = "response")
}
\keyword{regression}
