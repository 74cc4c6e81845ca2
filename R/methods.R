## S3 methods for fitted paths of class "korvane".

print.korvane <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall: ", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  path <- data.frame(Df = x$df, `%Dev` = round(100 * x$dev.ratio, 2),
                     Lambda = signif(x$lambda, digits), check.names = FALSE)
  if (length(x$lambda)) print(path) else cat("no fit stored\n")
  invisible(x)
}

deviance.korvane <- function(object, ...) object$deviance

nobs.korvane <- function(object, ...) object$nobs

## Path columns for penalty values `s`: exact at values of the path, linear in
## lambda between two neighbouring values, and clamped to the first or last
## fit outside the range of the path.
path_weights <- function(lambda, s) {
  k <- length(lambda)
  if (k == 0L) stop("'object' holds no fitted penalty value", call. = FALSE)
  if (!is.numeric(s) || length(s) < 1L || anyNA(s) || any(s < 0)) {
    stop("'s' must be a numeric vector of non-negative penalty values", call. = FALSE)
  }
  if (k == 1L) return(list(lo = rep(1L, length(s)), hi = rep(1L, length(s)), w = rep(0, length(s))))
  s <- pmin(pmax(s, lambda[k]), lambda[1L])
  inc <- rev(lambda)
  i <- findInterval(s, inc, rightmost.closed = TRUE)
  w <- (s - inc[i]) / (inc[i + 1L] - inc[i])
  ## inc[i] is lambda[k - i + 1], inc[i + 1] is lambda[k - i]
  list(lo = k - i + 1L, hi = k - i, w = w)
}

coef.korvane <- function(object, s = NULL, ...) {
  b <- rbind("(Intercept)" = object$a0, object$beta)
  if (is.null(s)) return(b)
  pw <- path_weights(object$lambda, s)
  out <- b[, pw$lo, drop = FALSE] %*% diag(1 - pw$w, length(s)) +
    b[, pw$hi, drop = FALSE] %*% diag(pw$w, length(s))
  dimnames(out) <- list(rownames(b), paste0("s=", format(s, digits = 6)))
  out
}

## Linear predictor, or for a logistic fit the probability of the second class
## or the predicted class.
predict.korvane <- function(object, newx, s = NULL, type = c("link", "response", "class"),
                            ...) {
  type <- match.arg(type)
  if (missing(newx)) stop("'newx' is required: the fit keeps no copy of 'x'", call. = FALSE)
  newx <- check_newx(newx, nrow(object$beta))
  b <- coef.korvane(object, s = s)
  out <- as.matrix(newx %*% b[-1L, , drop = FALSE]) +
    matrix(b[1L, ], nrow(newx), ncol(b), byrow = TRUE)
  dimnames(out) <- list(rownames(newx), colnames(b))
  link_to_type(out, type, object$family, object$classes)
}

check_newx <- function(newx, p) {
  if (is.data.frame(newx)) newx <- as.matrix(newx)
  if (is.null(dim(newx)) && is.numeric(newx) && length(newx) == p) {
    newx <- matrix(newx, nrow = 1L)
  }
  if (!is_sparse_design(newx) && (!is.matrix(newx) || !is.numeric(newx))) {
    stop("'newx' must be a numeric matrix, dense or sparse", call. = FALSE)
  }
  if (ncol(newx) != p) {
    stop("'newx' must have ", p, " columns, like the fitted 'x'", call. = FALSE)
  }
  newx
}

link_to_type <- function(eta, type, family, classes) {
  if (type != "link" && !identical(family, "binomial")) {
    stop("'type' = \"", type, "\" needs a fit with family \"binomial\"", call. = FALSE)
  }
  switch(type,
    link = eta,
    response = 1 / (1 + exp(-eta)),
    class = {
      cls <- classes[ifelse(eta > 0, 2L, 1L)]
      if (!is.null(dim(eta))) {
        cls <- matrix(cls, nrow(eta), ncol(eta))
        dimnames(cls) <- dimnames(eta)
      }
      cls
    })
}

plot.korvane <- function(x, label = FALSE, col = NULL, ...) {
  keep <- x$lambda > 0
  if (sum(keep) < 1L) stop("no positive penalty value to plot on a log scale", call. = FALSE)
  lam <- log(x$lambda[keep])
  b <- x$beta[, keep, drop = FALSE]
  gi <- match(as.character(x$group), unique(as.character(x$group)))
  if (is.null(col)) col <- grDevices::hcl.colors(max(gi), "Dark 3")[gi]
  ## The path reads from left to right: large penalty values on the left.
  mar <- graphics::par("mar")
  mar[3L] <- max(mar[3L], 6.1)
  if (isTRUE(label)) mar[4L] <- max(mar[4L], 5.1)
  old <- graphics::par(mar = mar)
  on.exit(graphics::par(old))
  graphics::matplot(lam, t(b), type = "l", lty = 1, col = col,
                    xlim = rev(range(lam)), xlab = "log(lambda)",
                    ylab = "coefficient", ...)
  graphics::abline(h = 0, col = "grey70", lty = 3)
  ticks <- unique(round(seq(1, length(lam), length.out = min(6L, length(lam)))))
  graphics::axis(3, at = lam[ticks], labels = x$df[keep][ticks], cex.axis = 0.8,
                 mgp = c(3, 0.5, 0))
  graphics::mtext("nonzero coefficients", side = 3, line = 1.4, cex = 0.8)
  if (isTRUE(label)) {
    last <- b[, ncol(b)]
    ## Largest coefficients first; a label that would overlap one already
    ## placed is left out.
    nz <- which(last != 0)
    nz <- nz[order(-abs(last[nz]))]
    gap <- graphics::strheight("M", cex = 0.6) * 1.1
    placed <- numeric(0)
    for (j in nz) {
      if (any(abs(placed - last[j]) < gap)) next
      placed <- c(placed, last[j])
      graphics::text(lam[length(lam)], last[j], rownames(b)[j], pos = 4,
                     cex = 0.6, xpd = NA, col = col[j])
    }
  }
  invisible(x)
}
