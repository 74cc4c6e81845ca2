# korvane() and cv_korvane() on a formula and a data frame: the design, the
# groups and subgroups, prediction from data frames, and the methods.

set.seed(17)
fd <- local({
  n <- 120
  d <- data.frame(
    a = factor(sample(c("lo", "mid", "hi"), n, TRUE), levels = c("lo", "mid", "hi")),
    b = factor(sample(c("p", "q"), n, TRUE)),
    x = rnorm(n), z = runif(n, 0, 10),
    o = factor(sample(c("s", "m", "l"), n, TRUE), levels = c("s", "m", "l"), ordered = TRUE),
    flag = sample(c(TRUE, FALSE), n, TRUE),
    ch = sample(c("u", "v", "w"), n, TRUE), stringsAsFactors = FALSE)
  d$y <- with(d, 2 * (a == "hi") - (a == "lo") + 0.5 * x + sin(z / 2) +
                 (a == "mid" & b == "q") + rnorm(n, sd = 0.5))
  d
})
form <- y ~ a + x + splines::ns(z, 3) + a:b

# One indicator per level of every factor: the identity as contrasts.
all_levels <- function(d, vars) {
  lapply(stats::setNames(vars, vars), function(v) {
    lev <- levels(factor(d[[v]]))
    structure(diag(length(lev)), dimnames = list(lev, lev))
  })
}

hand_design <- function(d, f, contrasts = NULL) {
  mm <- model.matrix(f, d, contrasts.arg = contrasts)
  asg <- attr(mm, "assign")
  list(x = mm[, asg > 0, drop = FALSE],
       term = attr(terms(f), "term.labels")[asg[asg > 0]])
}

test_that("the design, groups and subgroups are model.matrix's, and so is the fit", {
  cases <- list(
    list(coding = NULL, contrasts = all_levels(fd, c("a", "b"))),
    list(coding = list(a = "contr.treatment", b = "contr.treatment"), contrasts = NULL))
  for (cs in cases) {
    h <- hand_design(fd, form, cs$contrasts)
    themes <- list(shape = ~ a + a:b)
    fit <- korvane(form, data = fd, groups = themes, contrasts.arg = cs$coding, alpha = 0.6,
                   nlambda = 25)
    expect_identical(rownames(fit$beta), colnames(h$x))
    group <- ifelse(h$term %in% c("a", "a:b"), "shape", h$term)
    sub <- ifelse(group == "shape", h$term, NA)
    expect_identical(as.character(fit$group), group)
    expect_identical(fit$subgroup, sub)
    expect_identical(fit$columns$term, h$term)
    ref <- korvane(h$x, fd$y, group = factor(group, levels = unique(group)), subgroup = sub,
                   alpha = 0.6, nlambda = 25)
    expect_equal(fit$lambda, ref$lambda, tolerance = 0)
    expect_equal(unname(coef(fit)), unname(coef(ref)), tolerance = 1e-14)
    # the compressed-column design holds the same values
    sp <- korvane(form, data = fd, groups = themes, contrasts.arg = cs$coding, sparse = TRUE,
                  nlambda = 3)
    xs <- korvane:::formula_newdata(sp, fd, stats::na.pass)$x
    expect_s4_class(xs, "dgCMatrix")
    expect_identical(colnames(xs), colnames(h$x))
    expect_equal(unname(as.matrix(xs)), unname(h$x), tolerance = 0)
  }
})

test_that("the compressed-column builder matches model.matrix on a table of formulas", {
  d <- fd
  d$flag <- factor(d$flag, levels = c(FALSE, TRUE))
  d$ch <- factor(d$ch)
  cases <- list(
    list(f = y ~ o + flag + ch, contrasts = NULL),
    list(f = y ~ poly(x, 2) + a:x + b, contrasts = NULL),
    list(f = y ~ a * b + z, contrasts = TRUE),
    list(f = y ~ a + a:b, contrasts = TRUE),            # b coded by all levels inside a:b
    list(f = y ~ a + b - 1, contrasts = TRUE),          # no intercept: a by all levels
    list(f = y ~ a + o + x:b, contrasts = list(a = "contr.sum", o = "contr.poly")))
  for (cs in cases) {
    fit <- korvane(cs$f, data = fd, contrasts.arg = cs$contrasts, sparse = TRUE, nlambda = 2)
    xs <- korvane:::formula_newdata(fit, fd, stats::na.pass)$x
    ca <- if (isTRUE(cs$contrasts)) NULL else if (is.null(cs$contrasts)) {
      all_levels(d, intersect(c("a", "b", "o", "flag", "ch"), all.vars(cs$f)))
    } else cs$contrasts
    h <- hand_design(d, cs$f, ca)
    expect_identical(colnames(xs), colnames(h$x), label = deparse(cs$f))
    expect_equal(unname(as.matrix(xs)), unname(h$x), tolerance = 1e-14, label = deparse(cs$f))
    expect_identical(fit$columns$term, h$term)
  }
})

