# Bad input gets a clear R error naming the argument; nothing reaches the
# compiled routine unchecked.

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
  list(with_args(x = as.data.frame(base_x)), "'x'"),
  list(with_args(x = matrix(letters[1:16], 2)), "'x'"),
  list(with_args(x = base_x[1, , drop = FALSE], y = 1), "'x'"),
  list(with_args(x = x_na), "'x'"),
  list(with_args(x = x_inf), "'x'"),
  list(with_args(y = base_y[-1]), "'y'"),
  list(with_args(y = replace(base_y, 2, NaN)), "'y'"),
  list(with_args(y = as.character(base_y)), "'y'"),
  list(with_args(group = 1:7), "'group'"),
  list(with_args(group = c(1, 2, 2, NA, 2, 3, 3, 3)), "'group'"),
  list(with_args(group = c(1, 2, 2, 1, 1, 3, 3, 3), subgroup = NULL), "'group'"),
  list(with_args(group = list(1, 2, 2, 2, 2, 3, 3, 3)), "'group'"),
  list(with_args(subgroup = c(NA, NA, "a", "a")), "'subgroup'"),
  list(with_args(subgroup = c(NA, "h", "a", "a", "b", NA, "c", "c")), "'subgroup'"),
  list(with_args(subgroup = c(NA, NA, "a", "b", "a", NA, "c", "c")), "'subgroup'"),
  list(with_args(subgroup = c(NA, NA, "a", "a", "a", "a", "c", "c")), "'subgroup'"),
  list(with_args(subgroup = c(NA, NA, NA, "a", "b", NA, "c", "c")), "'subgroup'"),
  list(with_args(lambda = c(0.1, 0.2)), "'lambda'"),
  list(with_args(lambda = c(0.2, 0.2)), "'lambda'"),
  list(with_args(lambda = c(0.2, -0.1)), "'lambda'"),
  list(with_args(lambda = c(0.2, NA)), "'lambda'"),
  list(with_args(lambda = c(Inf, 1)), "'lambda'"),
  list(with_args(lambda = numeric(0)), "'lambda'"),
  list(with_args(lambda = "0.1"), "'lambda'"),
  list(with_args(nlambda = 1), "'nlambda'"),
  list(with_args(nlambda = 2.5), "'nlambda'"),
  list(with_args(nlambda = NA), "'nlambda'"),
  list(with_args(nlambda = 1e12), "'nlambda'"),
  list(with_args(lambda_min_ratio = 0), "'lambda_min_ratio'"),
  list(with_args(lambda_min_ratio = 1), "'lambda_min_ratio'"),
  list(with_args(lambda_min_ratio = NA_real_), "'lambda_min_ratio'"),
  list(with_args(subgroup_factor = -1), "'subgroup_factor'"),
  list(with_args(subgroup_factor = c(1, 2)), "'subgroup_factor'"),
  list(with_args(subgroup_factor = NA_real_), "'subgroup_factor'"),
  list(with_args(element_factor = Inf), "'element_factor'"),
  list(with_args(element_factor = rep(1, 4)), "'element_factor'"),
  list(with_args(group_weight = c(1, -1, 1)), "'group_weight'"),
  list(with_args(group_weight = c(1, 1)), "'group_weight'"),
  list(with_args(group_weight = c(0, 0, 0)), "'group_weight'"),
  list(with_args(group_weight = c(1, NA, 1)), "'group_weight'"),
  list(with_args(var_weight = rep(-1, 8)), "'var_weight'"),
  list(with_args(var_weight = rep(1, 7)), "'var_weight'"),
  list(with_args(lower = 0.5, upper = 0.2), "'lower'"),
  list(with_args(lower = c(-1, NA, -1)), "'lower'"),
  list(with_args(lower = c(-1, -1)), "'lower'"),
  list(with_args(upper = -1), "'upper'"),
  list(with_args(intercept = NA), "'intercept'"),
  list(with_args(intercept = "yes"), "'intercept'"),
  list(with_args(intercept = c(TRUE, FALSE)), "'intercept'"),
  list(with_args(tol = 0), "'tol'"),
  list(with_args(tol = -1e-8), "'tol'"),
  list(with_args(tol = Inf), "'tol'"),
  list(with_args(max_passes = 0), "'max_passes'"),
  list(with_args(max_passes = 1.5), "'max_passes'"),
  list(with_args(max_passes = 1e10), "'max_passes'"),
  list(with_args(max_nonzero_groups = -1), "'max_nonzero_groups'"),
  list(with_args(max_active_groups = 0), "'max_active_groups'"),
  list(with_args(max_active_groups = NA), "'max_active_groups'")
)

test_that("bad arguments give an error that names the argument", {
  for (case in bad_inputs) {
    expect_error(do.call(korvane, case[[1L]]), case[[2L]], fixed = TRUE,
                 label = paste("korvane() with a bad", case[[2L]]))
  }
})

test_that("the base arguments of the error table are themselves valid", {
  expect_s3_class(do.call(korvane, base_args), "korvane")
})

test_that("group and subgroup ids become the routine's 1-based layout", {
  lay <- group_layout(
    group = c("u", "v", "v", "v", "v", "v", "w", "w", "z", "z", "z", "z"),
    subgroup = c(NA, NA, "a", "a", "b", NA, NA, NA, NA, "c", "d", "d"),
    p = 12L)
  expect_identical(lay$n_groups, 4L)
  expect_identical(lay$first, c(1L, 2L, 7L, 9L))
  expect_identical(lay$last, c(1L, 6L, 8L, 12L))
  expect_identical(lay$size, c(1L, 5L, 2L, 4L))
  expect_identical(lay$n_subgroups, 4L)
  expect_identical(lay$sub_first, c(3L, 5L, 10L, 11L))
  expect_identical(lay$sub_last, c(4L, 5L, 10L, 12L))
  # a group without subgroups gets an empty range: first = last + 1
  expect_identical(lay$gsub_first, c(1L, 1L, 3L, 3L))
  expect_identical(lay$gsub_last, c(0L, 2L, 2L, 4L))
})

test_that("subgroup ids are read within their group", {
  lay <- group_layout(group = c(1, 2, 2, 2, 3, 3, 3), subgroup = c(NA, NA, 1, 2, NA, 1, 2),
                      p = 7L)
  expect_identical(lay$sub_first, c(3L, 4L, 6L, 7L))
  expect_identical(lay$sub_last, c(3L, 4L, 6L, 7L))
  expect_identical(lay$gsub_first, c(1L, 1L, 3L))
  expect_identical(lay$gsub_last, c(0L, 2L, 4L))
})

test_that("group ids may be numbers, strings or a factor, in any order of values", {
  ids <- c(9, 4, 4, 4, 4, 1, 1, 1)
  f_num <- do.call(korvane, with_args(group = ids))
  f_chr <- do.call(korvane, with_args(group = as.character(ids)))
  f_fac <- do.call(korvane, with_args(group = factor(ids)))
  expect_identical(f_num$beta, f_chr$beta)
  expect_identical(f_num$beta, f_fac$beta)
  expect_identical(f_num$active_groups[1L], 9)
})
