#!/usr/bin/env bash
# Benchmarks of qova-devserver on loopback:
#  1. a 1 GiB download over TLS from the server and from nginx (same certificate,
#     same file, same curl), reported as MB/s and as the ratio server/nginx
#     (goal: at least 0.8);
#  2. 1,000 concurrent long polls held open, reporting the server's resident
#     memory before, while held, and after.
#
# usage: bench/devserver_bench.sh [path/to/qova-devserver] [size-MiB] [polls]
set -euo pipefail
source "$(dirname "$0")/devserver_wait.sh"

server_bin=${1:-build-bench/devserver/qova-devserver}
size_mib=${2:-1024}
polls=${3:-1000}
work=$(mktemp -d /tmp/qova_devserver_bench_XXXXXX)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x $nginx_bin ]] || { echo "nginx is not installed" >&2; exit 1; }
[[ -x $server_bin ]] || { echo "no server binary at $server_bin" >&2; exit 1; }

ulimit -n 8192 2>/dev/null || true

"$server_bin" --data "$work/data" --port 0 --user bench:bench-pw --long-poll-wait 25 \
  > "$work/server.log" 2>&1 &
server_pid=$!
wait_for_devserver

token=$(curl -s --cacert "$ca" -d 'username=bench&password=bench-pw&client_id=qova-desktop' \
  "$base/oka/login/v1/token" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')

# --- 1. download throughput ------------------------------------------------
mkdir -p "$work/www"
head -c $((size_mib * 1024 * 1024)) /dev/urandom > "$work/www/big.bin"
curl -s -f --cacert "$ca" -H "X-User-Token: Bearer $token" -T "$work/www/big.bin" \
  "$base/api/v1/resources/big.bin" -o /dev/null

nginx_port=$((20000 + RANDOM % 20000))
cat > "$work/nginx.conf" <<EOF
daemon off;
user $(id -un);
worker_processes 1;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/data/server.pem;
    ssl_certificate_key $work/data/server-key.pem;
    root $work/www;
  }
}
EOF
mkdir -p "$work/nginx-tmp"
"$nginx_bin" -c "$work/nginx.conf" -e "$work/nginx-error.log" &
nginx_pid=$!
sleep 0.5
curl -s -f --cacert "$ca" -o /dev/null "https://127.0.0.1:$nginx_port/big.bin" ||
  { echo "nginx does not serve the file:" >&2; cat "$work/nginx-error.log" >&2; exit 1; }

rate() {  # URL [header] -> bytes per second of one download to /dev/null
  curl -s -f --cacert "$ca" ${2:+-H "$2"} -o /dev/null -w '%{speed_download}' "$1"
}
# Page cache warm-up, then alternate three rounds each and keep the best.
rate "https://127.0.0.1:$nginx_port/big.bin" > /dev/null
best_server=0; best_nginx=0
for _ in 1 2 3; do
  s=$(rate "$base/api/v1/resources/big.bin" "X-User-Token: Bearer $token")
  n=$(rate "https://127.0.0.1:$nginx_port/big.bin")
  best_server=$(awk -v a="$best_server" -v b="$s" 'BEGIN{print (b>a)?b:a}')
  best_nginx=$(awk -v a="$best_nginx" -v b="$n" 'BEGIN{print (b>a)?b:a}')
done
awk -v s="$best_server" -v n="$best_nginx" -v m="$size_mib" 'BEGIN{
  printf "download %d MiB over TLS: qova-devserver %.0f MB/s, nginx %.0f MB/s, ratio %.2f\n",
         m, s/1e6, n/1e6, s/n
  # The summary line bench/run-all collects.
  printf "RESULT name=devserver_download ours=%.0f peer=%.0f unit=MB/s ratio=%.3f goal=ratio >= 0.8\n",
         s/1e6, n/1e6, s/n }'
rm -f "$work/www/big.bin"

# --- 2. concurrent long polls ------------------------------------------------
rss() { awk '/VmRSS/{print $2}' "/proc/$server_pid/status"; }
before=$(rss)
: > "$work/polls.cfg"
for i in $(seq "$polls"); do
  printf 'url = "%s/api/v1/notifications"\noutput = "/dev/null"\n' "$base" >> "$work/polls.cfg"
done
# curl runs at most 300 transfers in parallel: several processes share the polls.
per=250
curl_pids=()
for ((started = 0; started < polls; started += per)); do
  n=$(( polls - started < per ? polls - started : per ))
  head -n $((2 * n)) "$work/polls.cfg" > "$work/polls-$started.cfg"
  curl -s --cacert "$ca" -H "X-User-Token: Bearer $token" --parallel --parallel-immediate \
    --parallel-max "$n" -K "$work/polls-$started.cfg" > /dev/null 2>&1 &
  curl_pids+=($!)
done
sleep 10
held=$(ss -tn state established "( sport = :${base##*:} )" | tail -n +2 | wc -l)
during=$(rss)
for pid in "${curl_pids[@]}"; do wait "$pid" || true; done
after=$(rss)
echo "long polls: $held connections held; server RSS ${before} KiB before, ${during} KiB while held, ${after} KiB after"
awk -v b="$before" -v d="$during" -v h="$held" 'BEGIN{
  printf "RESULT name=devserver_poll_memory ours=%.1f peer=- unit=KiB/poll ratio=- goal=-\n", h ? (d-b)/h : 0 }'
