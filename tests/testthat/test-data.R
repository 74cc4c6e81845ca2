# The shipped data set and what a path on it selects.

test_that("korvane_example has the documented layout", {
  d <- korvane_example
  expect_identical(dim(d$x), c(200L, 60L))
  expect_length(d$y, 200L)
  expect_identical(d$group[1], "base")
  expect_identical(as.vector(table(d$group)[c("base", LETTERS[1:6])]),
                   c(1L, 10L, 10L, 10L, 10L, 10L, 9L))
  heads <- match(unique(d$group), d$group)
  expect_true(all(is.na(d$subgroup[heads])))
  expect_identical(names(d$beta), colnames(d$x))
})

test_that("the signal groups enter first, the one without head signal included", {
  d <- korvane_example
  fit <- korvane(d$x, d$y, group = d$group, subgroup = d$subgroup, nlambda = 40)
  expect_identical(d$beta[["B_head"]], 0)
  expect_setequal(fit$active_groups[1:4], c("base", "A", "B", "C"))
  expect_setequal(fit$active_groups, c("base", LETTERS[1:6]))
  # subgroup B2 carries group B's signal
  k <- which(fit$df == 4L)[1L]
  b <- fit$beta[, k]
  expect_true(any(b[d$subgroup %in% "B2"] != 0))
})
