\name{korvane.formula}
\alias{korvane.formula}
\alias{cv_korvane.formula}
\alias{predict.korvane_formula}
\alias{print.korvane_formula}
\alias{summary.korvane_formula}
\alias{print.summary.korvane_formula}
\alias{plot.korvane_formula}
\alias{selected_terms}
\alias{print.korvane_selection}
\alias{model.matrix.korvane_formula}
\title{Penalized paths from a model formula and a data frame}
\description{
Fits \code{\link{korvane}} or \code{\link{cv_korvane}} on the design a model
formula makes of a data frame. Each term of the formula (a numeric variable,
a factor, a spline or polynomial basis, an interaction) is a group of the
penalty: its columns enter and leave the model together. Named
\code{groups} (themes) gather terms into larger groups, whose subgroups
the terms then are. Prediction rebuilds the design of new rows from the
stored terms, factor levels and coding.
}
\usage{
\method{korvane}{formula}(formula, data = NULL, groups = NULL, subset, na.action,
        contrasts.arg = NULL, sparse = NULL, ...)
\method{cv_korvane}{formula}(formula, data = NULL, groups = NULL, subset, na.action,
           contrasts.arg = NULL, sparse = NULL, ...)

\method{predict}{korvane_formula}(object, newdata, s = NULL,
        type = c("link", "response", "coefficients", "nonzero", "class"),
        na.action = stats::na.pass, exact = FALSE, ...)
\method{print}{korvane_formula}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{summary}{korvane_formula}(object, ...)
\method{plot}{korvane_formula}(x, xvar = c("lambda", "norm", "dev"), label = FALSE,
     legend = NULL, col = NULL, by = c("group", "term", "theme"), ...)
\method{model.matrix}{korvane_formula}(object, data, ...)

selected_terms(object, s = NULL)
}
\arguments{
  \item{formula}{a model formula with the response on its left:
    \code{y ~ a + b}, \code{y ~ .}, \code{y ~ race + splines::ns(age, 4) +
    smoke:race}, \code{y ~ x - 1} (no intercept). \code{offset()} terms
    go to the matrix interface's \code{offset} argument, and are an error
    where it has none. For \code{family = "cox"}, \code{strata()} terms
    (\code{Surv(time, status) ~ a + b + strata(centre)}) stratify the
    model as in \code{\link[survival]{coxph}}: they go to the
    \code{strata} argument (several terms: their levels crossed), are not
    penalized, and new rows need no stratum for their predictions.}
  \item{data}{a data frame (or list or environment) holding the variables
    of \code{formula}; variables not found there are taken from the
    formula's environment, as \code{\link[stats]{lm}} does. For
    \code{model.matrix}, a data frame holding the variables of the formula:
    the design of its rows without a missing value is returned, built as
    the fit builds it (dense or compressed-column), for the matrix
    interface or to look at.}
  \item{groups}{\code{NULL}, or a named list of themes: each a one-sided
    formula or a vector of term labels, for example
    \code{list(demographics = ~ age + race, smoking = c("smoke", "ptl"))}.
    The terms of a theme form one group, each term a subgroup of it (so
    \code{subgroup.factor} weighs the terms' norms inside the theme). Terms
    named by no theme are groups of their own. A term may be written in any
    form that means it (\code{"b:a"} for \code{a:b}).}
  \item{subset}{optional rows to fit, as for \code{\link[stats]{lm}}.}
  \item{na.action}{what to do with rows holding a missing value: by default
    \code{\link[stats]{na.omit}} (they are dropped); \code{na.fail} refuses
    them. It is called only when some row has a missing value.}
  \item{contrasts.arg}{how factors are coded. \code{NULL} (the default): one
    indicator column per level, no reference level; with a group penalty
    and standardization this coding makes the fit independent of the
    order of the levels. \code{TRUE}: R's default contrasts
    (\code{getOption("contrasts")}) for every factor. A named list, as
    \code{\link[stats]{model.matrix}} takes: contrasts (the name of a
    contrast function, a function or a matrix) for the factors it names,
    the others coded by all their levels. Character variables are factors
    of their sorted values, logical ones factors of levels \code{FALSE},
    \code{TRUE}; ordered factors take all their levels too unless
    contrasts are asked for.}
  \item{sparse}{\code{TRUE} to build the design in compressed-column form
    (a \code{dgCMatrix}) without ever making it dense, \code{FALSE} for a
    dense matrix, \code{NULL} (the default) to choose the compressed form
    when the dense design would hold more than a million cells of which
    less than a tenth are nonzero (factors of many levels).}
  \item{...}{every argument of the matrix interface (\code{family},
    \code{alpha}, \code{lambda}, \code{nlambda}, \code{standardize},
    \code{lower.limits}, \ldots, see \code{\link{korvane}}; and for
    \code{cv_korvane}, \code{nfolds}, \code{foldid}, \code{measure}, see
    \code{\link{cv_korvane}}), named. \code{group} and \code{subgroup} come
    from the terms and \code{groups}; \code{intercept} from the formula.
    \code{penalty.factor} may be named by column, term or group (the most
    specific name wins; columns not named keep 1); \code{group.weight},
    \code{lower.limits} and \code{upper.limits} may be named by group (a
    theme, or a term in no theme; groups not named keep their defaults).
    Arguments holding one value per observation (\code{foldid}, and the
    observation weights and offsets where the matrix interface takes
    them) are evaluated in \code{data} and keep the rows the model frame
    keeps. For the methods, further arguments are passed on or ignored.}
  \item{object, x}{a fit of \code{korvane()} on a formula; for
    \code{selected_terms}, any fit of \code{korvane()} or result of
    \code{cv_korvane()}.}
  \item{newdata}{a data frame holding the variables of the formula. Its
    factors may list their levels in any order; a level not seen in
    fitting, a missing variable, or a variable of another kind (a factor
    turned numeric) is an error naming the variable.}
  \item{s}{penalty values, as for \code{\link{coef.korvane}}. For
    \code{selected_terms}, one value; for a \code{cv_korvane} result also
    \code{"lambda.1se"} (the default) or \code{"lambda.min"}.}
  \item{type}{as for \code{\link{predict.korvane}}.}
  \item{exact}{\code{FALSE} to interpolate between the fits of the path;
    \code{TRUE} to refit the path with \code{s} among its values (as
    \code{coef(fit, s, exact = TRUE)} does for a formula fit, see Details).}
  \item{digits, xvar, label, legend, col}{as for the methods of
    \code{"korvane"} fits (\code{\link{korvane-methods}}).}
  \item{by}{colour the path by the groups of the penalty (\code{"group"},
    or \code{"theme"}: the themes, and the terms in no theme) or by the
    terms of the formula (\code{"term"}).}
}
\details{
The columns of the design and their names are those of
\code{\link[stats]{model.matrix}} with the chosen coding, without the
intercept column (for example \code{raceblack}, \code{ns(age, 4)1},
\code{raceblack:smokeTRUE}); \code{coef()} names its rows after them. The
model frame is built as \code{\link[stats]{lm}} builds it, with unused
factor levels dropped; a factor left with a single level is refused.

\code{predict()} on \code{newdata} rebuilds the design from the terms
(with the knots of spline bases and the coefficients of polynomial bases
of the fit), the levels of each factor and the coding, so the columns are
those of the fit whatever the order of the rows and levels of
\code{newdata}. Rows with a missing value give \code{NA} predictions under
the default \code{na.action = na.pass}; \code{na.omit} drops them and
\code{na.exclude} pads them back. \code{newx}, a design matrix, may be
given instead of \code{newdata}; \code{type = "coefficients"} and
\code{"nonzero"} need neither, and do not read \code{newdata} when it is
given.

\code{exact = TRUE} in \code{coef()} and \code{predict()} (of a fit or of
\code{cv_korvane()}) refits the path with \code{s} among its values. The
fit keeps no copy of its data: its call is evaluated again where
\code{coef()} or \code{predict()} is called, so \code{data} is found as the
call names it (\code{subset}, weights and offsets again evaluated in it),
or is given again as \code{data = }. The design and response the refit
builds are compared with the fit's (by a fingerprint of their values): data
changed since the fit are an error rather than a silent refit on other
data. \code{\link{korvane_state}} takes a formula and data too; its states
predict from data frames.

\code{cv_korvane()} draws its folds on the rows kept after \code{subset}
and \code{na.action}; a \code{foldid} given per row of \code{data} is
subset with them.
}
\value{
\code{korvane()}: a fit of class \code{c("korvane_formula", "korvane")}:
the fit of \code{\link{korvane}}, with \code{terms}, \code{xlevels} (the
levels of each factor), \code{contrasts} (the contrasts asked for),
\code{sparse}, \code{themes} (the term labels of each theme),
\code{na.action} (the rows dropped) and \code{columns}, a data frame with
one row per column of the design: its \code{term}, \code{group} (the theme
or the term itself), \code{theme} (\code{NA} in no theme) and \code{level}
(the level of a factor, levels joined by \code{":"} in an interaction, or
the column of a basis; \code{NA} for a numeric variable).
\code{cv_korvane()}: the result of \code{\link{cv_korvane}}, its fits of
that class.

\code{print()} adds the terms in the order they enter the path;
\code{summary()} a table of the terms (\code{terms}: group, columns, first
fit with a nonzero coefficient, its penalty value, nonzero coefficients in
the last fit), printed when there are themes.

\code{selected_terms()}: a list of class \code{"korvane_selection"} with
\code{s}, the \code{groups} and \code{terms} (\code{NULL} for a matrix
fit) with a nonzero coefficient at \code{s}, the nonzero \code{columns},
and \code{table}, the number of \code{columns} and of \code{nonzero}
coefficients of each term (of each column for a matrix fit).
}
\seealso{\code{\link{korvane}} for the model and the matrix interface, the
fast path for large numeric designs; \code{\link{korvane-tidiers}}, whose
\code{tidy()} adds the term, group and level of each coefficient.}
\examples{
if (requireNamespace("MASS", quietly = TRUE)) {
  data(birthwt, package = "MASS")
  bw <- within(birthwt, {
    race <- factor(race, labels = c("white", "black", "other"))
    smoke <- smoke == 1
    ptl <- factor(pmin(ptl, 1))
  })
  fit <- korvane(bwt ~ race + splines::ns(age, 3) + lwt + smoke + ptl + ht,
                 data = bw, groups = list(history = ~ smoke + ptl),
                 alpha = 0.5, nlambda = 30)
  fit
  selected_terms(fit, s = fit$lambda[10])
  predict(fit, bw[c(3, 1, 2), ], s = fit$lambda[10])

  ## treatment contrasts instead of every level
  rownames(korvane(bwt ~ race + lwt, data = bw, contrasts.arg = TRUE,
                   nlambda = 5)$beta)

  set.seed(1)
  cv <- cv_korvane(low ~ race + age + lwt + smoke, data = bw,
                   family = "binomial", nfolds = 5)
  predict(cv, bw[1:3, ], type = "response")
}
}
\keyword{regression}
