#!/usr/bin/env bash
# Runs every benchmark program of a build folder (default: build-bench).
set -euo pipefail
dir=${1:-build-bench}
status=0
for b in "$dir"/bench/*_bench; do
  [[ -x "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true || status=1
done
exit $status
