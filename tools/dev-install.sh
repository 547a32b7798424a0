#!/bin/sh
# Installs the working tree into a private library without building in place,
# so that several builds can run side by side: tools/dev-install.sh LIBDIR
set -e
lib=${1:?usage: tools/dev-install.sh LIBDIR}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
mkdir -p "$lib" "$work/Quelbrin"
(cd "$root" && tar --exclude=.git --exclude='*.o' --exclude='*.so' --exclude='*.Rcheck' \
  --exclude=src/Makevars -cf - .) | (cd "$work/Quelbrin" && tar -xf -)
R CMD INSTALL --no-test-load -l "$lib" "$work/Quelbrin" > "$work/install.log" 2>&1 || {
  cat "$work/install.log"; rm -rf "$work"; exit 1; }
grep -E "warning:|error:" "$work/install.log" || true
rm -rf "$work"
echo "installed into $lib"
