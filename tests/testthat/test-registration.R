# The routine table the package registers with R: names, argument counts and
# argument types. Types are probed through R's own check of registered types:
# a call with one argument of the wrong type is refused before the routine
# runs, with the position of that argument in the message.

routine_types <- list(
  sparse_four = "IIIIDIIDDDDIIIDDDIIIDDIIDIIDDDDDIIIII",
  spmat_four = "IIIIDIIDIIIDDDIIIDDDIIIDDIIDIIDDDDDIIIII",
  log_sparse_four = "IIIIDIIDDDDIIIDDDIIIDDIIDIIDDDDIIIII",
  log_spmat_four = "IIIIDIIDIIIDDDIIIDDDIIIDDIIDIIDDDDIIIII",
  wsgl = "IIIIDIIDDDDIDDIIDDIIIIIDDDDIIDDDIIII",
  spmat_wsgl = "IIIIDIIDIIIDDDIDDIIDDIIIIIDDDDIIDDDIIII"
)

registered <- function() getDLLRegisteredRoutines("korvane")

test_that("the dense least-squares path routine is registered with 37 arguments", {
  r <- registered()
  expect_true("sparse_four" %in% names(r$.Fortran))
  expect_identical(r$.Fortran$sparse_four$numParameters, 37L)
})

test_that("the sparse least-squares path routine is registered with 40 arguments", {
  r <- registered()
  expect_true("spmat_four" %in% names(r$.Fortran))
  expect_identical(r$.Fortran$spmat_four$numParameters, 40L)
  expect_identical(names(r$.Fortran)[1:2], c("sparse_four", "spmat_four"))
})

test_that("every registered routine is a known by-reference routine", {
  r <- registered()
  expect_length(r$.C, 0L)
  expect_length(r$.Call, 0L)
  expect_length(r$.External, 0L)
  for (nm in names(r$.Fortran)) {
    expect_true(nm %in% names(routine_types), label = nm)
    expect_identical(r$.Fortran[[nm]]$numParameters, nchar(routine_types[[nm]]), label = nm)
  }
})

test_that("symbols are found only through the registered table", {
  expect_false(getLoadedDLLs()[["korvane"]][["dynamicLookup"]])
  expect_error(getNativeSymbolInfo("sparse_four_", "korvane"))
})

test_that("the registered argument types match each routine's signature", {
  for (nm in names(registered()$.Fortran)) {
    codes <- strsplit(routine_types[[nm]], "")[[1L]]
    good <- lapply(codes, function(t) if (t == "I") 1L else 1)
    for (i in seq_along(codes)) {
      bad <- good
      bad[[i]] <- if (codes[i] == "I") 1 else 1L
      expect_error(do.call(.Fortran, c(list(nm), bad, PACKAGE = "korvane")),
                   sprintf("wrong type for argument %d in call to %s", i, nm), fixed = TRUE)
    }
    expect_error(do.call(.Fortran, c(list(nm), good[-1L], PACKAGE = "korvane")),
                 "Incorrect number of arguments")
  }
})
