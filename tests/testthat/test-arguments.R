# Bad input gets a clear R error naming the argument; nothing reaches the
# compiled code unchecked.

set.seed(7)
base_x <- matrix(rnorm(30 * 8), 30, 8)
base_y <- drop(base_x %*% c(1, 1, 0, 0, 0, 0, 1, 1) + rnorm(30))
base_args <- list(
  x = base_x, y = base_y,
  group = c(1, 2, 2, 2, 2, 3, 3, 3),
  subgroup = c(NA, NA, "a", "a", "b", NA, "c", "c"),
  nlambda = 5
)

with_args <- function(...) modifyList(base_args, list(...), keep.null = TRUE)
x_na <- base_x
x_na[3, 2] <- NA
x_inf <- base_x
x_inf[1, 1] <- Inf

bad_inputs <- list(
  list(with_args(x = cbind(as.data.frame(base_x), f = "a")), "'x'"),
  list(with_args(x = matrix(letters[1:16], 2)), "'x'"),
  list(with_args(x = base_x[1, , drop = FALSE], y = 1), "'x'"),
  list(with_args(x = x_na), "'x'"),
  list(with_args(x = x_inf), "'x'"),
  list(with_args(y = base_y[-1]), "'y'"),
  list(with_args(y = replace(base_y, 2, NaN)), "'y'"),
  list(with_args(y = as.character(base_y)), "'y'"),
  list(with_args(family = "weibull"), "'family'"),
  list(with_args(family = "poisson"), "'y'"),  # negative counts
  list(with_args(family = "poisson", y = abs(round(base_y)) + 0.5), "'y'"),
  list(with_args(family = Gamma(link = "log")), "'y'"),
  list(with_args(family = Gamma(link = "log"), y = abs(base_y) * 0), "'y'"),
  list(with_args(family = structure(list(family = "poisson", link = "log"), class = "family")),
       "'family'"),
  list(with_args(family = local({
    f <- poisson()
    f$variance <- function(mu) rep(NA_real_, length(mu))
    f
  }), y = rpois(30, 2)), "'family'"),
  list(with_args(family = local({
    f <- poisson()
    f$linkfun <- function(mu) stop("not available")
    f
  }), y = rpois(30, 2)), "'family'"),
  list(with_args(family = binomial(link = "probit"), y = base_y), "'y'"),
  list(with_args(weights = rep(1, 29)), "'weights'"),
  list(with_args(weights = c(-1, rep(1, 29))), "'weights'"),
  list(with_args(weights = c(NA, rep(1, 29))), "'weights'"),
  list(with_args(weights = c(Inf, rep(1, 29))), "'weights'"),
  list(with_args(weights = rep(0, 30)), "'weights'"),
  list(with_args(weights = rep("1", 30)), "'weights'"),
  list(with_args(offset = rep(0, 29)), "'offset'"),
  list(with_args(offset = c(NaN, rep(0, 29))), "'offset'"),
  list(with_args(offset = rep("0", 30)), "'offset'"),
  list(with_args(group = 1:7), "'group'"),
  list(with_args(group = c(1, 2, 2, NA, 2, 3, 3, 3)), "'group'"),
  list(with_args(group = list(1, 2, 2, 2, 2, 3, 3, 3)), "'group'"),
  list(with_args(subgroup = c(NA, NA, "a", "a")), "'subgroup'"),
  list(with_args(alpha = -0.1), "'alpha'"),
  list(with_args(alpha = 1.5), "'alpha'"),
  list(with_args(alpha = NA_real_), "'alpha'"),
  list(with_args(alpha = c(0.5, 1)), "'alpha'"),
  list(with_args(lambda = c(0.2, 0.2)), "'lambda'"),
  list(with_args(lambda = c(0.2, -0.1)), "'lambda'"),
  list(with_args(lambda = c(0.2, NA)), "'lambda'"),
  list(with_args(lambda = c(Inf, 1)), "'lambda'"),
  list(with_args(lambda = numeric(0)), "'lambda'"),
  list(with_args(lambda = "0.1"), "'lambda'"),
  list(with_args(nlambda = 0), "'nlambda'"),
  list(with_args(nlambda = 2.5), "'nlambda'"),
  list(with_args(nlambda = NA), "'nlambda'"),
  list(with_args(nlambda = 1e9), "'nlambda'"),
  list(with_args(lambda.min.ratio = 0), "'lambda.min.ratio'"),
  list(with_args(lambda.min.ratio = 1), "'lambda.min.ratio'"),
  list(with_args(lambda.min.ratio = NA_real_), "'lambda.min.ratio'"),
  list(with_args(standardize = NA), "'standardize'"),
  list(with_args(standardize = "yes"), "'standardize'"),
  list(with_args(intercept = NA), "'intercept'"),
  list(with_args(intercept = c(TRUE, FALSE)), "'intercept'"),
  list(with_args(penalty.factor = rep(-1, 8)), "'penalty.factor'"),
  list(with_args(penalty.factor = rep(1, 7)), "'penalty.factor'"),
  list(with_args(penalty.factor = rep(0, 8)), "'penalty.factor'"),
  list(with_args(penalty.factor = c(NA, rep(1, 7))), "'penalty.factor'"),
  list(with_args(group.weight = c(1, -1, 1)), "'group.weight'"),
  list(with_args(group.weight = c(1, 1)), "'group.weight'"),
  list(with_args(group.weight = c(0, 0, 0)), "'group.weight'"),
  list(with_args(group.weight = c(`1` = 1, `2` = 1, `7` = 1)), "'group.weight'"),
  list(with_args(subgroup.factor = -1), "'subgroup.factor'"),
  list(with_args(subgroup.factor = c(1, 2)), "'subgroup.factor'"),
  list(with_args(subgroup.factor = Inf), "'subgroup.factor'"),
  list(with_args(lower.limits = 0.5, upper.limits = 0.2), "'lower.limits'"),
  list(with_args(lower.limits = c(-1, NA, -1)), "'lower.limits'"),
  list(with_args(lower.limits = c(-1, -1)), "'lower.limits'"),
  list(with_args(upper.limits = -1), "'upper.limits'"),
  list(with_args(tol = 0), "'tol'"),
  list(with_args(tol = -1e-8), "'tol'"),
  list(with_args(tol = Inf), "'tol'"),
  list(with_args(maxit = 0), "'maxit'"),
  list(with_args(maxit = 1.5), "'maxit'"),
  list(with_args(maxit = 1e12), "'maxit'"),
  list(with_args(dfmax = -1), "'dfmax'"),
  list(with_args(pmax = 0), "'pmax'"),
  list(with_args(pmax = NA), "'pmax'"),
  list(with_args(thresh = 0), "'thresh'"),
  list(with_args(thresh = 1e-10, tol = 1e-10), "'thresh'"),
  list(with_args(exclude = 0), "'exclude'"),
  list(with_args(exclude = "nope"), "'exclude'"),
  list(with_args(exclude = NA), "'exclude'")
)

