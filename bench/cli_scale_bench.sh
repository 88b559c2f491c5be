#!/usr/bin/env bash
# The command-line tool on large accounts, against qova-devserver on loopback:
#  1. `qova ls -r` of a sync root holding 1,000,000 items: wall time and peak
#     resident memory (/usr/bin/time), and a check that every item was printed;
#  2. the first `qova mirror` of a sync root holding 100,000 files into an
#     empty folder: wall time and peak resident memory (goal: under 256 MiB),
#     and a check that every file arrived.
# Neither has a peer. The seeding time of each account is printed on stderr.
#
# usage: bench/cli_scale_bench.sh [path/to/qova-devserver] [ls-items] [mirror-items]
#   the tool is taken from the same build folder (<build>/cli/qova)
set -euo pipefail
source "$(dirname "$0")/devserver_wait.sh"

server_bin=${1:-build-bench/devserver/qova-devserver}
ls_items=${2:-${QOVA_CLI_LS_ITEMS:-1000000}}
mirror_items=${3:-${QOVA_CLI_MIRROR_ITEMS:-100000}}
qova_bin=$(cd "$(dirname "$server_bin")/.." && pwd)/cli/qova
work=$(mktemp -d /tmp/qova_cli_scale_bench_XXXXXX)
server_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

[[ -x $server_bin ]] || { echo "no server binary at $server_bin" >&2; exit 1; }
[[ -x $qova_bin ]] || { echo "no qova binary at $qova_bin" >&2; exit 1; }
[[ -x /usr/bin/time ]] || { echo "/usr/bin/time is not installed" >&2; exit 1; }

"$server_bin" --data "$work/data" --port 0 --user lister:lister-pw --user mirror:mirror-pw \
  --fault-injection > "$work/server.log" 2>&1 &
server_pid=$!
wait_for_devserver

seed() {  # user count: <count> files in <user>'s Big/Bulk, in requests of 100,000
  local user=$1 count=$2 done=0 request=0 n start=$SECONDS
  while ((done < count)); do
    n=$((count - done < 100000 ? count - done : 100000))
    curl -s -f --max-time 300 --cacert "$ca" -H 'Content-Type: application/json' \
      -d "{\"user\":\"$user\",\"path\":\"Big/Bulk\",\"prefix\":\"f$request-\",\"count\":$n}" \
      "$base/_dev/seed" > /dev/null
    done=$((done + n))
    request=$((request + 1))
  done
  echo "seeded $count items for $user in $((SECONDS - start)) s" >&2
}

measured() {  # name user args...: the tool as that user (with its own configuration) under
              # /usr/bin/time; sets seconds and peak_mib
  local name=$1 user=$2
  shift 2
  /usr/bin/time -f '%e %M' -o "$work/$name.time" \
    env QOVA_PASSWORD="$user-pw" XDG_CONFIG_HOME="$work/config-$user" HOME="$work/home-$user" \
    "$qova_bin" --server "$base" --identity "$base" --ca "$ca" --user "$user" --root Big \
    --state-dir "$work/state-$user" "$@"
  read -r seconds peak_kib < "$work/$name.time"
  peak_mib=$(awk -v k="$peak_kib" 'BEGIN { printf "%.1f", k / 1024 }')
}

# --- 1. ls -r of 1,000,000 items --------------------------------------------
mkdir -p "$work/home-lister" "$work/home-mirror"
seed lister "$ls_items"
measured ls lister ls -r > "$work/ls.out"
lines=$(wc -l < "$work/ls.out")
# The folder Bulk, then every file.
if ((lines != ls_items + 1)); then
  echo "FAILED: ls -r printed $lines lines, expected $((ls_items + 1))" >&2
  exit 1
fi
rm -f "$work/ls.out"
echo "RESULT name=ls_r_1m ours=$seconds peer=- unit=s ratio=- goal=-"
echo "RESULT name=ls_r_1m_peak ours=$peak_mib peer=- unit=MiB ratio=- goal=-"

# --- 2. the first mirror of 100,000 files -----------------------------------
seed mirror "$mirror_items"
measured mirror mirror mirror --idle-exit 1 "$work/mirror" > /dev/null 2> "$work/mirror.err" ||
  { cat "$work/mirror.err" >&2; exit 1; }
files=$(find "$work/mirror" -type f | wc -l)
if ((files != mirror_items)); then
  echo "FAILED: the mirror holds $files files, expected $mirror_items" >&2
  exit 1
fi
echo "RESULT name=mirror_100k ours=$seconds peer=- unit=s ratio=- goal=-"
echo "RESULT name=mirror_100k_peak ours=$peak_mib peer=- unit=MiB ratio=- goal=ours < 256"