test_that("the default coding makes the fit independent of the order of the levels", {
  d2 <- fd
  d2$a <- factor(d2$a, levels = c("hi", "lo", "mid"))
  d2$b <- relevel(d2$b, "q")
  f1 <- korvane(form, data = fd, alpha = 0.5, nlambda = 30)
  f2 <- korvane(form, data = d2, alpha = 0.5, lambda = f1$lambda)
  expect_equal(predict(f2, d2), predict(f1, fd), tolerance = 1e-10, ignore_attr = TRUE)
})

test_that("predict rebuilds the design of new rows from the stored terms and levels", {
  fit <- korvane(y ~ a + x + splines::ns(z, 3) + a:b + o + flag + ch, data = fd, nlambda = 20)
  rows <- c(57, 3, 101, 12, 88, 40)
  nd <- fd[rows, ]
  nd$a <- factor(as.character(nd$a), levels = c("mid", "hi", "lo"))
  nd$ch <- factor(nd$ch, levels = c("w", "v", "u"))
  full <- predict(fit, fd, s = fit$lambda[c(5, 15)])
  expect_equal(unname(predict(fit, nd, s = fit$lambda[c(5, 15)])), unname(full[rows, ]),
               tolerance = 1e-12)
  expect_identical(rownames(predict(fit, nd)), rownames(nd))
  # the fitted values are those of the stored path
  expect_equal(unname(full), unname(predict(fit, newx = korvane:::formula_newdata(
    fit, fd, stats::na.pass)$x, s = fit$lambda[c(5, 15)])), tolerance = 1e-12)

  bad <- nd
  bad$a <- factor(c("mid", "top", "lo", "hi", "mid", "lo"))
  expect_error(predict(fit, bad), "variable 'a' has the level 'top'", fixed = TRUE)
  expect_error(predict(fit, nd[setdiff(names(nd), "z")]), "no variable 'z'", fixed = TRUE)
  num <- nd
  num$b <- as.integer(num$b)
  expect_error(predict(fit, num), "variable 'b' was a factor", fixed = TRUE)
  chr <- nd
  chr$x <- as.character(chr$x)
  expect_error(predict(fit, chr), "variable 'x' was numeric", fixed = TRUE)
  expect_error(predict(fit), "'newdata'", fixed = TRUE)
  expect_error(predict(fit, as.matrix(nd)), "'newdata' must be a data frame", fixed = TRUE)
})

test_that("rows with missing values follow na.action in fitting, prediction and folds", {
  d <- fd
  d$x[c(4, 9)] <- NA
  d$a[20] <- NA
  fit <- korvane(y ~ a + x + b, data = d, nlambda = 10)
  expect_identical(fit$nobs, nrow(d) - 3L)
  ref <- korvane(y ~ a + x + b, data = d[-c(4, 9, 20), ], nlambda = 10)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-14)
  expect_error(korvane(y ~ a + x + b, data = d, na.action = na.fail), "missing values")

  p <- predict(fit, d[1:10, ], s = fit$lambda[5])
  expect_identical(dim(p), c(10L, 1L))
  expect_true(is.na(p[4, 1]) && is.na(p[9, 1]) && !anyNA(p[-c(4, 9), 1]))
  expect_identical(nrow(predict(fit, d[1:10, ], na.action = na.omit)), 8L)
  only_na <- predict(fit, d[c(4, 9), ], s = fit$lambda[2:3])
  expect_identical(dim(only_na), c(2L, 2L))
  expect_true(all(is.na(only_na)))
  lg <- korvane(I(y > 0) ~ a + x + b, data = d, family = "binomial", nlambda = 5)
  cls <- predict(lg, d[1:10, ], type = "class", s = lg$lambda[5])
  expect_type(cls, "character")
  expect_true(is.na(cls[4, 1]) && !anyNA(cls[-c(4, 9), 1]))
  expect_identical(nrow(predict(fit, d[1:10, ], na.action = na.exclude)), 10L)

  # folds given per row of the data keep the rows the model frame keeps
  folds <- rep_len(1:4, nrow(d))
  cv <- cv_korvane(y ~ a + x + b, data = d, foldid = folds, nlambda = 10)
  expect_identical(cv$foldid, folds[-c(4, 9, 20)])
  cvm <- cv_korvane(korvane:::formula_newdata(fit, d, na.omit)$x, d$y[-c(4, 9, 20)],
                    group = fit$group, foldid = folds[-c(4, 9, 20)], nlambda = 10)
  expect_equal(cv$cvm, cvm$cvm, tolerance = 1e-12)
  expect_equal(predict(cv, newdata = d[c(1, 2), ]), predict(cv, d[c(1, 2), ]))
})

