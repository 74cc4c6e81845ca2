\name{survfit.korvane}
\alias{survfit.korvane}
\title{Survival curves of a Cox fit}
\description{
Survival curves from a \code{\link{korvane}} fit with \code{family = "cox"}
at one penalty value: the Breslow estimate of the baseline cumulative hazard
from the data of the fit, and for each new row the curve
\eqn{S(t) = \exp(-H_0(t) e^{\eta})}{S(t) = exp(-H0(t) exp(eta))}, as
\code{\link[survival]{survfit.coxph}} gives them with Breslow's estimates.
}
\usage{
\method{survfit}{korvane}(formula, s = NULL, x, y, weights = NULL, offset = NULL,
        strata = NULL, newx, newoffset = NULL, newstrata = NULL, ...)
}
\arguments{
  \item{formula}{a fit of \code{korvane(family = "cox")} (named
    \code{formula} for the generic).}
  \item{s}{the penalty value of the fit: one value (coefficients between
    values of the path are interpolated, as \code{coef()} does); may be
    omitted for a path of one value.}
  \item{x, y, weights, offset, strata}{the data of the fit (it keeps no
    copy): the design, the \code{Surv} response, and the weights, offset and
    strata it was fitted with.}
  \item{newx}{rows to draw curves for; by default one curve at the weighted
    mean of the linear predictors of the data (for a stratified fit, one
    such curve per stratum, named by the stratum).}
  \item{newoffset}{the offset of the rows of \code{newx}, needed when the fit
    has an offset.}
  \item{newstrata}{for a stratified fit, the stratum of each row of
    \code{newx}: each curve takes its stratum's baseline hazard.}
  \item{...}{nothing else is taken: an unknown argument is an error.}
}
\value{
An object of class \code{"survfit"} (times, survival probabilities with one
column per row of \code{newx}, numbers at risk and of events), which
\pkg{survival}'s \code{print}, \code{plot} and \code{summary} methods take.
Without confidence limits.
}
\seealso{\code{\link{korvane}}, \code{\link[survival]{survfit}}.}
\examples{
if (requireNamespace("survival", quietly = TRUE)) {
  library(survival)
  d <- na.omit(lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno",
                        "pat.karno", "meal.cal", "wt.loss")])
  x <- as.matrix(d[, -(1:2)])
  y <- Surv(d$time, d$status == 2)
  fit <- korvane(x, y, family = "cox", alpha = 1)
  sf <- survfit(fit, s = fit$lambda[20], x = x, y = y, newx = x[1:2, ])
  plot(sf, col = 1:2)
}
}
