#!/usr/bin/env bash
# Self-check of the shaping proxy the upload benchmarks run through: a round
# trip through it against the configured one (twice the one-way delay), and
# the rate of a transfer against the configured rate.
#
# usage: bench/shaping_proxy_bench.sh [path/to/qova-devserver] [delay-ms] [rate]
#   (the proxy is taken from the same build folder: <folder>/bench/shaping_proxy)
set -euo pipefail

server_bin=${1:-build-bench/devserver/qova-devserver}
proxy=$(dirname "$server_bin")/../bench/shaping_proxy
[[ -x $proxy ]] || { echo "no proxy binary at $proxy" >&2; exit 1; }
exec "$proxy" --self-check --delay-ms "${2:-25}" --rate "${3:-10M}"
