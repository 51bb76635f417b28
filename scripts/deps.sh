#!/usr/bin/env bash
# Installs the Debian packages the project needs; does nothing when all are present.
set -euo pipefail
pkgs=(
  g++ cmake ninja-build pkg-config libssl-dev ccache
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libpaho-mqttpp-dev libpaho-mqtt-dev libmosquitto-dev librabbitmq-dev
  libyaml-cpp-dev libfmt-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  mosquitto mosquitto-clients rabbitmq-server wrk nginx python3 socat openssl
  curl prometheus-cpp-dev
  libsqlite3-dev sqlite3
  clang-16 libclang-rt-16-dev clang-format-16
  dpkg-dev file
)
missing=()
for p in "${pkgs[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
# node and npm may come from outside Debian (the machine image ships them)
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  # wait for another apt run (up to 10 minutes) instead of failing on its lock
  lock=(-o DPkg::Lock::Timeout=600)
  $SUDO apt-get "${lock[@]}" update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq --no-install-recommends \
    "${missing[@]}"
fi

# Headless chromium for the API viewer test; optional: without it that test is skipped, so a
# failed install only warns.
if ! dpkg -s chromium >/dev/null 2>&1; then
  echo "deps: installing chromium (optional)"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  lock=(-o DPkg::Lock::Timeout=600)
  if ! { $SUDO apt-get "${lock[@]}" update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq \
      --no-install-recommends chromium; }; then
    echo "deps: warning: chromium could not be installed; the API viewer test will be skipped" >&2
  fi
fi

# A CJK font for the browser runs: without one, the Chinese texts of the API viewer and the
# commissioning page render as empty boxes in headless chromium and its screenshots. WenQuanYi Micro
# Hei is the small one (about 5 MB; fonts-noto-cjk is over 80 MB). Optional, as chromium is.
if ! dpkg -s fonts-wqy-microhei >/dev/null 2>&1; then
  echo "deps: installing fonts-wqy-microhei (optional)"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO=sudo
  lock=(-o DPkg::Lock::Timeout=600)
  if ! { $SUDO apt-get "${lock[@]}" update -qq &&
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get "${lock[@]}" install -y -qq \
      --no-install-recommends fonts-wqy-microhei; }; then
    echo "deps: warning: no CJK font could be installed; Chinese texts in browser screenshots will be boxes" >&2
  fi
fi

# The API document viewer's files (npm package pinned in package-lock.json), embedded at build time.
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ ! -f "$root/node_modules/swagger-ui-dist/swagger-ui-bundle.js" ]; then
  echo "deps: installing node_modules (npm ci)"
  (cd "$root" && npm ci --ignore-scripts --no-audit --no-fund)
fi
