## Fits a least-squares path on the simulated data shipped with korvane,
## prints the path and the groups it selects, and draws the coefficient
## paths to korvane_path.png in the working directory (or the directory
## given as the first argument).
##
## Usage: Rscript main.R [output-directory]

suppressPackageStartupMessages(library(korvane))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else getwd()
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

d <- korvane_example
cat(sprintf("korvane_example: %d observations, %d variables, %d groups, %d subgroups\n",
            nrow(d$x), ncol(d$x), length(unique(d$group)),
            length(unique(na.omit(d$subgroup)))))

## The baseline covariate stays in every model; the rest is a sparse-group
## lasso with subgroups.
pf <- ifelse(d$group == "base", 0, 1)
elapsed <- system.time(
  fit <- korvane(d$x, d$y, group = d$group, subgroup = d$subgroup, alpha = 0.5,
                 penalty.factor = pf, nlambda = 50)
)[["elapsed"]]
cat(sprintf("fitted %d penalty values in %.2f s (%d passes)\n\n",
            length(fit$lambda), elapsed, fit$npasses))
print(fit)

## Where each group enters the path.
entered <- vapply(unique(d$group), function(g) {
  nz <- colSums(fit$beta[d$group == g, , drop = FALSE] != 0) > 0
  if (any(nz)) fit$lambda[which(nz)[1L]] else NA_real_
}, numeric(1))
cat("\ngroups in order of entry (lambda at entry):\n")
ord <- order(-entered, na.last = NA)
print(data.frame(group = names(entered)[ord], lambda = signif(entered[ord], 4)),
      row.names = FALSE)

## A mid-path fit: the first one that explains 85% of the deviance.
pick <- which(fit$dev.ratio >= 0.85)[1L]
if (!is.na(pick)) {
  b <- fit$beta[, pick]
  cat(sprintf("\nfit %d (lambda = %.4g, %.1f%% of the deviance): groups %s; subgroups %s\n",
              pick, fit$lambda[pick], 100 * fit$dev.ratio[pick],
              paste(setdiff(unique(d$group[b != 0]), "base"), collapse = ", "),
              paste(unique(na.omit(d$subgroup[b != 0])), collapse = ", ")))
  cat("subgroups with signal:",
      paste(unique(na.omit(d$subgroup[d$beta != 0])), collapse = ", "), "\n")
}

png_file <- file.path(out_dir, "korvane_path.png")
grDevices::png(png_file, width = 900, height = 600, res = 110)
plot(fit, label = TRUE, main = "korvane_example: coefficient paths")
invisible(grDevices::dev.off())
cat("\ncoefficient paths written to", normalizePath(png_file), "\n")