test_that("bad arguments give an error that names the argument", {
  for (case in bad_inputs) {
    expect_error(do.call(korvane, case[[1L]]), case[[2L]], fixed = TRUE,
                 label = paste("korvane() with a bad", case[[2L]]))
  }
  expect_error(korvane(base_x, base_y, maxit = 1e12), "2147483647", fixed = TRUE)
})

test_that("the base arguments of the error table are themselves valid", {
  expect_s3_class(do.call(korvane, base_args), "korvane")
})

test_that("group ids may be numbers, strings or a factor, in any order", {
  ids <- c(9, 4, 1, 4, 4, 1, 9, 1)
  f_num <- do.call(korvane, with_args(group = ids, subgroup = NULL))
  f_chr <- do.call(korvane, with_args(group = as.character(ids), subgroup = NULL))
  f_fac <- do.call(korvane, with_args(group = factor(ids), subgroup = NULL))
  expect_identical(f_num$beta, f_chr$beta)
  expect_identical(f_num$beta, f_fac$beta)
  # named group weights are matched by name, unnamed ones follow the sorted ids
  w1 <- do.call(korvane, with_args(group = ids, subgroup = NULL,
                                   group.weight = c(`9` = 2, `1` = 1, `4` = 0.5)))
  w2 <- do.call(korvane, with_args(group = ids, subgroup = NULL, group.weight = c(1, 0.5, 2)))
  expect_identical(w1$beta, w2$beta)
})
