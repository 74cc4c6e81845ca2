# What the user's model costs on top of the solver, each measured as a time
# ratio in one process, on the same lambda values, fastest of `reps`
# alternating runs:
#   1. the front end (korvane(), standard penalty, column views) against the
#      registered routine sparse_four called directly with every argument
#      precomputed, on a problem both state alike: 1000 x 5000, 1000 groups of
#      5, the group lasso (alpha = 0) with column 1 unpenalized, no scaling;
#   2. columns of zeros: the same path with 1000 all-zero columns added, which
#      the solver skips;
#   3. standardize = TRUE against FALSE on a lasso path (1000 x 10000) whose
#      columns already have mean 0 and unit variance, so that both fit the
#      same problem.
#
#   Rscript bench/model_overhead.R [reps]

suppressPackageStartupMessages(library(korvane))
# the shared timing helpers, from this script's folder
source(sub("[^/]*$", "timing.R", c(sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                                            value = TRUE)), "bench/")[1]))
args <- as.numeric(commandArgs(trailingOnly = TRUE))
reps <- if (length(args) >= 1) args[1] else 5

best_of <- function(fns) unname(fastest(fns, reps, collect = FALSE))

set.seed(1)
n <- 1000
p <- 5000
x <- matrix(rnorm(n * p), n)
group <- rep(seq_len(p / 5), each = 5)
beta <- numeric(p)
beta[1:50] <- rnorm(50)
y <- drop(x %*% beta + rnorm(n))
pf <- c(0, rep(1, p - 1))
front <- function(xx = x, g = group, pfx = pf, lambda = NULL) {
  korvane(xx, y, group = g, alpha = 0, penalty.factor = pfx, standardize = FALSE,
          intercept = FALSE, lambda = lambda, nlambda = 100, lambda.min.ratio = 0.1,
          tol = 1e-12)
}
fit <- front()
lam <- fit$lambda

# The routine's own arguments: group 1 holds column 1 alone in the front
# end's model (a free column), so the routine gets it as its free column 1
# and the remaining 4 columns of that group as a group of their own.
first <- c(1L, 2L, seq(6L, p, by = 5L))
last <- c(1L, 5L, seq(10L, p, by = 5L))
ng <- length(first)
curv <- vapply(seq_len(ng), function(g) {
  xg <- x[, first[g]:last[g], drop = FALSE]
  max(eigen(crossprod(xg) / n, symmetric = TRUE, only.values = TRUE)$values)
}, 0)
args_r <- list(n_groups = ng, group_size = last - first + 1L, group_first = first,
               group_last = last, group_curvature = curv, response = y,
               group_weight = c(0, rep(sqrt(5), ng - 1)), var_weight = rep(1, p),
               max_nonzero_groups = ng, max_active_groups = ng, n_lambda = length(lam),
               lambda_ratio = 1, user_lambda = lam, tolerance = 1e-12, max_passes = 1e8L,
               fit_intercept = 0L, subgroup_factor = rep(0, length(lam)),
               element_factor = rep(0, length(lam)), lower_bound = rep(-Inf, ng),
               upper_bound = rep(Inf, ng), n_subgroups = 0L, subgroup_first = 0L,
               subgroup_last = 0L, group_sub_first = rep(1L, ng), group_sub_last = rep(0L, ng))
# group 1 of the front end keeps the weight of its five columns, sqrt(5)
routine <- function() korvane:::routine_path(x, args_r)
t1 <- best_of(list(function() front(lambda = lam), routine))
res <- routine()
cat(sprintf("1. front end / routine, group lasso %d x %d, %d groups of 5, %d lambdas: %.3f (%.3f s vs %.3f s); max |coef difference| %.1e\n",
            n, p, p / 5, length(lam), t1[1] / t1[2], t1[1], t1[2],
            max(abs(matrix(res$coef_path, p) - fit$beta))))

xz <- cbind(x, matrix(0, n, 1000))
gz <- c(group, max(group) + rep(1:200, each = 5))
pfz <- c(pf, rep(1, 1000))
t2 <- best_of(list(function() front(lambda = lam), function() front(xz, gz, pfz, lam)))
cat(sprintf("2. 1000 zero columns added / none: %.3f (%.3f s vs %.3f s)\n", t2[2] / t2[1],
            t2[2], t2[1]))

p3 <- 10000
x3 <- scale(matrix(rnorm(n * p3), n)) * sqrt(n / (n - 1))
y3 <- drop(x3[, 1:20] %*% rnorm(20) + rnorm(n))
lam3 <- korvane(x3, y3, alpha = 1, nlambda = 100, lambda.min.ratio = 0.05)$lambda
t3 <- best_of(list(
  function() korvane(x3, y3, alpha = 1, lambda = lam3, standardize = FALSE),
  function() korvane(x3, y3, alpha = 1, lambda = lam3, standardize = TRUE)))
cat(sprintf("3. lasso %d x %d, standardize TRUE / FALSE: %.3f (%.3f s vs %.3f s)\n", n, p3,
            t3[2] / t3[1], t3[2], t3[1]))
