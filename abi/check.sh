#!/usr/bin/env bash
# The ABI guard (`make abi-check`): dumps the exported interface of a -g -Og
# build of libqova.so with abi-dumper, limited to what the public headers
# declare, and compares it with the baseline in this folder using
# abi-compliance-checker, which fails on any change that breaks binaries built
# against the baseline (a field added to an exported class, a virtual function
# moved, a function removed ...). Adding functions or classes passes.
#
#   abi/check.sh BUILD_DIR            compare; report in BUILD_DIR/abi/
#   abi/check.sh BUILD_DIR --update   make the current interface the baseline
#                                     (only for a release that raises the major
#                                     version, or for compatible additions)
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:?usage: abi/check.sh BUILD_DIR [--update]}
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
MODE=${2:-check}

VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
MAJOR=${VERSION%%.*}
BASELINE="$ROOT/abi/libqova.so.$MAJOR.dump"
OUT="$BUILD/abi"
rm -rf "$OUT"
mkdir -p "$OUT"

# The headers as installed (the generated version header among them).
cmake --install "$BUILD" --component development --prefix "$OUT/stage" >/dev/null
abi-dumper "$BUILD/libqova.so.$VERSION" -o "$OUT/current.dump" -lver "$VERSION" \
  -public-headers "$OUT/stage/include/qova" >"$OUT/dumper.log" 2>&1 \
  || { cat "$OUT/dumper.log" >&2; exit 1; }

# The dumper also records the registers an optimised body keeps each parameter
# in (callee-saved ones among them), which move with any change of a function's
# body; the calling convention follows from the types, which are compared.
strip_registers() { perl -0pi -e "s/^ *'Reg' => \\{[^{}]*\\},?\\n//mg" "$1"; }
strip_registers "$OUT/current.dump"

if [[ $MODE == --update ]]; then
  # Without the dumper's indentation the baseline is a third of the size; the
  # checker reads the dump as Perl data, where the indentation means nothing.
  sed 's/^ *//' "$OUT/current.dump" >"$BASELINE"
  echo "abi: baseline $BASELINE updated to $VERSION"
  exit 0
fi
[[ -f $BASELINE ]] || { echo "abi: no baseline $BASELINE (abi/check.sh $1 --update makes one)" >&2; exit 1; }

status=0
cp "$BASELINE" "$OUT/baseline.dump"
strip_registers "$OUT/baseline.dump"
abi-compliance-checker -l libqova -old "$OUT/baseline.dump" -new "$OUT/current.dump" \
  -report-path "$OUT/report.html" >"$OUT/checker.log" 2>&1 || status=$?
cat "$OUT/checker.log"
if [[ $status -ne 0 ]]; then
  echo "abi: the interface is not compatible with the baseline; see $OUT/report.html" >&2
  exit 1
fi
echo "abi: compatible with the baseline"
