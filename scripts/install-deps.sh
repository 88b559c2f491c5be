#!/usr/bin/env bash
# Installs the Debian packages the build, tests and benchmarks need, and nothing
# when they are all present. `install-deps.sh fuzz` adds what fuzzing needs. Safe to run repeatedly; must run as root (or via sudo)
# when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev libboost-thread-dev libboost-date-time-dev libboost-regex-dev
  libboost-system-dev
  rapidjson-dev libcurl4-openssl-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libsqlite3-dev
  curl nginx
)
# Opt-in groups, named as arguments: "fuzz" adds clang and libFuzzer's runtime,
# "package" what CPack's Debian generator calls (dpkg-shlibdeps, file), "abi"
# the ABI dumper and checker, "docs" Doxygen, "format" clang-format, "lint"
# clang-format and clang-tidy.
for group in "$@"; do
  case $group in
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    package) packages+=(dpkg-dev file) ;;
    abi) packages+=(abi-dumper abi-compliance-checker universal-ctags) ;;
    docs) packages+=(doxygen) ;;
    format) packages+=(clang-format) ;;
    lint) packages+=(clang-format clang-tidy) ;;
    *) echo "install-deps: unknown group $group" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
# Packaged services (nginx) must not start on installation: the tests and
# benchmarks start their own instances on loopback and nothing may stay running.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [[ ! -e $policy ]]; then
  printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
  "${sudo_cmd[@]}" chmod 755 "$policy"
  own_policy=1
fi
status=0
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" || status=$?
if [[ $own_policy -eq 1 ]]; then
  "${sudo_cmd[@]}" rm -f "$policy"
fi
exit $status
