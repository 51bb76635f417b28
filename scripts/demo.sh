#!/usr/bin/env bash
# The demonstration: mosquitto, the IoT-platform simulator, the alarm-platform simulator and the
# driver, all on 127.0.0.1, with what flows shown in the terminal until Ctrl-C.
#   [point]   a point message arriving on the broker (topic and payload)
#   [row]     a worksheet row received by the platform simulator
#   [driver]  the driver's own log lines
#   [zavo]    the alarm-platform simulator's pushes
# Ctrl-C stops the driver first (it cancels its registrations), then the rest.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build}
hosts=${DEMO_HOSTS:-20}
channels=${DEMO_CHANNELS:-8}
work=$(mktemp -d /tmp/zavo-demo.XXXXXX)
pids=()

name=demo
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

driver_pid=""
cleaned=""
cleanup() {
  trap - INT TERM EXIT
  [[ -z $cleaned ]] || return 0
  cleaned=1
  echo
  echo "demo: stopping"
  # the driver first: it cancels its registration at the alarm platform
  [[ -z $driver_pid ]] || stop_pid "$driver_pid" 100
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  wait 2>/dev/null || true
  rm -rf "$work"
  echo "demo: stopped"
}
trap 'cleanup; exit 130' INT TERM
trap cleanup EXIT

mqtt_port=$(free_port)
platform_port=$(free_port)
zavo_port=$(free_port)
push_port=$(free_port)

echo "demo: commissioning page at http://127.0.0.1:$push_port/zavo/ui/"

# --- the model document: $hosts assets, one per alarm host, with three tags per channel ---
# Two commissioning faults for the page to show: host-03's asset is named "Host-03" (so host-03 is
# no asset, and the asset names no host of the alarm platform), and host-02's "BJ" tag of chn-2 is
# typed "bj" (so alarms on that channel make no point).
write_model model-zavo "$push_port" "$zavo_port" 5 "$hosts" "$channels" alarms 1 |
  sed -e 's/"devname":"host-03"/"devname":"Host-03"/' \
    -e 's/"devname":"host-02"\([^}]*\)}/"devname":"host-02"\1},"tags":[{"id":"chn2_bj","name":"channel 2 alarm","chnName":"chn-2","tagType":"bj"}]/' \
    >"$work/model.json"

# --- mosquitto ---
start_mosquitto "$work" "$mqtt_port" stdout
pids+=($mosq_pid)
wait_port "$mqtt_port" 5

# --- the IoT-platform simulator (control channel, configuration, worksheets, core service) ---
"$build/tools/platform-sim" --port "$platform_port" --config "$work/model.json" --auto-start \
  > >(sed -u -n 's/^row /[row] /p') 2>"$work/platform-sim.err" &
pids+=($!)
wait_port "$platform_port" 10

# --- the alarm-platform simulator ---
"$build/tools/zavo-sim" --port "$zavo_port" --hosts "$hosts" --channels "$channels" \
  --alarm-rate 3 --heartbeat-rate 1 > >(sed -u 's/^/[zavo] /') 2>&1 &
pids+=($!)
wait_port "$zavo_port" 10

# --- points on the broker ---
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'data/#' -v > >(sed -u 's/^/[point] /') &
pids+=($!)

# --- the driver, in a working directory of its own ---
write_driver_dir "$work/driver" demo "$platform_port" "$mqtt_port" "$push_port"
(cd "$work/driver" && exec "$build/driver-zavo-alarm") > >(sed -u 's/^/[driver] /') 2>&1 &
driver_pid=$!

echo "demo: broker 127.0.0.1:$mqtt_port, platform simulator 127.0.0.1:$platform_port," \
  "alarm-platform simulator 127.0.0.1:$zavo_port"
echo "demo: API viewer at http://127.0.0.1:$push_port/zavo/swagger/index.html"
echo "demo: commissioning page at http://127.0.0.1:$push_port/zavo/ui/ (host-03 misnamed, host-02 chn-2 without a \"BJ\" tag)"
echo "demo: Ctrl-C stops everything"
status=0
wait "$driver_pid" || status=$?
driver_pid=""
echo "demo: the driver ended with status $status"
