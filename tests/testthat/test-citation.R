test_that("citation() reads the CITATION file and names the installed version", {
  # Without the file citation() would make an entry from DESCRIPTION instead.
  expect_true(nzchar(system.file("CITATION", package = "Quelbrin")))
  cit <- citation("Quelbrin")
  expect_s3_class(cit, "bibentry")
  expect_length(cit, 1L)
  expect_identical(unclass(cit)[[1]]$note,
                   paste("R package version", format(utils::packageVersion("Quelbrin"))))
  expect_match(format(cit, style = "text"), "Quelbrin: Bayesian and Numerical Estimation")
  expect_match(unclass(cit)[[1]]$year, "^[0-9]{4}$")
})
