# Every sampler must reproduce, bit for bit, the draws, console lines and
# generator state that the straightforward code gave for a table of seeds and
# arguments (fixtures/make-golden.R wrote them). This is what keeps any
# speed-up of the samplers honest.
test_that("every sampler reproduces its golden draws exactly", {
  source(test_path("fixtures", "golden-cases.R"), local = TRUE)
  golden <- readRDS(test_path("fixtures", "golden.rds"))
  cases <- golden_cases()
  expect_identical(length(cases), length(golden))
  for (k in seq_along(cases)) {
    case <- cases[[k]]
    want <- golden[[k]]
    label <- sprintf("case %d: %s, seed %d", k, case$entry, case$seed)
    expect_identical(case$entry, want$entry, info = label)
    set.seed(case$seed)
    lines <- utils::capture.output(value <- do.call(.Call, c(case$entry, case$args,
                                                             PACKAGE = "Quelbrin")))
    expect_identical(value, want$value, info = label)
    expect_identical(lines, want$lines, info = label)
    expect_identical(.Random.seed, want$seed_after, info = label)
  }
})

# The same for the adaptive family, whose fixtures (fixtures/
# make-adaptive-golden.R) sit beside those of the classic and exact entries.
test_that("every adaptive entry reproduces its golden draws exactly", {
  source(test_path("fixtures", "adaptive-golden-cases.R"), local = TRUE)
  golden <- readRDS(test_path("fixtures", "adaptive-golden.rds"))
  cases <- adaptive_golden_cases()
  expect_identical(length(cases), length(golden))
  got <- run_adaptive_golden(cases)
  for (k in seq_along(cases)) {
    label <- sprintf("case %d: %s, seed %d", k, cases[[k]]$entry, cases[[k]]$seed)
    expect_identical(got[[k]], golden[[k]], info = label)
  }
})
