#!/bin/bash
# Builds Quelbrin with AddressSanitizer and UndefinedBehaviorSanitizer, runs
# the test suite under them and fails on any report. The flags go through a
# user Makevars file named by R_MAKEVARS_USER, never the package's own; R
# itself is not built with the sanitizers, so their runtimes are preloaded.
set -u
cd "$(dirname "$0")/.."
root=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cxx=$(R CMD config CXX17 | awk '{print $1}')
cat > "$work/Makevars" <<MK
CXX17FLAGS = -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CXXFLAGS = -g -O1 -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
LDFLAGS = -fsanitize=address,undefined
MK

mkdir -p "$work/src" "$work/lib"
tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' --exclude=src/Makevars \
  -cf - . | (cd "$work/src" && tar -xf -)
if ! R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-test-load -l "$work/lib" "$work/src" \
    > "$work/install.log" 2>&1; then
  cat "$work/install.log"
  echo "sanitizer build failed"
  exit 1
fi
if ! nm -D "$work/lib/Quelbrin/libs/Quelbrin.so" | grep -q __asan_report; then
  echo "the library was not instrumented"
  exit 1
fi

asan=$($cxx -print-file-name=libasan.so)
ubsan=$($cxx -print-file-name=libubsan.so)
export LD_PRELOAD="$asan:$ubsan"
# R keeps much of its memory until exit by design, so leak reports say
# nothing about the package; every other report is fatal. R checks what
# malloc returns and turns a refused allocation into an R error, so an
# allocation too large for the machine must return NULL here as it does
# without the sanitizer, instead of aborting. The fuzz test's child processes
# inherit all of this, LD_PRELOAD included.
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=0:halt_on_error=1:exitcode=99:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:exitcode=99"
export QUELBRIN_SANITIZER_RUN=true
Rscript -e "
  .libPaths(c('$work/lib', .libPaths()))
  library(testthat)
  res <- as.data.frame(test_dir('tests/testthat', package = 'Quelbrin', load_package = 'installed',
                                stop_on_failure = FALSE, reporter = 'summary'))
  quit(status = if (sum(res\$failed) + sum(res\$error) > 0) 1 else 0)
" > "$work/tests.log" 2>&1
rc=$?
unset LD_PRELOAD
cat "$work/tests.log" | tail -40
if grep -qE "ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer" "$work/tests.log"; then
  echo "sanitizer report found"
  grep -nE -A20 "ERROR: AddressSanitizer|runtime error:" "$work/tests.log" | head -80
  exit 1
fi
if [ $rc -ne 0 ]; then
  echo "test suite failed under the sanitizers (exit $rc)"
  exit 1
fi
echo "sanitizers: no report"