test_that("themes nest terms; penalty factors and group weights go by name", {
  fit <- korvane(y ~ a + x + z + b + ch, data = fd, nlambda = 10,
                 groups = list(num = c("x", "z"), cat = ~ b + ch),
                 penalty.factor = c(x = 0, chw = 2), group.weight = c(num = 3))
  expect_identical(fit$group_levels, c("a", "num", "cat"))
  expect_identical(fit$subgroup, c(NA, NA, NA, "x", "z", "b", "b", "ch", "ch", "ch"))
  expect_identical(fit$themes, list(num = c("x", "z"), cat = c("b", "ch")))
  pf <- c(1, 1, 1, 0, 1, 1, 1, 1, 1, 2)
  ref <- korvane(korvane:::formula_newdata(fit, fd, stats::na.pass)$x, fd$y,
                 group = fit$group, subgroup = fit$subgroup, penalty.factor = pf,
                 group.weight = c(a = sqrt(3), num = 3, cat = sqrt(5)), nlambda = 10)
  expect_equal(coef(fit), coef(ref), tolerance = 1e-14)
  expect_true(all(fit$beta["x", ] != 0))  # unpenalized: in every fit

  expect_error(korvane(y ~ a + x, data = fd, groups = list(g = ~ w)), "names 'w'", fixed = TRUE)
  expect_error(korvane(y ~ a + x + b, data = fd, groups = list(g = ~ a, h = c("a", "b"))),
               "term 'a' is in both 'g' and 'h'", fixed = TRUE)
  expect_error(korvane(y ~ a + x + b, data = fd, groups = list(x = ~ a + b)),
               "the name 'x' is also a term", fixed = TRUE)
  expect_error(korvane(y ~ a + x, data = fd, groups = list(~ a)), "'groups'", fixed = TRUE)
  expect_error(korvane(y ~ a + x, data = fd, group = 1:4), "'groups'", fixed = TRUE)
  expect_error(korvane(y ~ a + x, data = fd, subgroup = 1:4), "'subgroup'", fixed = TRUE)
  expect_error(korvane(y ~ a + x, data = fd, penalty.factor = c(w = 0)), "names 'w'",
               fixed = TRUE)
  expect_error(korvane(y ~ a + x + z, data = fd, groups = list(num = ~ x + z),
                       group.weight = c(x = 2)), "term of the group 'num'", fixed = TRUE)
  expect_error(korvane(y ~ a + x, data = fd, intercept = FALSE), "'intercept'", fixed = TRUE)
  expect_error(korvane(y ~ a + x, data = fd, contrasts.arg = list(x = "contr.sum")),
               "'contrasts.arg' names 'x'", fixed = TRUE)
  expect_error(korvane(~ a + x, data = fd), "response", fixed = TRUE)
  expect_error(korvane(y ~ 1, data = fd), "no term", fixed = TRUE)
  expect_error(korvane(y ~ a, data = fd, 0.5), "named", fixed = TRUE)
  expect_error(korvane(y ~ a, data = fd, sparse = "yes"), "'sparse'", fixed = TRUE)
  expect_error(korvane(y ~ a + w, data = fd), "'w'", fixed = TRUE)
  one <- fd
  one$k <- factor("only")
  expect_error(korvane(y ~ a + k, data = one), "factor 'k' has a single level", fixed = TRUE)
})

