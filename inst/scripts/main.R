## Fits a least-squares path on the simulated data shipped with korvane,
## prints a summary of the path and of the groups it selects, and draws the
## coefficient paths to a PNG file.
##
## Usage: Rscript main.R [output-directory]   (default: a temporary directory)

suppressPackageStartupMessages(library(korvane))

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args) >= 1L) args[[1L]] else tempdir()
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

d <- korvane_example
cat(sprintf("korvane_example: %d observations, %d variables, %d groups, %d subgroups\n",
            nrow(d$x), ncol(d$x), length(unique(d$group)),
            length(unique(na.omit(d$subgroup)))))

elapsed <- system.time(
  fit <- korvane(d$x, d$y, group = d$group, subgroup = d$subgroup, nlambda = 50,
                 subgroup_factor = 0.5, element_factor = 0.2)
)[["elapsed"]]
cat(sprintf("fitted %d penalty values in %.2f s (%d passes)\n\n",
            length(fit$lambda), elapsed, fit$npasses))

path <- data.frame(step = seq_along(fit$lambda), lambda = signif(fit$lambda, 4),
                   df = fit$df, n_active = fit$n_active, mse = signif(fit$mse, 4))
cat("first steps of the path:\n")
print(head(path, 15), row.names = FALSE)
cat("...\n")
print(tail(path, 3), row.names = FALSE)

## Where each group enters the path, and what the fit with the smallest
## mean squared residual per selected group count keeps.
entered <- vapply(unique(d$group), function(g) {
  nz <- colSums(fit$beta[d$group == g, , drop = FALSE] != 0) > 0
  if (any(nz)) fit$lambda[which(nz)[1L]] else NA_real_
}, numeric(1))
cat("\ngroups in order of entry (lambda at entry):\n")
ord <- order(-entered, na.last = NA)
print(data.frame(group = names(entered)[ord], lambda = signif(entered[ord], 4)),
      row.names = FALSE)

## A mid-path fit: the first one with the four signal-carrying groups.
pick <- which(fit$df >= 4L)[1L]
if (!is.na(pick)) {
  b <- fit$beta[, pick]
  sel <- unique(d$group[b != 0])
  cat(sprintf("\nfit %d (lambda = %.4g): groups %s; nonzero subgroups %s\n", pick,
              fit$lambda[pick], paste(sel, collapse = ", "),
              paste(unique(na.omit(d$subgroup[b != 0])), collapse = ", ")))
  cat("truly nonzero subgroups:       ",
      paste(unique(na.omit(d$subgroup[d$beta != 0])), collapse = ", "), "\n")
}

png_file <- file.path(out_dir, "korvane_path.png")
grDevices::png(png_file, width = 900, height = 600, res = 110)
plot(fit, label = TRUE, main = "korvane_example: coefficient paths")
invisible(grDevices::dev.off())
cat("\ncoefficient paths written to", normalizePath(png_file), "\n")
