#!/usr/bin/env bash
# A one-minute tour of QOVA, run by `make demo`.
#
#   scripts/demo.sh [BUILD_DIR]      (default: build)
#
# It starts the development server on a free loopback port with a throwaway
# data folder, then drives the `qova` command-line tool through a short
# session: push a sample folder, list it, download a file and check its
# digests, follow changes (`watch`) and keep a local mirror (`mirror`) in the
# background while a second device changes files, delete a batch, sync one
# folder two ways on two devices (`sync --once`, one conflict), sign out.
# Every step prints the command it runs and ends as OK or FAIL; a summary
# follows, and the exit status is non-zero when any step failed.
#
# Nothing is left behind: background jobs are stopped and the temporary
# folder (server data, state, sample files) is removed on exit.

set -uo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${1:-build}
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
QOVA_BIN="$BUILD/cli/qova"
SERVER_BIN="$BUILD/devserver/qova-devserver"
for binary in "$QOVA_BIN" "$SERVER_BIN"; do
  if [[ ! -x $binary ]]; then
    echo "demo: $binary is missing; build first (make demo does)" >&2
    exit 2
  fi
done

START=$SECONDS
WORK=$(mktemp -d "${TMPDIR:-/tmp}/qova-demo.XXXXXX")
JOBS=()          # pids of background processes, stopped on exit
RESULTS=()       # one "OK  step" / "FAIL step" line per step
FAILED=0

# Stops a background process: SIGTERM, then SIGKILL after 10 seconds.
# Leaves its exit status in STOPPED_STATUS.
stop_job() {
  local pid=$1 waited=0
  STOPPED_STATUS=0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; STOPPED_STATUS=$?; return; }
  kill -TERM "$pid" 2>/dev/null
  while kill -0 "$pid" 2>/dev/null && (( waited < 100 )); do sleep 0.1; waited=$((waited + 1)); done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  STOPPED_STATUS=$?
}

