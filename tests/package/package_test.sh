#!/usr/bin/env bash
# Builds the Debian package from a configured build tree, installs it with dpkg, checks what it
# installed, runs the installed binary the way its systemd unit does (without systemd), asks the
# push endpoint for /healthz, and purges the package again.
#
# Usage: package_test.sh BUILD_DIR SOURCE_DIR
# Needs root and dpkg; exits 77 (skipped) without them. Everything it starts is stopped by PID,
# and the package, its user and its directories are gone when it ends.
set -uo pipefail

BUILD_DIR=${1:?build directory}
SOURCE_DIR=${2:?source directory}
PKG=driver-zavo-alarm
SKIP=77
# Set while this test has the package installed, so that a run cut short can be cleaned up by the
# next one instead of blocking it.
MARKER=/var/lib/$PKG-package-test.installed

skip() { echo "SKIP: $*"; exit "$SKIP"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo "--- $*"; }

[ "$(id -u)" -eq 0 ] || skip "installing a package needs root"
for tool in dpkg dpkg-deb dpkg-query cpack setpriv curl; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
done
MOSQUITTO=$(command -v mosquitto || echo /usr/sbin/mosquitto)
[ -x "$MOSQUITTO" ] || skip "mosquitto is not installed (the driver needs a broker to start)"
[ -f "$BUILD_DIR/CPackConfig.cmake" ] || fail "$BUILD_DIR/CPackConfig.cmake missing: configure first"

# One run at a time on this machine: the package, its user and its paths are machine-wide.
exec 9>/run/lock/$PKG-package-test.lock
flock -w 120 9 || fail "another run of this test holds /run/lock/$PKG-package-test.lock"

TMP=$(mktemp -d /tmp/zavo-package-test.XXXXXX)
chmod 0755 "$TMP"
DRIVER_PID=""
BROKER_PID=""

