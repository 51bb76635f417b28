#!/usr/bin/env bash
# Installs what the named groups need and nothing else: Debian packages, and for every group that
# builds, node_modules from the pinned package-lock.json (the build embeds swagger-ui-dist). Does
# nothing when everything is present (one dpkg-query call, no apt-get update).
#
#   scripts/deps.sh GROUP...     the union of the groups; "all" is every group
#
# Groups (each make target names its own):
#   build      compiler, cmake, ninja, ccache, the product's libraries, node_modules
#   demo       build + mosquitto and mosquitto_sub (scripts/demo.sh)
#   format     clang-format-16 (scripts/format.sh; no build)
#   test-tsan  build + the test libraries and every program the suite starts: brokers (mosquitto,
#              mosquitto_passwd, rabbitmq-server), socat and openssl (TLS tests), ss (epmd's stop),
#              and for the package test cpack's dpkg-shlibdeps and file, curl and python3;
#              chromium and a CJK font as optional (the browser tests skip without chromium)
#   test       test-tsan + format (make test runs the format check first)
#   bench      build + Google Benchmark, Paho C, libmosquitto, mosquitto(-clients), wrk, nginx,
#              curl, python3, sqlite3 (scripts/bench.sh)
#   fuzz       build + clang-16 and its sanitizer runtimes (libFuzzer)
#   lint       build + clang-tidy-16 (scripts/lint.sh)
#   package    build + dpkg-dev and file (cpack's dpkg-shlibdeps)
#   soak       build + the test libraries (the ASan tree is configured with the tests) + mosquitto,
#              mosquitto_sub, curl, jq, sqlite3 (scripts/soak.sh)
set -euo pipefail

build_pkgs=(g++ cmake ninja-build pkg-config ccache libssl-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  librabbitmq-dev libyaml-cpp-dev libfmt-dev zlib1g-dev prometheus-cpp-dev libsqlite3-dev)
# what a tree configured with ZAVO_TESTS=ON looks for
test_libs=(libgtest-dev libgmock-dev libpaho-mqttpp-dev libpaho-mqtt-dev libmosquitto-dev)

declare -A needs=(
  [build]="${build_pkgs[*]}"
  [demo]="mosquitto mosquitto-clients"
  [format]="clang-format-16"
  [test-tsan]="${test_libs[*]} mosquitto mosquitto-clients rabbitmq-server socat openssl iproute2
    curl python3 dpkg-dev file"
  [test]=""
  [bench]="libbenchmark-dev libpaho-mqtt-dev libmosquitto-dev mosquitto mosquitto-clients wrk nginx
    curl python3 sqlite3"
  [fuzz]="clang-16 libclang-rt-16-dev"
  [lint]="clang-tidy-16"
  [package]="dpkg-dev file"
  [soak]="${test_libs[*]} mosquitto mosquitto-clients curl jq sqlite3"
)
# groups a group contains
declare -A includes=(
  [demo]=build [test-tsan]=build [test]="test-tsan format" [bench]=build [fuzz]=build [lint]=build
  [package]=build [soak]=build
)
# Installed when missing, but a failed install only warns: the tests that need them skip.
declare -A optional_for=([test-tsan]="chromium fonts-wqy-microhei")
declare -A optional_why=(
  [chromium]="the API viewer and commissioning page tests will be skipped"
  # WenQuanYi Micro Hei is the small CJK font (about 5 MB; fonts-noto-cjk is over 80 MB): without
  # one, the Chinese texts render as empty boxes in headless chromium's screenshots
  [fonts-wqy-microhei]="Chinese texts in browser screenshots will be boxes"
)

usage() {
  echo "usage: scripts/deps.sh GROUP...   (groups: all $(printf '%s\n' "${!needs[@]}" | sort | xargs))" >&2
  exit 2
}
(($#)) || usage

declare -A chosen=()
add_group() {
  [[ -n ${needs[$1]+x} ]] || { echo "deps: unknown group '$1'" >&2; usage; }
  [[ -z ${chosen[$1]+x} ]] || return 0
  chosen[$1]=1
  local g
  for g in ${includes[$1]:-}; do add_group "$g"; done
}
for arg in "$@"; do
  if [[ $arg == all ]]; then
    for g in "${!needs[@]}"; do add_group "$g"; done
  else
    add_group "$arg"
  fi
done

declare -A want=() want_optional=()
for g in "${!chosen[@]}"; do
  for p in ${needs[$g]}; do want[$p]=1; done
  for p in ${optional_for[$g]:-}; do want_optional[$p]=1; done
done

# One query for every package: the installed ones print "installed <name>".
declare -A have=()
while read -r state name; do
  [[ $state == installed ]] && have[$name]=1
done < <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${!want[@]}" "${!want_optional[@]}" \
  2>/dev/null || true)

missing=()
for p in "${!want[@]}"; do [[ -n ${have[$p]+x} ]] || missing+=("$p"); done
missing_optional=()
for p in "${!want_optional[@]}"; do [[ -n ${have[$p]+x} ]] || missing_optional+=("$p"); done
# node and npm may come from outside Debian (the machine image ships them)
if [[ -n ${chosen[build]+x} ]] && ! command -v npm >/dev/null 2>&1; then missing+=(nodejs npm); fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo
# wait for another apt run (up to 10 minutes) instead of failing on its lock
lock=(-o DPkg::Lock::Timeout=600)
updated=""
apt_install() {
  if [[ -z $updated ]]; then
    $SUDO apt-get "${lock[@]}" update -qq || return 1
    updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends "$@"
}

if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  apt_install "${missing[@]}"
fi
for p in "${missing_optional[@]}"; do
  echo "deps: installing $p (optional)"
  apt_install "$p" || echo "deps: warning: $p could not be installed; ${optional_why[$p]}" >&2
done

# The API document viewer's files (npm package pinned in package-lock.json), embedded at build time.
if [[ -n ${chosen[build]+x} ]]; then
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  if [ ! -f "$root/node_modules/swagger-ui-dist/swagger-ui-bundle.js" ]; then
    echo "deps: installing node_modules (npm ci)"
    (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund)
  fi
fi
