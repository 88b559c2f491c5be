#!/usr/bin/env bash
# `qova sync` against qova-devserver on loopback:
#  1. the first sync of a tree of 10,000 files (1 GiB in all, 100 folders)
#     into an empty remote folder, against `qova push` of the same tree
#     (sync_first_upload, goal ratio <= 1.1);
#  2. from there into an empty second device, against the first `qova mirror`
#     of the same remote folder, less the mirror's idle second before it
#     exits (sync_first_download, goal ratio <= 1.1);
#  3. two devices following (`qova sync` without --once), once both are
#     through their start-up: the time from a file written on device A to its
#     content on device B's disk, p50 and p99 over QOVA_SYNC_BENCH_CHANGES
#     changes (sync_latency_p50/p99, goal p99 under 2 s);
#  4. the CPU of each follower while nothing changes, the higher of the two
#     (sync_idle_cpu, % of one core, goal under 1);
#  5. the resident memory of a follower that tracks 100,000 files once its
#     first pass is over (sync_follow_100k_rss, goal under 100 MiB), with the
#     peak and the time of that first pass.
#
# usage: bench/sync_bench.sh [path/to/qova-devserver]
#   the tool is taken from the same build folder (<build>/cli/qova)
#   QOVA_SYNC_BENCH_FILES (10000) and QOVA_SYNC_BENCH_MIB (1024): the tree of 1-2
#   QOVA_SYNC_BENCH_CHANGES (50), QOVA_SYNC_BENCH_IDLE_SECONDS (30): 3 and 4
#   QOVA_SYNC_FOLLOW_ITEMS (100000): 5; 0 leaves it out
set -euo pipefail
source "$(dirname "$0")/devserver_wait.sh"

