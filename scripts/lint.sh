#!/usr/bin/env bash
# Checks the tree's style: `lint.sh format` rewrites every C and C++ file with
# clang-format, `lint.sh format-check` fails on any file that clang-format would
# change, and `lint.sh tidy BUILD_DIR` runs clang-tidy (.clang-tidy) over the
# library, the tool and the development server, using BUILD_DIR's compilation
# database. Tests, benchmarks and fuzzers are formatted but not linted.
set -euo pipefail
cd "$(dirname "$0")/.."

sources() { git ls-files -- '*.c' '*.cpp' '*.h'; }

case ${1:-} in
  format)
    sources | xargs -r clang-format -i
    ;;
  format-check)
    sources | xargs -r clang-format --dry-run --Werror
    echo "lint: formatting is clean"
    ;;
  tidy)
    build=${2:?usage: lint.sh tidy BUILD_DIR}
    [[ -f $build/compile_commands.json ]] || { echo "lint: no $build/compile_commands.json" >&2; exit 2; }
    # Only translation units of our own code; generated and test files stay out.
    run-clang-tidy -quiet -p "$build" -j "$(nproc)" \
      "$PWD/(auth|cli|devserver|engine|logging|longpoll|network|platform|support|syncclient|transfer)/[^/]*\.(c|cpp)$"
    ;;
  *)
    echo "usage: lint.sh format | format-check | tidy BUILD_DIR" >&2
    exit 2
    ;;
esac
