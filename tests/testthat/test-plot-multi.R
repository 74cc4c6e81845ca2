# Paths of the multi-column families drawn as glmnet's users draw them:
# type.coef = "coef" (a panel per class) or "2norm" (one panel of the norms
# over the classes), with labels, and no argument leaking to the graphics.

test_that("plot of a multinomial or mgaussian fit takes type.coef and label", {
  set.seed(3)
  n <- 90
  x <- matrix(rnorm(n * 5), n, dimnames = list(NULL, paste0("v", 1:5)))
  fits <- list(korvane(x, factor(sample(c("a", "b", "c"), n, TRUE)), family = "multinomial",
                       nlambda = 10),
               korvane(x, cbind(y1 = x[, 1] + rnorm(n), y2 = rnorm(n)), family = "mgaussian",
                       nlambda = 10))
  pdf(NULL)
  on.exit(dev.off())
  for (fit in fits) {
    K <- length(fit$classnames)
    cases <- expand.grid(type.coef = c("coef", "2norm"), xvar = c("lambda", "norm", "dev"),
                         label = c(FALSE, TRUE), stringsAsFactors = FALSE)
    for (i in seq_len(nrow(cases))) {
      cs <- cases[i, ]
      expect_no_warning(expect_invisible(plot(fit, xvar = cs$xvar, label = cs$label,
                                              type.coef = cs$type.coef)))
    }
    expect_error(plot(fit, type.coef = "norm2"), "'type.coef'")
  }
})

test_that("type.coef = \"coef\" draws a panel per class, \"2norm\" one panel", {
  set.seed(4)
  n <- 60
  x <- matrix(rnorm(n * 4), n)
  fit <- korvane(x, factor(sample(c("a", "b", "c", "d"), n, TRUE)), family = "multinomial",
                 nlambda = 8)
  pdf(NULL)
  on.exit(dev.off())
  panels <- 0
  setHook("plot.new", function() panels <<- panels + 1)
  on.exit(setHook("plot.new", NULL, "replace"), add = TRUE)
  plot(fit)
  expect_equal(panels, 4)
  panels <- 0
  plot(fit, type.coef = "2norm")
  expect_equal(panels, 1)
})
