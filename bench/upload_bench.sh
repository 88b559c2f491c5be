#!/usr/bin/env bash
# Large uploads over a slow, far link: qova-devserver behind the shaping proxy
# (25 ms each way, so a 50 ms round trip, and 20 MB/s per connection and
# direction), on loopback.
#  1. upload_parallel_rtt50: `qova put` of 256 MiB with four parts at once
#     against `curl -T` of the same file through the same proxy (one
#     connection); ratio = curl's time / qova's time, goal >= 3.
#  2. upload_resume: `qova put` of 1 GiB killed (SIGKILL) once it has written
#     90 % of the file to its sockets, then run again to the end; ours = the
#     bytes both runs wrote beyond the file's size, in % of the file (what a
#     kill costs), goal <= 10. No peer.
# Bytes sent are the kernel's count of the tool's connections to the proxy
# (ss: bytes_sent), read every 20 ms, so TLS records and the small requests
# count too.
#
# usage: bench/upload_bench.sh [path/to/qova-devserver] [parallel-MiB] [resume-MiB]
#   the tool and the proxy are taken from the same build folder
#   (<build>/cli/qova, <build>/bench/shaping_proxy)
set -euo pipefail
source "$(dirname "$0")/devserver_wait.sh"

server_bin=${1:-build-bench/devserver/qova-devserver}
parallel_mib=${2:-${QOVA_UPLOAD_PARALLEL_MIB:-256}}
resume_mib=${3:-${QOVA_UPLOAD_RESUME_MIB:-1024}}
build=$(cd "$(dirname "$server_bin")/.." && pwd)
qova_bin=$build/cli/qova
proxy_bin=$build/bench/shaping_proxy
work=$(mktemp -d /tmp/qova_upload_bench_XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

for bin in "$server_bin" "$qova_bin" "$proxy_bin"; do
  [[ -x $bin ]] || { echo "no binary at $bin" >&2; exit 1; }
done

"$server_bin" --data "$work/data" --port 0 --user bench:bench-pw > "$work/server.log" 2>&1 &
pids+=($!)
wait_for_devserver
server_port=${base##*:}

"$proxy_bin" --target "127.0.0.1:$server_port" --listen 0 --delay-ms 25 --rate 20M \
  > "$work/proxy.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do grep -q '^listening on' "$work/proxy.log" 2>/dev/null && break; sleep 0.05; done
proxy_port=$(sed -n 's/^listening on 127.0.0.1://p' "$work/proxy.log")
[[ -n $proxy_port ]] || { cat "$work/proxy.log"; exit 1; }
# The server's certificate names localhost.
far="${base%:*}:$proxy_port"

export QOVA_PASSWORD=bench-pw HOME=$work/home XDG_CONFIG_HOME=$work/home/config
mkdir -p "$HOME"
qova_args=(--server "$far" --identity "$base" --ca "$ca" --user bench --root Bench
  --state-dir "$work/state" --create-root)
qova() { "$qova_bin" "${qova_args[@]}" "$@"; }

# Appends "local-port bytes-sent" of every connection to the proxy to $1.
snapshot() {
  ss -tin state established "( dport = :$proxy_port )" 2>/dev/null | awk '
    / 127\.0\.0\.1:/ { split($3, a, ":"); port = a[2] }
    /bytes_sent:/ { for (i = 1; i <= NF; i++) if ($i ~ /^bytes_sent:/) { sub("bytes_sent:", "", $i); print port, $i } }
  ' >> "$1"
}
# The bytes sent over the connections recorded in $1: each connection's last figure.
sent() { awk '{ if ($2 > max[$1]) max[$1] = $2 } END { for (p in max) s += max[p]; printf "%.0f\n", s }' "$1"; }

# --- 1. four parts at once against one curl upload --------------------------
head -c $((parallel_mib * 1024 * 1024)) /dev/urandom > "$work/up.bin"
token=$(curl -s --cacert "$ca" -d 'username=bench&password=bench-pw&client_id=qova-desktop' \
  "$base/oka/login/v1/token" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')
qova put --parallel 4 "$work/up.bin" /warmup.bin > /dev/null  # sign-in, root, connections
start=$(date +%s.%N)
qova put --parallel 4 "$work/up.bin" /qova.bin > /dev/null
ours=$(echo "$(date +%s.%N) - $start" | bc -l)
start=$(date +%s.%N)
curl -s -f --cacert "$ca" -H "X-User-Token: Bearer $token" -T "$work/up.bin" \
  "$far/api/v1/resources/Bench/curl.bin" -o /dev/null
peer=$(echo "$(date +%s.%N) - $start" | bc -l)
rm -f "$work/up.bin"
printf 'RESULT name=upload_parallel_rtt50 ours=%.2f peer=%.2f unit=s ratio=%.2f goal=ratio >= 3\n' \
  "$ours" "$peer" "$(echo "$peer / $ours" | bc -l)"

# --- 2. a kill at 90 % and the run that finishes ------------------------------
size=$((resume_mib * 1024 * 1024))
head -c "$size" /dev/urandom > "$work/big.bin"
# Started directly, not through the function: $! must be the tool's own id.
"$qova_bin" "${qova_args[@]}" put "$work/big.bin" /big.bin > /dev/null 2>&1 &
pid=$!
: > "$work/first.ss"
first=0
while kill -0 "$pid" 2>/dev/null && ((first < size * 9 / 10)); do
  snapshot "$work/first.ss"
  first=$(sent "$work/first.ss")
  sleep 0.02
done
kill -KILL "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
((first >= size * 9 / 10)) || { echo "the first run ended before 90 %" >&2; exit 1; }
"$qova_bin" "${qova_args[@]}" put "$work/big.bin" /big.bin > "$work/second.out" \
  2> "$work/second.err" &
pid=$!
: > "$work/second.ss"
while kill -0 "$pid" 2>/dev/null; do
  snapshot "$work/second.ss"
  sleep 0.02
done
wait "$pid" || { cat "$work/second.err" >&2; exit 1; }
second=$(sent "$work/second.ss")
echo "upload_resume: $((first >> 20)) MiB sent before the kill, $((second >> 20)) MiB after;" \
  "$(grep -o 'resuming at [0-9]* %' "$work/second.err")" >&2
grep -q 'resuming at' "$work/second.err" || { echo "the second run did not resume" >&2; exit 1; }
printf 'RESULT name=upload_resume ours=%.2f peer=- unit=%% ratio=- goal=ours <= 10\n' \
  "$(echo "($first + $second - $size) * 100 / $size" | bc -l)"
