\name{korvane}
\alias{korvane}
\title{Penalized path with a nested sparse-group-lasso penalty}
\description{
Fits the coefficients of a linear model (least squares) or of a logistic
regression along a decreasing sequence of penalty values. The penalty has three nested levels: a Euclidean norm per
group of columns, a Euclidean norm per subgroup inside a group, and an
absolute value per column. Each fit starts from the previous one; groups
are screened with the sequential strong rule and the optimality conditions
of every group are checked before a fit is accepted.
}
\usage{
korvane(x, y, group = seq_len(ncol(x)), subgroup = NULL,
        family = c("gaussian", "binomial"),
        lambda = NULL, nlambda = 100L,
        lambda_min_ratio = if (nrow(x) < ncol(x) || family == "binomial") 0.01 else 1e-4,
        subgroup_factor = 1, element_factor = 1,
        group_weight = NULL, var_weight = NULL,
        lower = -Inf, upper = Inf, intercept = TRUE,
        tol = 1e-12, max_passes = 1e6,
        max_nonzero_groups = NULL, max_active_groups = NULL)
}
\arguments{
  \item{x}{numeric matrix, observations in rows (at least 2) and
    variables in columns, without \code{NA}, \code{NaN} or infinite values:
    a dense matrix, or a sparse one (any \code{sparseMatrix} of the
    \pkg{Matrix} package, fitted in compressed-column form without being
    expanded). Columns are used as given (no centring or scaling). Column 1 is
    never penalized, see Details.}
  \item{y}{one value per row of \code{x}: a finite numeric response for
    \code{family = "gaussian"}; for \code{"binomial"}, two classes given as a
    factor (its second level is the class modelled), or as a logical,
    numeric or character vector (the larger or later value is the class
    modelled).}
  \item{group}{one group id per column of \code{x} (numbers, strings or a
    factor, no \code{NA}). Every group must be one contiguous run of
    columns. The first column of a group is its \emph{head}. The default
    puts every column in a group of its own.}
  \item{subgroup}{\code{NULL} (no subgroups) or one subgroup id per column,
    \code{NA} for columns in no subgroup. Every subgroup is a contiguous run
    of columns inside one group; heads must be \code{NA}; when a group has
    subgroups, its first subgroup starts at the column right after its head.
    Columns after the head may be left out of every subgroup. Ids are read
    within their group: the same id may name subgroups of different groups.}
  \item{family}{\code{"gaussian"}: least squares, half the mean squared
    residual; \code{"binomial"}: logistic regression, the mean logistic
    loss.}
  \item{lambda}{\code{NULL} to generate the sequence from the data, or a
    strictly decreasing vector of finite, non-negative group-level penalty
    values, used in the order given.}
  \item{nlambda}{number of generated penalty values, at least 2. Ignored
    when \code{lambda} is given.}
  \item{lambda_min_ratio}{ratio of the smallest to the largest generated
    value, strictly between 0 and 1. Values below about \code{1e-6} are
    raised to that floor. The default stops at 0.01 for logistic fits, whose
    coefficients grow without bound as the penalty vanishes when the classes
    can be separated.}
  \item{subgroup_factor, element_factor}{non-negative multipliers that give
    the subgroup-level and element-level penalty values from the group-level
    value: one number, or one per penalty value (\code{nlambda}, or
    \code{length(lambda)}). With a sparse \code{x} one number serves the
    whole path.}
  \item{group_weight}{non-negative weight of each group (one per group, in
    the order in which groups appear, or a single number); at least one must
    be positive. It multiplies both the group norm and the group's subgroup
    norms. Default: the square root of the group size.}
  \item{var_weight}{non-negative weight of each column's absolute-value term
    (one per column or a single number). Default 1.}
  \item{lower, upper}{box of each group (one number, or one per group):
    every coefficient of a nonzero group is kept in
    \code{[lower, upper]}. The box must contain 0, so \code{lower <= 0 <= upper};
    infinite ends are allowed.}
  \item{intercept}{\code{TRUE} to fit an unpenalized intercept.}
  \item{tol}{positive convergence threshold on the squared, curvature-weighted
    changes of the coefficients within a pass.}
  \item{max_passes}{limit on the total number of passes over the working
    groups, for the whole path.}
  \item{max_nonzero_groups}{the path stops, normally, after the first fit
    (from the sixth on) in which more than this many groups are nonzero.
    Default: the number of groups (no early stop).}
  \item{max_active_groups}{limit on the number of groups that may become
    nonzero along the path; exceeding it ends the path with a warning.
    Default: the number of groups.}
}
\details{
At group-level penalty value \eqn{\lambda}, with
\eqn{\lambda_s = \lambda \times}{lambda_s = lambda *} \code{subgroup_factor}
and \eqn{\lambda_e = \lambda \times}{lambda_e = lambda *} \code{element_factor},
the least-squares fit minimises
\deqn{\frac{1}{2n}\|y - b_0 - Xb\|^2
  + \sum_g \lambda w_g \|b_g\|
  + \sum_g \sum_{k \in g} \lambda_s w_g \|b_k\|
  + \sum_g \sum_{j \in g,\, j \ne h_g} \lambda_e v_j |b_j|}{%
  (1/(2n)) ||y - b0 - X b||^2 + sum_g lambda w_g ||b_g||
  + sum_g sum_(k in g) lambda_s w_g ||b_k|| + sum_g sum_(j in g, j != head) lambda_e v_j |b_j|}
subject to \code{lower[g] <= b_j <= upper[g]} for every column \eqn{j} of a
nonzero group \eqn{g}. Here \eqn{w_g} is \code{group_weight},
\eqn{v_j} is \code{var_weight}, \eqn{b_k} the coefficients of subgroup
\eqn{k}, and \eqn{h_g} the head of group \eqn{g}: the head takes only the
group-norm term. The logistic fit replaces the first term by the mean
logistic loss \eqn{\frac{1}{n}\sum_i \log(1 + e^{-y_i \eta_i})}{(1/n) sum_i log(1 + exp(-y_i eta_i))}
with labels \eqn{y_i = \pm 1}{y_i = -1 or +1} and
\eqn{\eta = b_0 + Xb}{eta = b0 + X b}.

\strong{Column 1 is never penalized.} Whenever its group is updated, the
coefficient of column 1 takes a plain gradient step: it is neither shrunk nor
kept in a box, and it enters the fit as soon as its gradient is not zero. Put
a covariate that must always be in the model there, as a group of its own;
in a group with other columns, those columns are still shrunk by a group norm
that counts column 1.

\strong{Generated sequence.} With \code{lambda = NULL} the largest value is
found by lowering \eqn{0.99 \max_j |x_j^T y| / n} by steps of 0.99 until at
least two groups are being fitted; later values shrink geometrically by the
factor \code{lambda_min_ratio^(1/(nlambda - 1))}. The first fit of a generated
path is the empty model at the value just above that start
(intercept 0, all coefficients 0, and for least squares
\code{mse = mean(y^2)}); the fits proper start with the second.

\strong{Curvature.} Each group's block step is the reciprocal of the largest
eigenvalue of \eqn{X_g^T X_g / n} (for a single column, \eqn{\sum_i x_{ij}^2 / n}),
divided by 4 for the logistic loss, whose curvature is at most a quarter of it.
A column of zeros would give a zero curvature and an infinite step; such
curvatures are raised to \code{.Machine$double.eps} times the largest curvature
of the design (or to 1 if every column is zero), which changes nothing else
because the gradient of such a group is zero.

\strong{Limits.} If \code{max_passes} is reached part-way along the path, or more
than \code{max_active_groups} groups become nonzero, a warning names the limit
and the fits before that penalty value are returned. If nothing could be
stored (the limit is hit while looking for the first value, or at the first
value of a user sequence) it is an error.
}
\value{
An object of class \code{"korvane"}, a list with
\item{a0}{intercept of each fit (named \code{s1}, \code{s2}, \ldots).}
\item{beta}{\code{ncol(x)} by number-of-fits matrix of coefficients; rows are
  named after the columns of \code{x} (\code{V1}, \code{V2}, \ldots when
  \code{x} has no column names), columns \code{s1}, \code{s2}, \ldots}
\item{lambda}{group-level penalty value of each fit.}
\item{mse}{mean squared residual of each fit (least squares; \code{NULL} for
  a logistic fit).}
\item{family}{the family fitted.}
\item{classes}{for a logistic fit, the two classes, the second one modelled.}
\item{n_active}{number of groups that have been nonzero at some point of the
  path up to each fit.}
\item{df}{number of nonzero groups in each fit.}
\item{npasses}{total number of passes made.}
\item{active_groups}{group ids in the order in which they first became nonzero.}
\item{group, subgroup}{the layout as given.}
\item{group_weight, var_weight, lower, upper}{the per-group and per-column
  values used.}
\item{subgroup_factor, element_factor}{the factors used at each fit.}
\item{intercept, generated_lambda}{whether an intercept was fitted and whether
  the sequence was generated.}
\item{lambda_ratio}{the ratio used for a generated sequence, after the floor.}
\item{nobs}{number of observations.}
\item{call}{the matched call.}
}
\seealso{\code{\link{korvane-methods}} for \code{print}, \code{coef},
\code{predict} and \code{plot}; \code{\link{cv_korvane}} to choose a penalty
value; \code{\link{korvane_state}} for fits one value at a time;
\code{\link{korvane_example}}.}
\examples{
fit <- with(korvane_example,
            korvane(x, y, group = group, subgroup = subgroup, nlambda = 30))
fit
coef(fit, s = fit$lambda[10])[1:12, ]
fit$active_groups

## lasso with an unpenalized first column, on a user sequence
set.seed(1)
x <- matrix(rnorm(100 * 8), 100)
y <- x[, 1] + 2 * x[, 3] + rnorm(100)
las <- korvane(x, y, lambda = c(0.5, 0.2, 0.1, 0.05))
las$beta

## logistic regression
cls <- factor(ifelse(x[, 3] + rnorm(100) > 0, "up", "down"))
lg <- korvane(x, cls, family = "binomial", nlambda = 20)
predict(lg, x[1:3, ], s = lg$lambda[20], type = "response")
}
\keyword{regression}