test_that("the formula's intercept and family reach the fit", {
  fit <- korvane(y ~ a + x - 1, data = fd, nlambda = 5)
  expect_true(all(fit$a0 == 0))
  expect_identical(rownames(fit$beta), c("alo", "amid", "ahi", "x"))
  lg <- korvane(I(y > 0) ~ a + x, data = fd, family = "binomial", nlambda = 8)
  expect_identical(lg$classes, c("FALSE", "TRUE"))
  pr <- predict(lg, fd[1:4, ], type = "response", s = lg$lambda[8])
  expect_true(all(pr > 0 & pr < 1))
  expect_identical(dim(predict(lg, fd[1:4, ], type = "class")), c(4L, 8L))
})

test_that("a factor with many levels fits through the compressed-column path", {
  set.seed(5)
  n <- 20000
  lev <- 400
  d <- data.frame(f = factor(sample.int(lev, n, TRUE)), x = rnorm(n))
  eff <- rnorm(lev) * (runif(lev) < 0.2)
  d$y <- eff[as.integer(d$f)] + 0.3 * d$x + rnorm(n)
  sp <- korvane(y ~ f + x, data = d, nlambda = 8)
  expect_true(sp$sparse)
  de <- korvane(y ~ f + x, data = d, sparse = FALSE, lambda = sp$lambda)
  expect_false(de$sparse)
  # the fits of the same problem, the curvature of the large group bounded
  # on one side and exact on the other
  expect_equal(predict(sp, d[1:200, ]), predict(de, d[1:200, ]), tolerance = 1e-6)
})

test_that("print, summary, plot, tidy and selected_terms speak of terms and groups", {
  fit <- korvane(y ~ a + x + splines::ns(z, 3) + b, data = fd, nlambda = 15,
                 groups = list(cat = ~ a + b))
  out <- capture.output(print(fit))
  expect_true(any(grepl("Terms in order of entry", out)))
  s <- summary(fit)
  expect_setequal(s$terms$term, c("a", "x", "splines::ns(z, 3)", "b"))
  expect_identical(s$terms$group[s$terms$term == "b"], "cat")
  expect_true(any(grepl("terms in order of entry", capture.output(print(s)))))

  sel <- selected_terms(fit, s = fit$lambda[6])
  nz <- rownames(fit$beta)[coef(fit, s = fit$lambda[6])[-1, 1] != 0]
  expect_identical(sel$columns, nz)
  expect_setequal(sel$terms, unique(fit$columns$term[match(nz, rownames(fit$beta))]))
  expect_setequal(sel$groups, unique(fit$columns$group[match(nz, rownames(fit$beta))]))
  expect_length(selected_terms(fit, s = fit$lambda[1])$terms, 0L)
  expect_error(selected_terms(fit), "'s'", fixed = TRUE)
  expect_error(selected_terms(fit, s = c(1, 2)), "'s'", fixed = TRUE)
  expect_true(any(grepl("terms selected", capture.output(print(sel)))))

  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit))
  expect_silent(plot(fit, by = "term", xvar = "dev"))
  expect_silent(plot(fit, by = "theme"))
  expect_error(plot(fit, by = "colour"), "'arg'")

  skip_if_not_installed("generics")
  td <- as.data.frame(generics::tidy(fit))
  expect_true(all(c("term", "formula_term", "group", "level", "estimate") %in% names(td)))
  row <- td[td$term == "bq", ][1, ]
  expect_identical(c(row$formula_term, row$group, row$level), c("b", "cat", "q"))
  expect_true(is.na(td$formula_term[td$term == "(Intercept)"][1]))
})

test_that("cv_korvane takes a formula, and its fits keep the formula", {
  set.seed(3)
  cv <- cv_korvane(y ~ a + x + b, data = fd, nfolds = 4, alpha = c(0.5, 0.9), nlambda = 12)
  expect_s3_class(cv$fit, "korvane_formula")
  expect_identical(deparse(cv$call[[1]]), "cv_korvane")
  expect_identical(cv$fit$call$alpha, cv$alpha)
  expect_s3_class(cv$cv_alpha[[1]]$fit, "korvane_formula")
  p <- predict(cv, fd[5:7, ], s = "lambda.min")
  expect_equal(p, predict(cv$fit, fd[5:7, ], s = cv$lambda_min))
  expect_s3_class(selected_terms(cv), "korvane_selection")
  # the matrix interface is unchanged
  expect_error(korvane(fd, fd$y), "korvane(y ~ ., data = x)", fixed = TRUE)
})
