\name{cv_korvane}
\alias{cv_korvane}
\alias{cv_korvane.default}
\alias{print.cv_korvane}
\alias{coef.cv_korvane}
\alias{predict.cv_korvane}
\alias{plot.cv_korvane}
\alias{summary.cv_korvane}
\alias{print.summary.cv_korvane}
\title{Cross-validation of a korvane path}
\description{
Fits a path on all the data, refits it on each training part of a K-fold
split at the same penalty values, and scores the held-out part, to choose a
penalty value (and, given several, a value of \code{alpha}). The fits run as
futures, so the same call runs one fit after another, on the cores of the
machine or on a cluster scheduler, as the user's \code{future::plan()} says.
}
\usage{
cv_korvane(x, ...)

\method{cv_korvane}{default}(x, y, ..., alpha = 0.95, nfolds = 10L, foldid = NULL,
           type.measure = c("default", "mse", "deviance", "class", "auc", "mae",
                            "C"),
           measure = NULL, keep = FALSE, trace.it = 0, stratify = FALSE)
\method{print}{cv_korvane}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{cv_korvane}(object, s = "lambda.1se", exact = FALSE, ...)
\method{predict}{cv_korvane}(object, newx, s = "lambda.1se", exact = FALSE, ...)
\method{plot}{cv_korvane}(x, sign.lambda = 1, ...)
\method{summary}{cv_korvane}(object, ...)
}
\arguments{
  \item{x, y}{design and response, as for \code{\link{korvane}}. A model
    formula and a data frame go to \code{\link{cv_korvane.formula}}.}
  \item{...}{further arguments of \code{\link{korvane}} (\code{group},
    \code{subgroup}, \code{family}, \code{lambda}, \code{thresh},
    \ldots); for \code{predict}, \code{type} and \code{newoffset}; for \code{coef} and
    \code{predict} with \code{exact = TRUE}, the data \code{x} and
    \code{y} (see \code{\link{coef.korvane}}; a formula's fit finds its
    data as its call names them, see \code{\link{korvane.formula}}); for \code{plot},
    arguments of \code{\link[graphics]{plot.default}} such as \code{main};
    ignored otherwise.}
  \item{alpha}{the mixing of \code{\link{korvane}}, or a vector of distinct
    values to choose from: each is cross-validated on the same folds and the
    one whose smallest mean error is lowest is kept (the first given, on a
    tie).}
  \item{nfolds}{number of folds (at least 2), used when \code{foldid} is
    \code{NULL}; observations are assigned at random, in the calling session,
    so set the seed for a reproducible split.}
  \item{foldid}{optional fold of each observation: numbers or labels (a
    factor or a character vector), read as labels of the folds.}
  \item{type.measure}{held-out error, as glmnet names it. Least squares:
    \code{"mse"} (the default; \code{"deviance"} is the same) or
    \code{"mae"}, the mean absolute error. Logistic: \code{"deviance"} (the
    default: the mean binomial deviance, with each probability clipped to
    \eqn{[10^{-5}, 1 - 10^{-5}]}{[1e-5, 1 - 1e-5]} as in glmnet, so that one
    confident mistake costs at most \eqn{2 \log(10^5)}{2 log(1e5)}),
    \code{"class"} (the misclassification rate), \code{"auc"} (the area
    under the ROC curve of each fold, ties counting one half; larger is
    better), and \code{"mse"} and \code{"mae"}, which score, as glmnet
    does, both classes' indicators against their probabilities:
    \eqn{2(y - p)^2}{2 (y - p)^2} and \eqn{2|y - p|}{2 |y - p|} for labels
    \eqn{y} in \{0, 1\}. Other families: \code{"deviance"} (the default: the
    family's mean deviance), \code{"mse"} and \code{"mae"} (the squared and
    absolute errors of the fitted mean). Cox models (\code{family = "cox"}):
    \code{"deviance"} (the default), glmnet's grouped partial-likelihood
    deviance: the deviance of all the data at a fold's coefficients less
    that of its training part, so that every held-out observation keeps its
    whole risk sets, per unit of the fold's event weight; or \code{"C"},
    Harrell's concordance of the held-out risk scores (larger is better).
    Strata (in \code{y} or as \code{strata}) are split with the folds.
    \code{family = "multinomial"}:
    \code{"deviance"} (the default: \eqn{-2\sum_k y_k \log p_k}{-2 sum_k y_k log p_k},
    each probability clipped as above), \code{"class"} (the share of
    observations outside their most probable class), \code{"mse"} and
    \code{"mae"} (\eqn{\sum_k (y_k - p_k)^2}{sum_k (y_k - p_k)^2} and
    \eqn{\sum_k |y_k - p_k|}{sum_k |y_k - p_k|}). \code{family = "mgaussian"}:
    \code{"mse"} (the default; \code{"deviance"} is the same) and
    \code{"mae"}, summed over the responses. Every measure is weighted by the
    observation weights when \code{weights} are given, and the
    \code{weights} and \code{offset} given in \code{...} are split with the
    folds: each fold is fitted with its training rows' and scored with its
    held-out rows'. A unique abbreviation is accepted.}
  \item{measure}{an alias of \code{type.measure} (give one of the two).}
  \item{keep}{\code{TRUE} to return \code{fit.preval}, the held-out linear
    predictors of every observation at every penalty value from the fit
    of its fold.}
  \item{stratify}{\code{TRUE} to draw the folds class by class (family
    \code{"binomial"} or \code{"multinomial"}), so that every fold holds
    its share of every class and no training part misses one. Ignored
    when \code{foldid} is given.}
  \item{trace.it}{\code{1} (or \code{TRUE}) to show a text progress bar of
    the fits, as glmnet's \code{trace.it} does, through the
    \pkg{progressr} package (a warning says so when it is not installed).
    With 0, progress is still reported to a handler the user enabled (see
    Details).}
  \item{object}{a \code{"cv_korvane"} result; for \code{print} and
    \code{plot}, \code{x}.}
  \item{s}{\code{"lambda.1se"} (or \code{"lambda_1se"}), \code{"lambda.min"}
    (or \code{"lambda_min"}), or penalty values.}
  \item{exact}{as for \code{\link{coef.korvane}}: \code{TRUE} refits the
    path on all the data with \code{s} among its values.}
  \item{sign.lambda}{\code{1} to draw against \eqn{\log(\lambda)}{log(lambda)},
    \code{-1} against \eqn{-\log(\lambda)}{-log(lambda)}.}
  \item{newx}{matrix with the columns of \code{x}.}
  \item{digits}{significant digits shown.}
}
\details{
The penalty values are those of the fit on all the data, and every fold is
fitted at exactly those values.

\strong{The curve.} A fold's error at a penalty value is the mean of its
held-out observations' errors (for the AUC, the fold's AUC). The curve
\code{cvm} is the mean of the folds' errors weighted by the folds' sizes,
and \code{cvsd} the square root of their weighted variance about
\code{cvm} divided by the number of folds less one: on the same folds and
penalty values these are the figures of \code{cv.glmnet} of the glmnet
package. \code{lambda.min} is the value of the best \code{cvm} (the
largest one, on a tie), \code{lambda.1se} the largest value whose
\code{cvm} is within one \code{cvsd} of it.

\strong{Folds that stop early.} A fold whose path stops at a limit
(\code{maxit}, \code{pmax}) gives a warning that names the fold, and is
recorded in \code{truncated}; a path that stops at \code{dfmax} stops
without a word, as on all the data. Either way the fold contributes to the
values it reached only (\code{nfolds_fitted} counts the folds at each
value), and a \code{lambda.min} that only some folds reached is warned
about.

\strong{Where the fits run.} With the \pkg{future} package installed,
every fold fit is a future (the fits on all the data, one per
\code{alpha}, run in the calling session meanwhile), the futures grouped in
as many chunks as the plan has workers: \code{future::plan(future::multisession)} runs them on
the cores of the machine, \code{future::plan(future::cluster, workers = ...)}
on other machines, a \pkg{future.batchtools} plan as jobs of a cluster
scheduler. The fold numbers are drawn before any fit, in the calling
session, and the fits draw no random numbers, so the results are identical
whatever the plan. Without \pkg{future} the fits run one after
another.

\strong{What is sent to the workers.} An R matrix or sparse matrix is
sent whole to every chunk (a dense one with its rows sorted by fold):
with \code{plan(multisession)}, \code{plan(cluster)} or a scheduler each
worker receives a copy through a socket or a file, and future refuses to
send more than its option \code{future.globals.maxSize} (500 MiB by
default). A file-backed or shared-memory \code{big.matrix} (see
\code{\link{korvane}}) is sent as its descriptor only: each worker maps the
same file, and nothing of the design is serialized. Writing the design to a
file once, \code{bx <- bigmemory::as.big.matrix(x, type = "double",
backingfile = "x.bin", descriptorfile = "x.desc", backingpath = dir)}, and
cross-validating \code{bx} avoids every copy; on a cluster (a
\code{future.batchtools} plan, or \code{plan(cluster)} on other machines)
\code{dir} must lie on a file system that every node mounts at the same
path. A fold of a mapped design is fitted on the whole design with the
held-out rows at weight zero (the same model as on the training rows
alone), so no fold copies it either.

\strong{Memory.} A dense \code{x} is copied once, with its rows sorted by
fold, and every fold is fitted on that copy in place, leaving out its own
block of rows: the cross-validation holds one copy of the design beside
\code{x}, and no fold copies it again. A sparse \code{x} is subset per
fold. A \code{big.matrix} is never copied.

\strong{Progress.} Each finished fit is reported through the \pkg{progressr}
package, which shows nothing unless the user enables a handler, for example
with \code{progressr::handlers(global = TRUE)} or
\code{progressr::with_progress()}, or asks for a bar with
\code{trace.it = 1}.

\strong{Folds.} Every training part must hold at least two observations,
and for a logistic model both classes; a fold that breaks this is named in
an error. Folds that spread each class over the folds (stratified folds)
avoid it: see the example. A path of a single penalty value (for a constant
response nothing can enter the model) leaves nothing to choose, and is an
error that says why. A fold's error in the middle of the fits (an R
error, a time limit set with \code{setTimeLimit}, an interrupt) ends the
call at once under a plan that runs the folds in the calling session.

