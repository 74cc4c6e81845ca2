\name{korvane}
\alias{korvane}
\alias{korvane.default}
\title{Penalized path with a nested sparse-group-lasso penalty}
\description{
Fits the coefficients of a linear model (least squares), a logistic or
Poisson regression, a Cox proportional-hazards model, or any generalized
linear model given by a family object,
along a decreasing sequence of penalty values, with observation weights and
an offset if wanted. The penalty mixes a
Euclidean norm per group of columns, a Euclidean norm per subgroup nested
inside a group, and an absolute value per column, as the sparse-group lasso
does, with the subgroup level on top. Each fit starts from the previous one;
groups are screened with the sequential strong rule and the optimality
conditions of every group are checked before a fit is accepted.
}
\usage{
korvane(x, ...)

\method{korvane}{default}(x, y, family = c("gaussian", "binomial", "poisson", "multinomial",
                                   "cox", "mgaussian"), group = NULL,
        subgroup = NULL,
        alpha = 0.95, lambda = NULL, nlambda = 100L,
        lambda.min.ratio = ifelse(nrow(x) < ncol(x), 0.01, 1e-4),
        standardize = TRUE, intercept = TRUE,
        penalty.factor = NULL, group.weight = NULL, subgroup.factor = 1,
        lower.limits = -Inf, upper.limits = Inf,
        tol = 1e-12, maxit = 1e6, dfmax = NULL, pmax = NULL,
        thresh = NULL, exclude = NULL, weights = NULL, offset = NULL,
        ties = c("breslow", "efron"), strata = NULL,
        type.multinomial = NULL, standardize.response = FALSE, ...)
}
\arguments{
  \item{...}{for the generic, the arguments of a method: the matrix
    interface documented here, or a model formula and a data frame
    (\code{\link{korvane.formula}}). The default method takes no other
    argument: one it does not know is an error.}
  \item{x}{numeric matrix, observations in rows (at least 2) and variables in
    columns, without \code{NA}, \code{NaN} or infinite values: a dense matrix,
    a sparse one (any \code{sparseMatrix} of the \pkg{Matrix} package,
    fitted in compressed-column form without being expanded), a
    file-backed or shared-memory \code{big.matrix} of type \code{"double"}
    of the \pkg{bigmemory} package (or its descriptor,
    \code{bigmemory::describe(x)}), read in place through a read-only map of
    its file, so that a design larger than memory fits (see Details), or a data frame
    whose columns are all numeric (or logical), taken as the matrix of its
    values. A data frame with factor or character columns is refused: fit a
    formula on it (\code{\link{korvane.formula}}), or turn them into
    indicator columns with \code{\link[stats]{model.matrix}}.}
  \item{y}{one value per row of \code{x}: a finite numeric response for
    \code{family = "gaussian"}; for \code{"binomial"}, two classes given as a
    factor (its second level is the class modelled), or as a logical,
    numeric or character vector (the larger or later value is the class
    modelled), or, as in glmnet, a two-column matrix of counts (or
    proportions) of failures and successes, whose row totals multiply the
    observation weights and whose column names name the two classes (an unnamed column by its
    number; a row
    with no trials weighs nothing); for \code{"poisson"}, non-negative whole
    counts. For a family
    object, numbers in the family's range: positive for \code{Gamma()} and
    \code{inverse.gaussian()}, non-negative for \code{quasipoisson()}, two
    classes or a matrix of counts (as for \code{"binomial"}) or proportions in \eqn{[0, 1]} for the
    binomial families. For \code{"cox"}, a \code{\link[survival]{Surv}}
    object: right-censored \code{Surv(time, status)} or counting-process
    \code{Surv(start, stop, status)} data, with non-negative times, every
    start before its stop, and at least one event; left- and
    interval-censored data are refused. As in glmnet, a two-column matrix
    with columns \code{"time"} and \code{"status"} (0 or 1) stands for
    \code{Surv(time, status)}. Strata may come with it, as
    glmnet's \code{stratifySurv(y, strata)} attaches them.}
  \item{family}{\code{"gaussian"}: least squares; \code{"binomial"}: logistic
    regression; \code{"poisson"}: Poisson regression with the log link;
    \code{"cox"}: the Cox proportional-hazards model (no intercept:
    \code{intercept} is ignored, as glmnet ignores it). Or a
    family object (see \code{\link[stats]{family}}), such as
    \code{quasipoisson()}, \code{Gamma(link = "log")},
    \code{binomial(link = "probit")}, \code{gaussian(link = "log")} or
    \code{inverse.gaussian()}: the links \code{identity}, \code{log},
    \code{logit}, \code{probit}, \code{cloglog}, \code{inverse},
    \code{1/mu^2} and \code{sqrt} with the variance functions of
    \code{gaussian}, \code{binomial}, \code{poisson}, \code{Gamma},
    \code{inverse.gaussian}, their quasi forms and \code{quasi()} are fitted
    wholly by the compiled solver. Any other family object (a power link,
    \code{MASS::negative.binomial(theta)}, a family of one's own) is fitted by
    the same Newton iterations run in R around the same compiled solve of
    their quadratic models.}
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
    squared, curvature-weighted change of the coefficients within a pass.
    The default leaves ordinary fits well within 1e-9 of the minimum of
    the objective, relative. Near saturation (a wide design, the fit close to
    n nonzero coefficients, columns that coincide), where the objective is
    very flat, a pass moves little however far the minimum is. A
    least-squares lasso on a dense design ends such values with an exact
    Newton step on the support, where the step costs at most a few passes
    over the whole design (about \eqn{n^2 \le 16 p}{n^2 <= 16 p}), and
    reaches the minimum to rounding. Elsewhere the default may stop up to
    about 1e-7 above it; \code{tol = 1e-16} reaches the minimum there, in
    about twice the passes.}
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
    weights are not changed. As in glmnet, \code{exclude} may also be a
    function called as \code{exclude(x = x, y = y, weights = weights)} (the
    weights as given, all one by default) that returns such column numbers
    or names, or a logical vector with one entry per column; in
    \code{\link{cv_korvane}} each fold calls it on its training rows.}
  \item{weights}{\code{NULL}, or one non-negative finite observation weight
    per row of \code{x} (not all zero). They are rescaled to sum to the
    number of observations, as glmnet does, so that \eqn{\lambda} keeps its
    scale; a zero weight leaves the observation out. Deviances are reported
    with the weights as given, as \code{glm} and glmnet report them.}
  \item{offset}{\code{NULL}, or one finite value per row of \code{x}, added to
    the linear predictor with coefficient 1 (the log of an exposure in a
    Poisson model, say). A fit with an offset needs \code{newoffset} in
    \code{predict}. For \code{"multinomial"}, an \eqn{n \times K}{n x K}
    matrix, one column per class.}
  \item{type.multinomial}{for \code{family = "multinomial"} only:
    \code{"ungrouped"} (the default) gives each of a variable's \eqn{K}
    coefficients its own absolute-value term; \code{"grouped"} gives the
    variable's row of \eqn{K} coefficients one Euclidean-norm term, so that
    the variable enters or leaves the model in all classes at once. Any
    other family refuses it.}
  \item{standardize.response}{for \code{family = "mgaussian"} only: whether
    each response is divided by its (weighted) standard deviation before the
    fit, as glmnet's argument of the same name; coefficients are returned on
    the responses' own scale.}
  \item{ties}{for \code{family = "cox"}: how tied event times enter the
    partial likelihood, \code{"breslow"} (glmnet's) or \code{"efron"}
    (\code{\link[survival]{coxph}}'s default).}
  \item{strata}{for \code{family = "cox"}: \code{NULL}, or one stratum per
    row of \code{x} (any atomic vector without \code{NA}); each stratum has
    its own baseline hazard, and risk sets stay within it. Give the strata
    here or in \code{y} (\code{stratifySurv()}), not both.}
}
\details{
\strong{Designs in a file.} A \code{big.matrix} of \pkg{bigmemory},
file-backed (\code{bigmemory::filebacked.big.matrix},
\code{bigmemory::as.big.matrix(x, backingfile = ...)}) or in shared memory,
is fitted where it lies: its file is mapped read-only and the solver reads
its columns from the map, without a copy. Centring and scaling are applied
implicitly (the file is never written), and the column statistics take one
pass over the columns in order; each penalty value then reads the columns
of the groups it screens in, and the optimality checks sweep the columns in
order. The operating system keeps the columns it has read in memory as far
as memory allows and reads the rest again from disk, so a design larger
than memory fits at the speed of the disk. Matrices in private memory
(\code{shared = FALSE}), of another type than \code{"double"}, or with
separated columns are refused; a sub-matrix (\code{bigmemory::sub.big.matrix})
is read in place too.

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
The loss is half the weighted mean deviance of the family,
\deqn{L(b_0, b) = \frac{1}{2n} \sum_i w_i\, d(y_i, \mu_i), \qquad
  \mu_i = g^{-1}(\eta_i), \quad \eta_i = o_i + b_0 + x_i^\top b,}{%
  L(b0, b) = (1/(2n)) sum_i w_i d(y_i, mu_i),  mu_i = g^-1(eta_i),  eta_i = o_i + b0 + x_i' b,}
with \eqn{w_i} the weights rescaled to sum to \eqn{n} (all 1 by default),
\eqn{o_i} the offset (0 by default), \eqn{g} the link and \eqn{d} the
family's unit deviance. For the families given by name:
\describe{
  \item{\code{"gaussian"}}{\eqn{\frac{1}{2n}\sum_i w_i (y_i - \eta_i)^2}{(1/(2n)) sum_i w_i (y_i - eta_i)^2};}
  \item{\code{"binomial"}}{\eqn{\frac{1}{n}\sum_i w_i \log(1 + e^{-\tilde y_i \eta_i})}{(1/n) sum_i w_i log(1 + exp(-y_i eta_i))}
    with labels \eqn{\tilde y_i = \pm 1}{y_i = -1 or +1};}
  \item{\code{"poisson"}}{\eqn{\frac{1}{n}\sum_i w_i (e^{\eta_i} - y_i \eta_i + y_i \log y_i - y_i)}{(1/n) sum_i w_i (exp(eta_i) - y_i eta_i + y_i log y_i - y_i)}.}
  \item{\code{"multinomial"}}{\eqn{K \ge 2}{K >= 2} classes, \code{y} a factor
    (or a vector of class labels) or an \eqn{n \times K}{n x K} matrix of
    counts or indicators (a row of counts becomes proportions and its total
    multiplies the row's weight, as in glmnet); the loss is
    \eqn{-\frac{1}{n}\sum_i w_i \sum_k y_{ik} \log p_{ik}}{-(1/n) sum_i w_i sum_k y_ik log p_ik}
    (plus a constant), \eqn{p_{ik} \propto e^{\eta_{ik}}}{p_ik proportional to exp(eta_ik)},
    with one linear predictor \eqn{\eta_{ik} = o_{ik} + b_{0k} + x_i^\top b_k}{eta_ik = o_ik + b0_k + x_i' b_k}
    and one intercept per class;}
  \item{\code{"mgaussian"}}{\eqn{K \ge 2}{K >= 2} responses, \code{y} an
    \eqn{n \times K}{n x K} numeric matrix:
    \eqn{\frac{1}{2n}\sum_i w_i \|y_i - b_0 - B^\top x_i\|^2}{(1/(2n)) sum_i w_i ||y_i - b0 - B' x_i||^2}.}
}
For \code{"cox"} there is no intercept and the loss is minus the weighted log
partial likelihood over \eqn{n}, with the constant that makes twice the loss
the deviance (0 at the saturated model):
\deqn{L(b) = \frac{1}{n} \sum_k \Big( W_k \log \sum_{i \in R_k} w_i e^{\eta_i}
  - \sum_{i \in D_k} w_i \eta_i \Big) + C}{%
  L(b) = (1/n) sum_k ( W_k log sum_{i in R_k} w_i exp(eta_i) - sum_{i in D_k} w_i eta_i ) + C}
over the distinct event times \eqn{t_k} of each stratum, \eqn{D_k} the
events at \eqn{t_k}, \eqn{W_k} their total weight, and \eqn{R_k} the risk
set \eqn{\{i: \mathrm{start}_i < t_k \le \mathrm{stop}_i\}}{{i: start_i < t_k <= stop_i}}
in the stratum (Breslow's ties). With \code{ties = "efron"} the
\eqn{m_k} tied events share the log term as
\eqn{\frac{W_k}{m_k} \sum_{r=0}^{m_k - 1} \log(S_k - \frac{r}{m_k} E_k)}{(W_k/m_k) sum_{r<m_k} log(S_k - (r/m_k) E_k)},
\eqn{S_k} the risk-set sum above and \eqn{E_k} that of the events. The
columns are centred and, with \code{standardize = TRUE}, scaled by their
weighted standard deviations, as glmnet's Cox fits; the partial likelihood
is unchanged by centring. The gradient and the diagonal of the Hessian come
from cumulative sums over the risk sets: after one sort of the times per
fit, each evaluation costs time linear in \eqn{n}. \code{deviance()} and
\code{dev.ratio} are glmnet's (the saturated model with ties), and
\code{predict(type = "response")} gives the relative risk
\eqn{e^{\eta}}{exp(eta)}; \code{\link{survfit.korvane}} gives survival
curves.
For these two families each variable has a row of \eqn{K} coefficients
(one per class or response), and every norm of the penalty runs over all
the coefficients of its columns in all classes: \eqn{\|c_g\|}{||c_g||} and
\eqn{\|c_k\|}{||c_k||} are Frobenius norms over the group's (subgroup's)
rows. The element term \eqn{|c_j|} is the sum of the row's absolute values
for \code{type.multinomial = "ungrouped"}, and the row's Euclidean norm for
\code{"grouped"} and for \code{"mgaussian"} (as in glmnet). The
multinomial intercepts are not identifiable and are returned centred to
sum to zero, as glmnet returns them; \code{a0} is then a \eqn{K \times}{K x}
\code{nlambda} matrix and \code{beta} a list of \eqn{K} sparse
\code{p x nlambda} matrices (class \code{"dgCMatrix"}, rows named by the
columns of \code{x}, columns \code{s0}, \code{s1}, \ldots), whose counts of
nonzero entries per fit are in \code{dfmat}; \code{coef()} gives one sparse matrix per
class and \code{predict()} arrays of \eqn{n \times K \times}{n x K x}
\code{length(s)} (\code{type = "response"}: class probabilities;
\code{"class"}: the most probable class).

These are the objectives glmnet minimises for the same families, weights and
offset when \code{alpha = 1}; with a family object, half the family's
deviance as glmnet takes it. Columns with penalty factor 0 (or in a group of
weight 0) take none of the terms. With weights, \eqn{s_j} is the weighted
population standard deviation (about the weighted mean).

\strong{Solver.} Least squares without weights is minimised directly. Every
other model is fitted by proximal Newton steps: at the current linear
predictor the loss is replaced by its quadratic model, with the family's
working weights \eqn{w_i\, \mu_i'^2 / V(\mu_i)}{w_i mu'_i^2 / V(mu_i)} and
working residuals; the same block coordinate descent solves it, and the
model is formed again at the point reached. When the objective there is
higher than where the model was formed, the step is halved until it is not.
A family object whose starting values (the intercept-only fit) are outside
its range is refused with an error.

\strong{Sequence.} With \code{lambda = NULL} the first value is
\eqn{\lambda_{max}}{lambda_max}, the smallest value at which every penalized
coefficient is zero, and the first fit is the null model there: the
intercept (the link of the weighted mean of \code{y}, the offset taken into
account) and the unpenalized columns. The other values fall geometrically to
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
\item{beta}{\code{ncol(x)} by number-of-fits sparse matrix (class
  \code{"dgCMatrix"} of the \pkg{Matrix} package, as in glmnet) of
  coefficients on the original scale, rows named after the columns of
  \code{x} (\code{V1}, \code{V2}, \ldots when \code{x} has none). Only the
  nonzero coefficients are stored: the fit's size follows the number of
  nonzero coefficients, not \code{ncol(x)} times the number of fits.}
\item{lambda}{penalty value of each fit.}
\item{df}{number of nonzero coefficients of each fit.}
\item{dfgroup}{number of nonzero groups of each fit.}
\item{dev.ratio}{fraction of the null deviance explained (the null model
  being the intercept alone).}
\item{nulldev, deviance}{null deviance, and deviance of each fit
  (residual sum of squares, or twice the negative log-likelihood), with the
  observation weights as given.}
\item{lambda_max}{the largest useful penalty value.}
\item{family, classes}{the family fitted (its name, or the family object);
  for a logistic fit, the two classes, the second one modelled.}
\item{offset}{whether the fit was made with an offset.}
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

## counts with an exposure, and weights
expo <- runif(100, 1, 5)
counts <- rpois(100, expo * exp(0.3 * x[, 1] - 0.5 * x[, 2]))
ps <- korvane(x, counts, family = "poisson", offset = log(expo),
              weights = rep(1:2, 50), nlambda = 20)
predict(ps, x[1:3, ], s = ps$lambda[20], newoffset = log(c(1, 1, 1)),
        type = "response")

## a family object: positive skewed responses
pos <- rgamma(100, shape = 2, rate = 2 / exp(0.4 * x[, 1]))
gm <- korvane(x, pos, family = Gamma(link = "log"), nlambda = 20)
}
\keyword{regression}
