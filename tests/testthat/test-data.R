# The shipped data set and what a path on it selects.

test_that("korvane_example has the documented layout", {
  d <- korvane_example
  expect_identical(dim(d$x), c(200L, 60L))
  expect_length(d$y, 200L)
  expect_identical(names(d$beta), colnames(d$x))
  expect_length(d$group, 60L)
  expect_length(d$subgroup, 60L)
})

test_that("the signal groups enter the path first", {
  d <- korvane_example
  fit <- korvane(d$x, d$y, group = d$group, subgroup = d$subgroup, nlambda = 40)
  signal <- unique(d$group[d$beta != 0])
  entry <- apply(fit$beta != 0, 1, function(v) if (any(v)) which(v)[1L] else Inf)
  first_in <- tapply(entry, d$group, min)
  expect_true(all(is.finite(first_in[signal])))
  expect_lt(max(first_in[signal]), min(first_in[setdiff(names(first_in), signal)]))
})