stop_pid() {  # stop_pid PID: TERM, then KILL after 10 s
  local pid=$1
  [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null || return 0
  kill -TERM "$pid" 2>/dev/null
  for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  return 0
}

# dpkg has no lock time-out of its own: retry for up to 60 s while another dpkg or apt holds it.
dpkg_locked() {
  local out rc
  for _ in $(seq 60); do
    out=$(dpkg "$@" 2>&1)
    rc=$?
    if [ $rc -ne 0 ] && grep -qi "lock" <<<"$out"; then sleep 1; continue; fi
    echo "$out"
    return $rc
  done
  echo "$out"
  return 1
}

cleanup() {
  stop_pid "$DRIVER_PID"
  stop_pid "$BROKER_PID"
  if [ -e "$MARKER" ]; then
    dpkg_locked --purge "$PKG" >/dev/null || echo "cleanup: dpkg --purge $PKG failed" >&2
    rm -f "$MARKER"
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# A run of this test that was cut short left its package behind: purge it first. A package or a
# user of that name that this test did not make belongs to someone else: leave it alone.
if [ -e "$MARKER" ]; then
  dpkg_locked --purge "$PKG" >/dev/null || fail "cannot purge the package left by an earlier run"
  rm -f "$MARKER"
fi
if dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -qv "not-installed"; then
  fail "$PKG is installed on this machine; this test installs and purges it: remove it first"
fi
getent passwd "$PKG" >/dev/null && fail "a user $PKG exists without the package; the purge would delete it"
getent group "$PKG" >/dev/null && fail "a group $PKG exists without the package; the purge would delete it"

step "cpack"
cpack --config "$BUILD_DIR/CPackConfig.cmake" -B "$TMP/pkg" >"$TMP/cpack.log" 2>&1 ||
  { cat "$TMP/cpack.log"; fail "cpack failed"; }
DEB=$(ls "$TMP"/pkg/${PKG}_*.deb 2>/dev/null | head -n1)
[ -n "$DEB" ] || { cat "$TMP/cpack.log"; fail "no .deb in $TMP/pkg"; }
echo "$DEB"
depends=$(dpkg-deb -f "$DEB" Depends)
echo "Depends: $depends"
# dpkg-shlibdeps filled in the libraries the binary links.
for lib in libc6 libstdc++6 libssl3 libyaml-cpp; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

step "dpkg -i"
touch "$MARKER"
dpkg_locked -i "$DEB" || fail "dpkg -i failed"

step "installed files"
BIN=/usr/bin/$PKG
CONF=/etc/$PKG/config.yaml
ENVF=/etc/$PKG/$PKG.env
UNIT=/lib/systemd/system/$PKG.service
WORKDIR=/var/lib/$PKG
[ -x "$BIN" ] || fail "$BIN is not an executable"
[ -f "$CONF" ] || fail "$CONF missing"
cmp -s "$SOURCE_DIR/schema.json" /usr/share/$PKG/schema.json || fail "schema.json differs or is missing"
[ -f "$UNIT" ] || fail "$UNIT missing"
conffiles=$(dpkg-query -W -f='${Conffiles}\n' "$PKG")
for f in "$CONF" "$ENVF"; do
  grep -q " $f " <<<"$conffiles" || fail "$f is not a conffile: $conffiles"
done
[ "$(stat -c '%a %U %G' "$ENVF")" = "640 root $PKG" ] ||
  fail "environment file: $(stat -c '%a %U %G' "$ENVF"), want 640 root $PKG"

step "service user and working directory"
IFS=: read -r _ _ uid _ _ home shell <<<"$(getent passwd "$PKG")"
[ -n "${uid:-}" ] || fail "no user $PKG"
[ "$uid" -lt 1000 ] || fail "user $PKG is not a system user (uid $uid)"
[ "$shell" = /usr/sbin/nologin ] || fail "user $PKG has the shell $shell"
[ "$home" = "$WORKDIR" ] || fail "user $PKG has the home $home"
[ "$(stat -c '%U' "$WORKDIR")" = "$PKG" ] || fail "$WORKDIR is not owned by $PKG"
[ "$(readlink -f "$WORKDIR/etc")" = "/etc/$PKG" ] || fail "$WORKDIR/etc does not lead to /etc/$PKG"
cmp -s "$WORKDIR/schema.json" /usr/share/$PKG/schema.json || fail "$WORKDIR/schema.json"

step "example configuration: the documented keys with their defaults"
# Uncomments the example and flattens its three levels of YAML into key=value lines.
# Settings are "#key:", "#  key:" or "#    key:"; comments are "# text".
example=$(sed -n 's/^#\(\([A-Za-z]\|  [A-Za-z]\|    [A-Za-z]\)[A-Za-z]*:.*\)$/\1/p' "$CONF" | awk '
  { sub(/[ ]+#.*$/, ""); value = $0; sub(/^[^:]*:[ ]*/, "", value); raw = value
    gsub(/"/, "", value)
    key = $1; sub(/:$/, "", key)
    if ($0 ~ /^[A-Za-z]/) { section = key; if (value != "") print key "=" value }
    else if ($0 ~ /^    /) print section "." sub_ "." key "=" value
    else { if (raw == "") sub_ = key; print section "." key "=" value } }')
# The first table of the configuration document: | `key` | default | ...
documented=$(awk '/^# Configuration/ {on = 1; next}
  on && /^\|/ {table = 1; if ($0 ~ /^\| `/) print; next}
  table {exit}' "$SOURCE_DIR/docs/configuration.md")
[ -n "$documented" ] || fail "no configuration table in docs/configuration.md"
while IFS='|' read -r _ key default _; do
  key=$(tr -d '` ' <<<"$key")
  default=$(sed 's/^ *//; s/ *$//' <<<"$default")
  line=$(grep -ix "$key=.*" <<<"$example") || fail "the example configuration lacks $key"
  case "$default" in
    \`*\`) want=$(tr -d '`' <<<"$default") ;;
    *) want="" ;;  # "—", "empty": no value
  esac
  [ "${line#*=}" = "$want" ] || fail "example: $line, documented default: '$want'"
done <<<"$documented"

step "systemd unit"
if command -v systemd-analyze >/dev/null 2>&1; then
  # verify reports unknown keys only as a message, with status 0: any output is a fault.
  verify=$(cd "$TMP" && systemd-analyze verify "$UNIT" 2>&1) || fail "systemd-analyze: $verify"
  [ -z "$verify" ] || fail "systemd-analyze: $verify"
else
  echo "systemd-analyze absent: checking the keys only"
  grep -qx '\[Service\]' "$UNIT" && grep -qx '\[Install\]' "$UNIT" || fail "unit sections"
  bad=$(grep -Ev '^(#|$|\[(Unit|Service|Install)\]$|[A-Za-z]+=)' "$UNIT") && fail "unit lines: $bad"
fi
unit_value() { sed -n "s/^$1=//p" "$UNIT" | tail -n1; }
[ "$(unit_value Restart)" = on-failure ] || fail "Restart=$(unit_value Restart)"
[ "$(unit_value User)" = "$PKG" ] || fail "User=$(unit_value User)"
[ "$(unit_value WorkingDirectory)" = "$WORKDIR" ] || fail "WorkingDirectory=$(unit_value WorkingDirectory)"
[ "$(unit_value EnvironmentFile)" = "-$ENVF" ] || fail "EnvironmentFile=$(unit_value EnvironmentFile)"
[ "$(unit_value ExecStart)" = "$BIN" ] || fail "ExecStart=$(unit_value ExecStart)"
grep -qx 'ReadWritePaths=.*'"$WORKDIR"'.*' "$UNIT" || fail "ReadWritePaths does not name $WORKDIR"

step "run as the unit does"
BROKER_PORT=$(free_port)
SERVER_PORT=$(free_port)
GATEWAY_PORT=$(free_port)  # nothing listens: the control channel keeps redialling
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stdout\n' \
  "$BROKER_PORT" >"$TMP/mosquitto.conf"
"$MOSQUITTO" -c "$TMP/mosquitto.conf" >"$TMP/mosquitto.log" 2>&1 &
BROKER_PID=$!
for _ in $(seq 50); do
  (exec 3<>"/dev/tcp/127.0.0.1/$BROKER_PORT") 2>/dev/null && break
  sleep 0.1
done

# What an operator writes: the settings go into the environment file, as systemd reads it.
cat >>"$ENVF" <<EOF
DRIVER_ID=package-test
DRIVER_NAME=package-test
SERVER_PORT=$SERVER_PORT
HOST=127.0.0.1
PORT=$GATEWAY_PORT
MQTT_HOST=127.0.0.1
MQTT_PORT=$BROKER_PORT
MQTT_PASSWORD=secret
EOF
vars=(PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin)
while IFS= read -r line; do
  case "$line" in '' | '#'*) continue ;; esac
  # systemd ignores names that are not shell names (DRIVER.ID): only the underscore forms work.
  [[ "$line" =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || fail "environment file line systemd ignores: $line"
  vars+=("$line")
done <"$ENVF"

# The unit's user, group, no new privileges, working directory and environment, nothing else.
setpriv --reuid="$PKG" --regid="$PKG" --init-groups --no-new-privs -- \
  env -i -C "$WORKDIR" "${vars[@]}" "$BIN" >"$TMP/driver.out" 2>"$TMP/driver.err" &
DRIVER_PID=$!

show_driver() { echo "driver stderr:"; cat "$TMP/driver.err"; echo "driver stdout:"; head -50 "$TMP/driver.out"; }
code=000
for _ in $(seq 100); do
  kill -0 "$DRIVER_PID" 2>/dev/null || { show_driver; fail "the driver exited at start"; }
  code=$(curl -s -o "$TMP/healthz" -w '%{http_code}' --max-time 2 "http://127.0.0.1:$SERVER_PORT/healthz")
  [ "$code" != 000 ] && break
  sleep 0.2
done
[ "$code" = 200 ] || { show_driver; fail "GET /healthz answered $code"; }
echo "GET /healthz: $code $(cat "$TMP/healthz")"
[ "$(ps -o uid= -p "$DRIVER_PID" | tr -d ' ')" = "$uid" ] || fail "the driver does not run as $PKG"
[ "$(readlink "/proc/$DRIVER_PID/cwd")" = "$WORKDIR" ] || fail "the driver does not run in $WORKDIR"
# The packaged configuration journals the pushes in the working directory, which only the
# service may enter.
[ "$(stat -c '%a %U %G' "$WORKDIR")" = "750 $PKG $PKG" ] ||
  fail "$WORKDIR: $(stat -c '%a %U %G' "$WORKDIR"), want 750 $PKG $PKG"
[ -f "$WORKDIR/journal.db" ] || { show_driver; fail "no push journal $WORKDIR/journal.db"; }
[ "$(stat -c '%U' "$WORKDIR/journal.db")" = "$PKG" ] || fail "the journal is not owned by $PKG"
grep -q '推送日志' "$TMP/driver.err" && { show_driver; fail "the journal reported a fault"; }

step "upgrade over the installed package"
# Reinstalling runs the upgrade path of the maintainer scripts (user and directory exist).
dpkg_locked -i "$DEB" >/dev/null || fail "dpkg -i over the installed package failed"
grep -q "^DRIVER_ID=package-test$" "$ENVF" || fail "the upgrade replaced the changed environment file"
[ "$(stat -c '%a %U %G' "$ENVF")" = "640 root $PKG" ] ||
  fail "environment file after the upgrade: $(stat -c '%a %U %G' "$ENVF")"
[ "$(id -u "$PKG")" = "$uid" ] || fail "the upgrade changed the user $PKG"

step "stop"
kill -TERM "$DRIVER_PID"
status=""
for _ in $(seq 300); do
  if ! kill -0 "$DRIVER_PID" 2>/dev/null; then
    wait "$DRIVER_PID"
    status=$?
    break
  fi
  sleep 0.1
done
[ -n "$status" ] || { show_driver; fail "the driver did not stop within 30 s of SIGTERM"; }
DRIVER_PID=""
[ "$status" -eq 0 ] || { show_driver; fail "the driver exited with status $status after SIGTERM"; }
stop_pid "$BROKER_PID"
BROKER_PID=""

step "dpkg --purge"
dpkg_locked --purge "$PKG" || fail "dpkg --purge failed"
rm -f "$MARKER"
dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -qv "not-installed" && fail "still installed"
for path in "$BIN" "$UNIT" "/etc/$PKG" "$WORKDIR" "/usr/share/$PKG"; do
  [ ! -e "$path" ] || fail "$path is left after the purge"
done
getent passwd "$PKG" >/dev/null && fail "user $PKG is left after the purge"
getent group "$PKG" >/dev/null && fail "group $PKG is left after the purge"
echo "PASS"
