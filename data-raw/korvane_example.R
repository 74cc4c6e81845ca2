## Builds data/korvane_example.rda, the simulated data set shipped with the
## package. Run from the package root:  Rscript data-raw/korvane_example.R
##
## Layout (60 columns):
##   column 1        "base", a baseline covariate in a group of its own
##   groups A .. E   10 columns each: a head, then subgroups of 3, 3 and 3
##   group F         9 columns: a head, then subgroups of 3, 3 and 2
## Signal: the baseline covariate; group A through its head and subgroup A1;
## group B only through subgroup B2 (its head carries none); group C through
## subgroup C3 and a single nonzero head. Groups D, E and F are noise.

set.seed(20240611, kind = "Mersenne-Twister", normal.kind = "Inversion",
         sample.kind = "Rejection")

n <- 200L
sizes <- c(A = 10L, B = 10L, C = 10L, D = 10L, E = 10L, F = 9L)

group <- "base"
subgroup <- NA_character_
names_x <- "base"
for (g in names(sizes)) {
  m <- sizes[[g]] - 1L
  sub_len <- if (m == 9L) c(3L, 3L, 3L) else c(3L, 3L, 2L)
  sub_id <- rep(paste0(g, seq_along(sub_len)), sub_len)
  group <- c(group, rep(g, m + 1L))
  subgroup <- c(subgroup, NA, sub_id)
  within <- unlist(lapply(sub_len, seq_len))
  names_x <- c(names_x, paste0(g, "_head"), paste0(sub_id, "_", within))
}
p <- length(group)

## Columns of a group share a common factor (correlation about 0.3).
x <- matrix(0, n, p, dimnames = list(NULL, names_x))
x[, 1] <- rnorm(n)
for (g in names(sizes)) {
  cols <- which(group == g)
  common <- rnorm(n)
  x[, cols] <- sqrt(0.3) * common + sqrt(0.7) * matrix(rnorm(n * length(cols)), n)
}
x <- round(x, 3)

beta <- setNames(numeric(p), names_x)
beta["base"] <- 1
beta["A_head"] <- 1.5
beta[c("A1_1", "A1_2", "A1_3")] <- c(1, -1, 0.5)
beta[c("B2_1", "B2_2", "B2_3")] <- c(1.2, 0.8, -1)
beta["C_head"] <- 0.6
beta[c("C3_1", "C3_2", "C3_3")] <- c(0.8, 0, -0.6)

y <- round(drop(2 + x %*% beta + rnorm(n)), 3)

korvane_example <- list(x = x, y = y, group = group, subgroup = subgroup, beta = beta)
dir.create("data", showWarnings = FALSE)
save(korvane_example, file = "data/korvane_example.rda", compress = "xz", version = 2)