cleanup() {
  local pid
  for pid in "${JOBS[@]}"; do stop_job "$pid"; done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

# Keep the library, the tool and the transfer engine inside the temporary
# folder: configuration, logs and default transfer folders all live under it.
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config"
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
# The tool reads the password from here, never from its arguments.
export QOVA_PASSWORD=alice-pw

# Headings in bold on a terminal only, so a saved log stays plain text.
if [[ -t 1 ]]; then BOLD=$'\033[1m' PLAIN=$'\033[0m'; else BOLD= PLAIN=; fi
say() { printf '\n%s==> %s%s\n' "$BOLD" "$*" "$PLAIN"; }
show() { printf '    $ %s\n' "$*"; }
record() {  # record STATUS STEP
  if [[ $1 == 0 ]]; then
    RESULTS+=("OK    $2"); echo "    -> OK"
  else
    RESULTS+=("FAIL  $2"); echo "    -> FAIL"; FAILED=1
  fi
}
# Runs a command as one step, its output indented.
step() {  # step "description" command args...
  local name=$1; shift
  say "$name"
  show "$*"
  "$@" 2>&1 | sed 's/^/    /'
  record "${PIPESTATUS[0]}" "$name"
}
# Retries a condition for up to SECONDS seconds.
wait_for() {  # wait_for SECONDS command args...
  local limit=$(( $1 * 10 )) tries=0; shift
  until "$@" >/dev/null 2>&1; do
    (( ++tries >= limit )) && return 1
    sleep 0.1
  done
}

# ---------------------------------------------------------------------------
say "Starting the development server (its own CA, user alice) on a free port"
show "qova-devserver --data $WORK/server --port 0 --user alice:alice-pw"
"$SERVER_BIN" --data "$WORK/server" --port 0 --user alice:alice-pw --long-poll-wait 10 \
  >"$WORK/server.log" 2>&1 &
JOBS+=($!)
SERVER_PID=$!
if wait_for 20 test -s "$WORK/server/url"; then
  URL=$(head -n1 "$WORK/server/url")
  echo "    listening on $URL"
  record 0 "start the development server"
else
  cat "$WORK/server.log" >&2
  record 1 "start the development server"
  echo "demo: the server did not come up" >&2
  exit 1
fi
CA="$WORK/server/ca.pem"

# The same user on three "devices", each with its own state folder: this
# laptop (interactive commands and watch), the mirror, and a phone.
CONNECT=(--server "$URL" --identity "$URL" --ca "$CA" --user alice)
LAPTOP=("$QOVA_BIN" "${CONNECT[@]}" --state-dir "$WORK/state-laptop")
MIRROR=("$QOVA_BIN" "${CONNECT[@]}" --state-dir "$WORK/state-mirror")
PHONE=("$QOVA_BIN" "${CONNECT[@]}" --device phone --state-dir "$WORK/state-phone")
# Shell functions for the foreground steps. Background jobs run the arrays
# directly, so that $! is the tool itself and not a subshell around it.
qova()  { "${LAPTOP[@]}" "$@"; }
phone() { "${PHONE[@]}" "$@"; }

# ---------------------------------------------------------------------------
say "Generating a sample folder"
SAMPLE="$WORK/sample"
mkdir -p "$SAMPLE/docs/notes" "$SAMPLE/photos/empty" "$SAMPLE/old"
printf 'Welcome to the QOVA demo.\n' >"$SAMPLE/README.txt"
for i in $(seq 1 200); do echo "line $i of the quarterly report"; done >"$SAMPLE/docs/report.txt"
printf -- '- buy milk\n- write docs\n' >"$SAMPLE/docs/notes/todo.md"
head -c 300000 /dev/urandom >"$SAMPLE/photos/holiday.jpg"
for name in a b c; do echo "old file $name" >"$SAMPLE/old/$name.txt"; done
(cd "$SAMPLE" && find . | sort | sed 's/^/    /')
record 0 "generate a sample folder"

step "push the sample folder into the sync root (erases it first)" qova push "$SAMPLE"
step "list the sync root recursively" qova ls -r /

# ---------------------------------------------------------------------------
say "Downloading a file and comparing its digests with the local one"
show "qova get /photos/holiday.jpg $WORK/holiday.jpg"
qova get /photos/holiday.jpg "$WORK/holiday.jpg" 2>&1 | sed 's/^/    /'
status=${PIPESTATUS[0]}
if [[ $status == 0 ]]; then
  for tool in sha256sum md5sum; do
    here=$($tool <"$SAMPLE/photos/holiday.jpg" | cut -d' ' -f1)
    there=$($tool <"$WORK/holiday.jpg" | cut -d' ' -f1)
    echo "    $tool local $here, downloaded $there"
    [[ $here == "$there" ]] || status=1
  done
fi
record "$status" "download a file, sha256 and md5 match"

# ---------------------------------------------------------------------------
say "Following changes in the background: watch (this laptop) and mirror"
show "qova watch > watch.log &"
"${LAPTOP[@]}" watch >"$WORK/watch.log" 2>&1 &
WATCH_PID=$!
JOBS+=("$WATCH_PID")
show "qova mirror $WORK/mirror &"
"${MIRROR[@]}" mirror "$WORK/mirror" >"$WORK/mirror.log" 2>&1 &
MIRROR_PID=$!
JOBS+=("$MIRROR_PID")

# The mirror first catches up with everything pushed so far.
EXPECTED="$WORK/expected"
cp -a "$SAMPLE" "$EXPECTED"
converged() { diff -r "$EXPECTED" "$WORK/mirror"; }
say "Waiting (at most 30 s) for the mirror to hold the pushed tree"
show "diff -r expected mirror"
wait_for 30 converged
status=$?
(( status == 0 )) || converged 2>&1 | head -n 20 | sed 's/^/    /'
record "$status" "mirror catches up with the pushed tree"

# ---------------------------------------------------------------------------
say "A second device (the phone) changes files"
printf 'Written on the phone.\n' >"$WORK/from-phone.txt"
step "phone: upload a new file" phone put "$WORK/from-phone.txt" /docs/from-phone.txt
step "phone: move the to-do list" phone mv /docs/notes/todo.md /todo.md
step "phone: delete the readme" phone rm /README.txt
cp "$WORK/from-phone.txt" "$EXPECTED/docs/from-phone.txt"
mv "$EXPECTED/docs/notes/todo.md" "$EXPECTED/todo.md"
rm "$EXPECTED/README.txt"

say "Changes arriving at watch (at most 20 s)"
seen_all() { grep -q from-phone "$WORK/watch.log" && grep -q todo.md "$WORK/watch.log" &&
             grep -q README "$WORK/watch.log"; }
wait_for 20 seen_all
status=$?
sed 's/^/    watch| /' "$WORK/watch.log" | tail -n 20
record "$status" "watch reports the phone's changes"

say "Waiting (at most 30 s) for the mirror to converge"
show "diff -r expected mirror"
wait_for 30 converged
status=$?
(( status == 0 )) || converged 2>&1 | head -n 20 | sed 's/^/    /'
record "$status" "mirror follows the phone's changes"

# ---------------------------------------------------------------------------
step "delete three files in one batch" qova rm /old/a.txt /old/b.txt /old/c.txt
rm "$EXPECTED"/old/*.txt
say "Waiting (at most 30 s) for the mirror to drop them"
wait_for 30 converged
status=$?
(( status == 0 )) || converged 2>&1 | head -n 20 | sed 's/^/    /'
record "$status" "mirror follows the batch deletion"

step "sign out" qova signout

# ---------------------------------------------------------------------------
say "Two-way sync: two devices (laptop, desk) share /shared; one file is edited on both"
SYNC_LAPTOP=("$QOVA_BIN" "${CONNECT[@]}" --device laptop --state-dir "$WORK/state-sync-laptop")
SYNC_DESK=("$QOVA_BIN" "${CONNECT[@]}" --device desk --state-dir "$WORK/state-sync-desk")
mkdir -p "$WORK/laptop" "$WORK/desk"
printf 'plan, first draft\n' >"$WORK/laptop/plan.txt"
mkdir -p "$WORK/desk/photos" && printf 'a photo\n' >"$WORK/desk/photos/cat.txt"
sync_laptop() { "${SYNC_LAPTOP[@]}" sync "$WORK/laptop" --remote /shared --once; }
sync_desk() { "${SYNC_DESK[@]}" sync "$WORK/desk" --remote /shared --once; }
step "laptop: sync --once (uploads plan.txt)" sync_laptop
step "desk: sync --once (uploads photos/, downloads plan.txt)" sync_desk
step "laptop: sync --once (downloads photos/)" sync_laptop
printf 'plan, edited on the laptop\n' >"$WORK/laptop/plan.txt"
printf 'plan, edited on the desk\n' >"$WORK/desk/plan.txt"
say "Both devices edit plan.txt before syncing"
step "desk: sync --once (uploads its edit first)" sync_desk
step "laptop: sync --once (a conflict: the laptop's edit becomes a conflict copy)" sync_laptop
step "desk: sync --once (receives the conflict copy)" sync_desk
say "Checking: both folders identical, the desk's edit under the name, the laptop's in the copy"
show "diff -r laptop desk; cat laptop/plan*"
status=0
diff -r "$WORK/laptop" "$WORK/desk" 2>&1 | sed 's/^/    /' || status=1
(( ${PIPESTATUS[0]} == 0 )) || status=1
for file in "$WORK"/laptop/plan*; do echo "    ${file##*/}: $(cat "$file")"; done
grep -qx 'plan, edited on the desk' "$WORK/laptop/plan.txt" || status=1
copies=("$WORK"/laptop/"plan (conflict laptop "*").txt")
[[ -f ${copies[0]} ]] && grep -qx 'plan, edited on the laptop' "${copies[0]}" || status=1
record "$status" "two devices synced, one conflict kept as a copy"

# ---------------------------------------------------------------------------
say "Stopping watch and mirror (SIGTERM: both stop between changes and exit 143)"
stop_job "$WATCH_PID"
echo "    watch exited with $STOPPED_STATUS"
record "$(( STOPPED_STATUS != 143 ))" "watch stops cleanly on SIGTERM"
stop_job "$MIRROR_PID"
echo "    mirror exited with $STOPPED_STATUS"
record "$(( STOPPED_STATUS != 143 ))" "mirror stops cleanly on SIGTERM"
say "Stopping the development server"
stop_job "$SERVER_PID"
record "$STOPPED_STATUS" "stop the development server"
JOBS=()

# ---------------------------------------------------------------------------
say "Summary ($((SECONDS - START)) s)"
printf '    %s\n' "${RESULTS[@]}"
if (( FAILED )); then
  echo "    The demo FAILED: see the steps above."
  exit 1
fi
echo "    Every step passed."