server_bin=${1:-build-bench/devserver/qova-devserver}
files=${QOVA_SYNC_BENCH_FILES:-10000}
total_mib=${QOVA_SYNC_BENCH_MIB:-1024}
changes=${QOVA_SYNC_BENCH_CHANGES:-50}
idle_seconds=${QOVA_SYNC_BENCH_IDLE_SECONDS:-30}
follow_items=${QOVA_SYNC_FOLLOW_ITEMS:-100000}
qova_bin=$(cd "$(dirname "$server_bin")/.." && pwd)/cli/qova
work=$(mktemp -d /tmp/qova_sync_bench_XXXXXX)
server_pid=""
followers=()
cleanup() {
  local pid
  for pid in "${followers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

[[ -x $server_bin ]] || { echo "no server binary at $server_bin" >&2; exit 1; }
[[ -x $qova_bin ]] || { echo "no qova binary at $qova_bin" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is not installed" >&2; exit 1; }

"$server_bin" --data "$work/data" --port 0 --user bench:bench-pw --fault-injection \
  > "$work/server.log" 2>&1 &
server_pid=$!
wait_for_devserver

control() {  # resource json
  curl -s -f --max-time 600 --cacert "$ca" -H 'Content-Type: application/json' -d "$2" \
    "$base/_dev/$1" > /dev/null
}

tool() {  # device root: sets cmd to the tool's command line as one device (its own
          # state and configuration)
  mkdir -p "$work/home-$1"
  cmd=(env QOVA_PASSWORD=bench-pw XDG_CONFIG_HOME="$work/config-$1" HOME="$work/home-$1"
       "$qova_bin" --server "$base" --identity "$base" --ca "$ca" --user bench --root "$2"
       --state-dir "$work/state-$1")
}

measured() {  # name device root args...: the tool under /usr/bin/time; sets seconds
  local name=$1
  tool "$2" "$3"
  shift 3
  /usr/bin/time -f '%e %M' -o "$work/$name.time" "${cmd[@]}" "$@" > "$work/$name.out" \
    2> "$work/$name.err" || {
    echo "FAILED: $name:" >&2
    tail -n 5 "$work/$name.err" >&2
    exit 1
  }
  read -r seconds _ < "$work/$name.time"
}

count_files() { find "$1" -type f ! -name '.qova-part-*' | wc -l; }

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (b > 0 ? a / b : 0) }'; }

# --- 1 and 2: the first sync of 10,000 files, 1 GiB --------------------------
tree="$work/tree"
mkdir -p "$tree"
head -c $((total_mib * 1048576)) /dev/urandom > "$work/all"
(cd "$tree" && split -n "$files" -a 6 -d "$work/all" f)
rm -f "$work/all"
for ((folder = 0; folder < 100; ++folder)); do mkdir -p "$tree/d$folder"; done
n=0
for file in "$tree"/f*; do
  mv "$file" "$tree/d$((n % 100))/"
  n=$((n + 1))
done
echo "made $files files of $total_mib MiB in all" >&2

for root in Push Up Latency Follow; do control change "{\"user\":\"bench\",\"op\":\"mkdir\",\"path\":\"/$root\"}"; done

measured push pusher Push push --yes "$tree"
push_seconds=$seconds
measured sync_up up Up sync "$tree" --remote / --once
sync_up_seconds=$seconds
echo "RESULT name=sync_first_upload ours=$sync_up_seconds peer=$push_seconds unit=s ratio=$(ratio "$sync_up_seconds" "$push_seconds") goal=ratio <= 1.1"

measured mirror mirrorer Up mirror "$work/mirror" --idle-exit 1
mirror_seconds=$(awk -v s="$seconds" 'BEGIN { printf "%.2f", s - 1 }')
measured sync_down down Up sync "$work/down" --remote / --once
sync_down_seconds=$seconds
for dir in mirror down; do
  got=$(count_files "$work/$dir")
  if ((got != files)); then
    echo "FAILED: $dir holds $got files, expected $files" >&2
    exit 1
  fi
done
if ! diff -rq "$tree" "$work/down" > /dev/null; then
  echo "FAILED: the second device differs from the tree" >&2
  exit 1
fi
echo "RESULT name=sync_first_download ours=$sync_down_seconds peer=$mirror_seconds unit=s ratio=$(ratio "$sync_down_seconds" "$mirror_seconds") goal=ratio <= 1.1"
rm -rf "$tree" "$work/mirror" "$work/down"

# --- 3 and 4: two followers: latency, idle CPU --------------------------------
now_ms() { echo $(($(date +%s%N) / 1000000)); }
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

follow() {  # device root dir: starts a follower, appends its pid to followers
  tool "$1" "$2"
  "${cmd[@]}" sync "$3" --remote / > "$work/follow-$1.out" 2> "$work/follow-$1.err" &
  followers+=($!)
}

wait_for_content() {  # file content limit-seconds: polls every 10 ms
  local deadline=$(($(now_ms) + $3 * 1000))
  while [[ ! -f $1 || $(< "$1") != "$2" ]]; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.01
  done
}

mkdir -p "$work/a" "$work/b"
follow a Latency "$work/a"
follow b Latency "$work/b"
echo "warm-up" > "$work/a/f0.txt"
wait_for_content "$work/b/f0.txt" "warm-up" 60 || { echo "FAILED: the first change never arrived" >&2; exit 1; }
# Steady state: both followers are through their start-up (first pass, the
# long poll's registration and first read, the passes the warm-up starts)
# once neither used CPU for a second.
quiet_by=$(($(now_ms) + 60 * 1000))
while (($(now_ms) < quiet_by)); do
  ticks_before=0
  for pid in "${followers[@]}"; do ticks_before=$((ticks_before + $(cpu_ticks "$pid"))); done
  sleep 1
  ticks_after=0
  for pid in "${followers[@]}"; do ticks_after=$((ticks_after + $(cpu_ticks "$pid"))); done
  ((ticks_after == ticks_before)) && break
done
: > "$work/latencies"
for ((i = 1; i <= changes; ++i)); do
  file="f$((i % 5)).txt"
  start=$(now_ms)
  echo "change $i" > "$work/a/$file.new"
  mv "$work/a/$file.new" "$work/a/$file"
  wait_for_content "$work/b/$file" "change $i" 30 ||
    { echo "FAILED: change $i never reached device B" >&2; tail -n 5 "$work"/follow-*.err >&2; exit 1; }
  echo $(($(now_ms) - start)) >> "$work/latencies"
done
percentile() { sort -n "$work/latencies" | awk -v p="$1" '{ v[NR] = $1 } END { i = int(NR * p + 0.999); if (i < 1) i = 1; printf "%.3f", v[i] / 1000 }'; }
echo "RESULT name=sync_latency_p50 ours=$(percentile 0.5) peer=- unit=s ratio=- goal=-"
echo "RESULT name=sync_latency_p99 ours=$(percentile 0.99) peer=- unit=s ratio=- goal=ours < 2"

sleep 2
before=()
for pid in "${followers[@]}"; do before+=("$(cpu_ticks "$pid")"); done
sleep "$idle_seconds"
worst=0
for index in "${!followers[@]}"; do
  used=$(($(cpu_ticks "${followers[$index]}") - before[index]))
  percent=$(awk -v t="$used" -v hz="$(getconf CLK_TCK)" -v s="$idle_seconds" 'BEGIN { printf "%.3f", 100 * t / hz / s }')
  worst=$(awk -v a="$worst" -v b="$percent" 'BEGIN { print (b > a ? b : a) }')
done
echo "RESULT name=sync_idle_cpu ours=$worst peer=- unit=% ratio=- goal=ours < 1"
for pid in "${followers[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
followers=()

# --- 5: memory while following 100,000 files ------------------------------------
((follow_items > 0)) || exit 0
done_items=0
request=0
while ((done_items < follow_items)); do
  n=$((follow_items - done_items < 100000 ? follow_items - done_items : 100000))
  control seed "{\"user\":\"bench\",\"path\":\"Follow/Bulk\",\"prefix\":\"f$request-\",\"count\":$n}"
  done_items=$((done_items + n))
  request=$((request + 1))
done
mkdir -p "$work/follow"
start=$(now_ms)
follow f Follow "$work/follow"
deadline=$(($(now_ms) + 3600 * 1000))
while (($(find "$work/follow" -type f ! -name '.qova-part-*' | wc -l) < follow_items)); do
  if (($(now_ms) > deadline)) || ! kill -0 "${followers[0]}" 2> /dev/null; then
    echo "FAILED: the follower did not bring $follow_items files within an hour" >&2
    tail -n 5 "$work/follow-f.err" >&2
    exit 1
  fi
  sleep 2
done
first_pass=$(awk -v ms="$(($(now_ms) - start))" 'BEGIN { printf "%.1f", ms / 1000 }')
# The follower's settled state: the passes that its own downloads and the long
# poll's first read start are over once it used under 50 ms of CPU in 10 s
# (the long poll's first read lists the whole account, which keeps the server
# busy for seconds while the follower waits).
settled_by=$(($(now_ms) + 300 * 1000))
ticks=$(cpu_ticks "${followers[0]}")
while (($(now_ms) < settled_by)); do
  sleep 10
  now_ticks=$(cpu_ticks "${followers[0]}")
  (((now_ticks - ticks) * 1000 < 50 * $(getconf CLK_TCK))) && break
  ticks=$now_ticks
done
rss=$(awk '/^VmRSS/ { printf "%.1f", $2 / 1024 }' "/proc/${followers[0]}/status")
peak=$(awk '/^VmHWM/ { printf "%.1f", $2 / 1024 }' "/proc/${followers[0]}/status")
echo "RESULT name=sync_follow_100k_first_pass ours=$first_pass peer=- unit=s ratio=- goal=-"
echo "RESULT name=sync_follow_100k_rss ours=$rss peer=- unit=MiB ratio=- goal=ours < 100"
echo "RESULT name=sync_follow_100k_peak ours=$peak peer=- unit=MiB ratio=- goal=-"