\strong{Large units.} The mean squared errors are formed on the errors
divided by their largest magnitude, so that a response in large units does
not overflow when squared; a mean squared error beyond double precision
(errors of about \eqn{10^{154}}{1e154} and more) is an error that asks for
\code{y} to be rescaled.

\code{plot} draws the mean held-out error against \eqn{\log(\lambda)}{log(lambda)}
(or \eqn{-\log(\lambda)}{-log(lambda)}) with bars of one standard error either side, dotted lines at
\code{lambda.min} and \code{lambda.1se}, and the number of nonzero
coefficients on the top axis; for several \code{alpha} values the curves of
the values not kept are drawn as lines. \code{print} shows, for
\code{lambda.min} and \code{lambda.1se}, the penalty value, its index, the
mean error, its standard error and the numbers of nonzero coefficients and
groups; \code{summary} adds the fold sizes and the groups in each of the two
models.
}
\value{
A list of class \code{"cv_korvane"} with the fields of glmnet's
\code{cv.glmnet}: \code{lambda}, \code{cvm} (mean held-out error per
value), \code{cvsd} (its standard error), \code{cvup} and \code{cvlo}
(\code{cvm} plus and minus \code{cvsd}), \code{nzero} (nonzero
coefficients of the fit on all the data), \code{call}, \code{name} (the
measure's description, named by the measure), \code{fit} (the path on all
the data; also as \code{glmnet.fit}, glmnet's name, the same object), \code{fit.preval} (with \code{keep = TRUE}: an observations by
values matrix of held-out linear predictors, \code{NA} past the end of a
fold's path), \code{foldid}, \code{lambda.min}, \code{lambda.1se} and
\code{index} (a two-row matrix, rows \code{"min"} and \code{"1se"}, of the
positions of the two chosen values); and further \code{ngroups} (nonzero
groups), \code{nfolds_fitted} (folds that reached each value),
\code{measure}, \code{lambda_min} and \code{lambda_1se} (the same as
\code{lambda.min} and \code{lambda.1se}), \code{truncated} (a data frame
of the folds whose paths warned: \code{fold}, \code{fitted}, the number of
values it reached, and \code{warning}) and \code{alpha}. For several \code{alpha} values
these describe the one kept; \code{alpha_grid} is a data frame of the chosen
values and errors of each, and \code{cv_alpha} the list of the results of
each. \code{coef} and \code{predict} use \code{fit} at \code{s}.
}
\seealso{\code{\link{korvane}}, \code{\link{korvane-tidiers}}}
\examples{
set.seed(1)
cv <- with(korvane_example,
           cv_korvane(x, y, group = group, subgroup = subgroup, nlambda = 30,
                      nfolds = 5))
cv
plot(cv)
coef(cv, s = "lambda.min")[1:6, ]
cv$lambda.min

## several alpha values on the same folds
cva <- with(korvane_example,
            cv_korvane(x, y, group = group, nlambda = 20, nfolds = 5,
                       alpha = c(0.5, 1)))
cva$alpha_grid

## stratified folds for a logistic model: each class spread over the folds
cls <- korvane_example$y > median(korvane_example$y)
foldid <- integer(length(cls))
for (k in c(TRUE, FALSE)) foldid[cls == k] <- sample(rep_len(1:5, sum(cls == k)))
cvl <- cv_korvane(korvane_example$x, cls, family = "binomial", nlambda = 20,
                  foldid = foldid, type.measure = "auc", keep = TRUE)
dim(cvl$fit.preval)

\dontrun{
## the folds on two local worker processes, with a progress bar
future::plan(future::multisession, workers = 2)
progressr::with_progress(
  cv <- with(korvane_example, cv_korvane(x, y, group = group)))
}
}
\keyword{regression}
