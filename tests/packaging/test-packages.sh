#!/usr/bin/env bash
# Checks the Debian packages that `make package` built, as a user gets them:
#
#   tests/packaging/test-packages.sh [BUILD_DIR]      (default: build-package)
#
# 1. the three packages hold what they should and depend on each other by
#    exact version;
# 2. unpacked into a fresh root (dpkg -x, no installation), the README's
#    quickstart builds against them through find_package(qova) and through
#    pkg-config;
# 3. the unpacked qova-devserver serves a free loopback port, both quickstart
#    builds run a full session against it (one user each), and the unpacked
#    qova tool, which must find its library through its relative run path,
#    downloads what each uploaded;
# 4. a project that add_subdirectory()s the source tree would build the
#    library and its own program only.
# Exits non-zero on the first failure. The quickstart waits a minute for
# changes by design, so this takes a little over a minute.

set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=${1:-build-package}
[[ $BUILD = /* ]] || BUILD="$ROOT/$BUILD"
VERSION=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")
MAJOR=${VERSION%%.*}
ARCH=$(dpkg --print-architecture)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/qova-packages.XXXXXX")
PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() { echo "test-packages: FAIL: $*" >&2; exit 1; }
step() { echo "test-packages: $*"; }

# --- 1. contents and dependencies ---------------------------------------------
LIB_DEB="$BUILD/libqova${MAJOR}_${VERSION}_${ARCH}.deb"
DEV_DEB="$BUILD/libqova-dev_${VERSION}_${ARCH}.deb"
TOOLS_DEB="$BUILD/qova-tools_${VERSION}_${ARCH}.deb"
for deb in "$LIB_DEB" "$DEV_DEB" "$TOOLS_DEB"; do
  [[ -f $deb ]] || fail "$deb is missing (run make package)"
done

# Paths in a package, one a line, without directories or the leading ".".
contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sed 's|^\./|/|' | sort; }
field() { dpkg-deb -f "$1" "$2"; }

step "package contents"
MULTIARCH=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
LIB_FILES=$(contents "$LIB_DEB")
DEV_FILES=$(contents "$DEV_DEB")
TOOLS_FILES=$(contents "$TOOLS_DEB")
[[ $LIB_FILES == "$(printf '%s\n' "/usr/lib/$MULTIARCH/libqova.so.$MAJOR" "/usr/lib/$MULTIARCH/libqova.so.$VERSION")" ]] \
  || fail "libqova$MAJOR holds: $LIB_FILES"
for path in include/qova/qova.h include/qova/QOVAVersion.h "lib/$MULTIARCH/libqova.so" \
            "lib/$MULTIARCH/cmake/qova/qovaConfig.cmake" "lib/$MULTIARCH/pkgconfig/qova.pc"; do
  grep -qx "/usr/$path" <<<"$DEV_FILES" || fail "libqova-dev lacks /usr/$path"
done
grep -q 'libqova\.so\.\|\.in$' <<<"$DEV_FILES" && fail "libqova-dev holds the library itself or a template"
[[ $TOOLS_FILES == "$(printf '%s\n' /usr/bin/qova /usr/bin/qova-devserver)" ]] \
  || fail "qova-tools holds: $TOOLS_FILES"

step "package dependencies"
# The library's dependencies come from dpkg-shlibdeps; it links libcurl.
[[ $(field "$LIB_DEB" Depends) == *libcurl* ]] || fail "libqova$MAJOR Depends: $(field "$LIB_DEB" Depends)"
[[ $(field "$LIB_DEB" Package) == "libqova$MAJOR" ]] || fail "library package name"
[[ $(dpkg-deb --ctrl-tarfile "$LIB_DEB" | tar -t) == *shlibs* ]] || fail "libqova$MAJOR has no shlibs file"
for deb in "$DEV_DEB" "$TOOLS_DEB"; do
  [[ $(field "$deb" Depends) == *"libqova$MAJOR (= $VERSION)"* ]] \
    || fail "$(basename "$deb") Depends: $(field "$deb" Depends)"
done
[[ $(field "$TOOLS_DEB" Depends) == *libsqlite3* ]] || fail "qova-tools Depends: $(field "$TOOLS_DEB" Depends)"

# --- 2. a fresh root, and the quickstart built against it -------------------
INSTALL="$WORK/root"
for deb in "$LIB_DEB" "$DEV_DEB" "$TOOLS_DEB"; do dpkg -x "$deb" "$INSTALL"; done
PREFIX="$INSTALL/usr"
LIBDIR="$PREFIX/lib/$MULTIARCH"

# Prints the file a program loads libqova from.
loaded_library() { env -u LD_LIBRARY_PATH ldd "$1" | awk '$1 ~ /^libqova\.so/ { print $3 }'; }

step "quickstart with find_package(qova)"
cmake -S "$ROOT/tests/packaging/find-package" -B "$WORK/find-package" -G Ninja \
  -DCMAKE_PREFIX_PATH="$PREFIX" -DQOVA_EXPECTED_VERSION="$VERSION" \
  -DQOVA_QUICKSTART="$ROOT/docs/examples/quickstart.cpp" >"$WORK/find-package.log" 2>&1 \
  || { cat "$WORK/find-package.log"; fail "find_package configuration"; }
cmake --build "$WORK/find-package" >>"$WORK/find-package.log" 2>&1 \
  || { cat "$WORK/find-package.log"; fail "find_package build"; }
QUICKSTART_CMAKE="$WORK/find-package/quickstart"
[[ $(loaded_library "$QUICKSTART_CMAKE") == "$LIBDIR/libqova.so.$MAJOR" ]] \
  || fail "the find_package build loads $(loaded_library "$QUICKSTART_CMAKE")"

step "quickstart with pkg-config"
export PKG_CONFIG_PATH="$LIBDIR/pkgconfig"
[[ $(pkg-config --modversion qova) == "$VERSION" ]] || fail "pkg-config --modversion qova"
QUICKSTART_PC="$WORK/quickstart-pc"
# shellcheck disable=SC2046  # pkg-config's output is a list of words
c++ -o "$QUICKSTART_PC" "$ROOT/docs/examples/quickstart.cpp" $(pkg-config --cflags --libs qova) \
  -Wl,-rpath,"$(pkg-config --variable=libdir qova)" || fail "pkg-config build"
[[ $(loaded_library "$QUICKSTART_PC") -ef "$LIBDIR/libqova.so.$MAJOR" ]] \
  || fail "the pkg-config build loads $(loaded_library "$QUICKSTART_PC")"

# --- 3. the unpacked tools and a full quickstart session ---------------------
QOVA="$PREFIX/bin/qova"
step "qova finds its library through its run path"
[[ $(loaded_library "$QOVA") -ef "$LIBDIR/libqova.so.$MAJOR" ]] \
  || fail "the unpacked qova loads $(loaded_library "$QOVA")"
version_line=$(env -u LD_LIBRARY_PATH "$QOVA" --version)
[[ $version_line == "qova $VERSION (libqova $VERSION, "* ]] || fail "qova --version printed: $version_line"

step "quickstart sessions against the unpacked qova-devserver"
"$PREFIX/bin/qova-devserver" --data "$WORK/server" --port 0 --long-poll-wait 5 \
  --user cmake:cmake-pw --user pc:pc-pw >"$WORK/server.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 200); do [[ -s $WORK/server/url ]] && break; sleep 0.1; done
[[ -s $WORK/server/url ]] || { cat "$WORK/server.log"; fail "the development server did not start"; }
URL=$(head -n1 "$WORK/server/url")
export QOVA_CA_FILE="$WORK/server/ca.pem"

# Each run gets its own user, home and upload, so the two can run side by side.
run_quickstart() {  # run_quickstart USER PROGRAM
  local home="$WORK/home-$1"
  # A desktop user's configuration folder exists; the library creates only its
  # own folders below it.
  mkdir -p "$home/.config"
  echo "uploaded by the $1 build" >"$home/upload.txt"
  (cd "$home" && HOME="$home" XDG_CONFIG_HOME="$home/.config" QOVA_PASSWORD="$1-pw" \
     "$2" "$URL" "$1" "$home/upload.txt" >"$home/quickstart.log" 2>&1)
}
run_quickstart cmake "$QUICKSTART_CMAKE" & cmake_run=$!
run_quickstart pc "$QUICKSTART_PC" & pc_run=$!
status=0
wait $cmake_run || status=$?
[[ $status -eq 0 ]] || { cat "$WORK/home-cmake/quickstart.log"; fail "the find_package quickstart exited with $status"; }
wait $pc_run || status=$?
[[ $status -eq 0 ]] || { cat "$WORK/home-pc/quickstart.log"; fail "the pkg-config quickstart exited with $status"; }

for user in cmake pc; do
  home="$WORK/home-$user"
  HOME="$home" QOVA_PASSWORD="$user-pw" "$QOVA" --server "$URL" --identity "$URL" --ca "$QOVA_CA_FILE" \
    --user "$user" --state-dir "$home/tool-state" get /notes.txt "$home/downloaded.txt" >/dev/null \
    || fail "qova get /notes.txt for $user"
  cmp -s "$home/upload.txt" "$home/downloaded.txt" || fail "$user's notes.txt differs from the upload"
done

# --- 4. a subproject builds the library and nothing else ---------------------
step "add_subdirectory() builds only the library"
SUB="$WORK/subproject"
cmake -S "$ROOT/tests/packaging/subproject" -B "$SUB" -G Ninja -DQOVA_SOURCE_DIR="$ROOT" \
  >"$WORK/subproject.log" 2>&1 || { cat "$WORK/subproject.log"; fail "subproject configuration"; }
# What `all` links or archives, from the commands that build it (compiles carry
# -c; links name their output after -o, archives after "qc"): compiling the
# library once more here would take minutes and prove nothing more.
linked=$(ninja -C "$SUB" -t commands all | awk '
  / -c / { next }
  { for (i = 1; i < NF; i++) if ($i == "-o" || ($i == "qc" && $(i - 1) ~ /ar$/)) print $(i + 1) }' | sort)
[[ $linked == "$(printf '%s\n' app qova/libqova.so.$VERSION)" ]] \
  || fail "the subproject would link: $(echo "$linked" | tr '\n' ' ')"

step "all checks passed"
