#!/usr/bin/env bash
# Runs the fuzz targets of a QOVA_BUILD_FUZZ build one after another.
#
#   fuzz/run.sh BUILD_DIR SECONDS [TARGET...]
#
# Each target starts from a copy of fuzz/corpus/<target>/ in
# BUILD_DIR/fuzz-work/<target>/; new inputs and crash artifacts stay there,
# never in the repository. Prints, per target, the executions, the coverage
# reached and the crashes found; exits non-zero when any target crashed.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
seconds=${2:?usage: fuzz/run.sh BUILD_DIR SECONDS [TARGET...]}
shift 2
build=$(cd "$build" && pwd)
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  targets=(json percent_decode list_split prop_store journal listing discovery long_poll devserver_request)
fi

# Longest input each target is given: enough for a real document of its kind.
max_len() {
  case $1 in
    percent_decode|list_split) echo 1024 ;;
    long_poll) echo 4096 ;;
    journal|listing) echo 16384 ;;
    *) echo 8192 ;;
  esac
}

summary=()
failed=0
for target in "${targets[@]}"; do
  binary=$build/fuzz/${target}_fuzzer
  if [[ ! -x $binary ]]; then
    echo "fuzz: $binary is missing (configure with -DQOVA_BUILD_FUZZ=ON and build)" >&2
    failed=1
    summary+=("$(printf '%-20s %12s %8s  %s' "$target" - - "not built")")
    continue
  fi
  work=$build/fuzz-work/$target
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp -r "$here/corpus/$target/." "$work/corpus/" 2>/dev/null || true
  args=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=25
        -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/artifacts/")
  [[ -f $here/$target.dict ]] && args+=(-dict="$here/$target.dict")
  echo "fuzz: $target for ${seconds}s"
  (cd "$work" && nice "$binary" "${args[@]}" "$work/corpus") >"$work/log.txt" 2>&1
  status=$?
  runs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/log.txt" | tail -1 | awk '{print $2}')
  cov=$(grep -o 'cov: [0-9]*' "$work/log.txt" | tail -1 | awk '{print $2}')
  crashes=$(find "$work/artifacts" -type f | wc -l)
  result=ok
  if [[ $status -ne 0 || $crashes -gt 0 ]]; then
    result="CRASH (exit $status): $(find "$work/artifacts" -type f | head -3 | tr '\n' ' ')"
    grep -m3 -E 'ERROR: |runtime error|SUMMARY' "$work/log.txt" | sed 's/^/    /'
    failed=1
  fi
  summary+=("$(printf '%-20s %12s %8s  %s' "$target" "${runs:--}" "${cov:--}" "$result")")
done

echo
printf '%-20s %12s %8s  %s\n' target runs coverage result
printf '%s\n' "${summary[@]}"
exit $failed
