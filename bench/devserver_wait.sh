# Sourced by the benchmark scripts that start qova-devserver with its output in
# "$work/server.log" and its data in "$work/data".
#
# wait_for_devserver: waits (up to 10 s) until the server has written its
# certificate, then sets `base` (its URL) and `ca` (the certificate to trust);
# prints the server's log and exits when the server did not come up.
wait_for_devserver() {
  for _ in $(seq 200); do grep -q '^CA certificate' "$work/server.log" 2>/dev/null && break; sleep 0.05; done
  base=$(sed -n 's/^listening on //p' "$work/server.log")
  ca="$work/data/ca.pem"
  [[ -n $base ]] || { cat "$work/server.log"; exit 1; }
}
