#!/bin/bash
# valgrind memcheck over a representative call of every .Call entry: fails on
# any memory error or on any byte definitely lost.
set -u
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src" "$work/lib"
tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' --exclude=src/Makevars \
  -cf - . | (cd "$work/src" && tar -xf -)
R CMD INSTALL --no-test-load -l "$work/lib" "$work/src" > "$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
R_LIBS="$work/lib" R --vanilla -d "valgrind --tool=memcheck --leak-check=full --error-exitcode=0" \
  -f tools/valgrind-calls.R > "$work/vg.log" 2>&1
grep -q "valgrind calls done" "$work/vg.log" || { tail -40 "$work/vg.log"; echo "calls failed"; exit 1; }
summary=$(grep "ERROR SUMMARY" "$work/vg.log" | tail -1)
lost=$(grep "definitely lost:" "$work/vg.log" | tail -1)
echo "$summary"
echo "${lost:-no leak summary (nothing lost)}"
errors=$(echo "$summary" | sed -E 's/.*ERROR SUMMARY: ([0-9,]+) errors.*/\1/' | tr -d ,)
bytes=$(echo "$lost" | sed -E 's/.*definitely lost: ([0-9,]+) bytes.*/\1/' | tr -d ,)
if [ "${errors:-1}" != "0" ] || [ "${bytes:-0}" != "0" ]; then
  grep -B2 -A25 -E "Invalid|uninitialised|definitely lost in" "$work/vg.log" | head -120
  echo "valgrind found problems"
  exit 1
fi
echo "valgrind: clean"
