#!/usr/bin/env bash
# The soak run (make soak): the ASan build of the driver for SOAK_MINUTES (default 10) against
# mosquitto, the IoT-platform simulator (configuration, a reload every minute) and the
# alarm-platform simulator serving SOAK_HOSTS x SOAK_CHANNELS channels (default 125 x 8 = 1,000),
# polled every second, with alarm, status and heartbeat pushes at the simulator's rates.
#
# Every SOAK_SAMPLE seconds (default 10) it samples the driver's resident memory (VmRSS) and its
# open descriptors (/proc/PID/fd). The figures printed at the end:
#   - mean RSS and descriptors of the first minute, of the first minute after the warm-up
#     (SOAK_WARMUP seconds, default 120) and of the last minute;
#   - memory verdict: the last minute's mean RSS within SOAK_RSS_TOLERANCE percent (default 10)
#     of the first minute after the warm-up;
#   - descriptor verdict: the last minute's mean count at most SOAK_FD_SLACK (default 10) above
#     the first minute after the warm-up (connections in flight come and go);
#   - LeakSanitizer verdict: after SIGTERM the driver runs LeakSanitizer's check before it exits
#     and ends with status 23 on a leak; any leak report fails the run.
# The load actually carried: pushes sent by the simulator, requests it answered, points that
# reached the broker, reloads answered.
#
# SOAK_JOURNAL=1 runs the journal variant: the driver records every push in an SQLite journal
# (journal.path in its working directory, bounds SOAK_JOURNAL_MAX_PUSHES, default 1000, and
# SOAK_JOURNAL_MAX_BYTES, default 1 MiB), and each sample also reads the records it holds and
# their bytes (sqlite3) and the size of the database files. A fourth verdict: every sample within
# both bounds.
# Exit status 0 only when every verdict holds.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${SOAK_BUILD:-$root/build-asan}
minutes=${SOAK_MINUTES:-10}
hosts=${SOAK_HOSTS:-125}
channels=${SOAK_CHANNELS:-8}
interval=${SOAK_INTERVAL:-1}
alarm_rate=${SOAK_ALARM_RATE:-20}
status_rate=${SOAK_STATUS_RATE:-5}
heartbeat_rate=${SOAK_HEARTBEAT_RATE:-5}
sample=${SOAK_SAMPLE:-10}
warmup=${SOAK_WARMUP:-120}
rss_tolerance=${SOAK_RSS_TOLERANCE:-10}
fd_slack=${SOAK_FD_SLACK:-10}
journal=${SOAK_JOURNAL:-}
journal_max_pushes=${SOAK_JOURNAL_MAX_PUSHES:-1000}
journal_max_bytes=${SOAK_JOURNAL_MAX_BYTES:-1048576}
work=$(mktemp -d /tmp/zavo-soak.XXXXXX)
pids=()

name=soak
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"

for bin in driver-zavo-alarm tools/zavo-sim tools/platform-sim; do
  [[ -x $build/$bin ]] || { echo "soak: $build/$bin is missing (make soak builds it)" >&2; exit 2; }
done
if ((minutes * 60 < warmup + 120)); then
  echo "soak: SOAK_MINUTES=$minutes leaves no minute after a warm-up of $warmup s" >&2
  exit 2
fi

driver_pid=""
cleaned=""
cleanup() {
  trap - INT TERM EXIT
  [[ -z $cleaned ]] || return 0
  cleaned=1
  [[ -z $driver_pid ]] || stop_pid "$driver_pid" 600
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  wait 2>/dev/null || true
  if [[ -n ${SOAK_KEEP:-} ]]; then echo "soak: files kept in $work"; else rm -rf "$work"; fi
}
trap 'cleanup; exit 130' INT TERM
trap cleanup EXIT

mqtt_port=$(free_port)
platform_port=$(free_port)
zavo_port=$(free_port)
push_port=$(free_port)

# --- the model: one asset per alarm host, three tags per channel, polled every $interval s ---
# (every tenth asset keeps a worksheet of its alarms)
write_model model-soak "$push_port" "$zavo_port" "$interval" "$hosts" "$channels" "" 10 \
  >"$work/model.json"

start_mosquitto "$work" "$mqtt_port" none
pids+=($mosq_pid)
wait_port "$mqtt_port" 5

"$build/tools/platform-sim" --port "$platform_port" --config "$work/model.json" --auto-start \
  >"$work/platform-sim.log" 2>&1 &
pids+=($!)
wait_port "$platform_port" 20

# its per-request lines would fill the disk: only its counters (/sim/stats) are kept
"$build/tools/zavo-sim" --port "$zavo_port" --hosts "$hosts" --channels "$channels" \
  --alarm-rate "$alarm_rate" --status-rate "$status_rate" --heartbeat-rate "$heartbeat_rate" \
  --seed 1 >/dev/null 2>"$work/zavo-sim.err" &
pids+=($!)
wait_port "$zavo_port" 20

mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'data/#' -F '%t' >"$work/points.txt" 2>/dev/null &
pids+=($!)

write_driver_dir "$work/driver" soak "$platform_port" "$mqtt_port" "$push_port"
journal_db="$work/driver/journal.db"
if [[ -n $journal ]]; then
  command -v sqlite3 >/dev/null || { echo "soak: the journal variant needs sqlite3" >&2; exit 2; }
  cat >>"$work/driver/etc/config.yaml" <<CONF
journal:
  path: $journal_db
  maxPushes: $journal_max_pushes
  maxBytes: $journal_max_bytes
CONF
fi
# A small quarantine: ASan's default (256 MB) would show as growth while it fills.
export ASAN_OPTIONS=${ASAN_OPTIONS:-quarantine_size_mb=16:detect_leaks=1}
(cd "$work/driver" && exec nice "$build/driver-zavo-alarm") >"$work/driver.log" 2>&1 &
driver_pid=$!

echo "soak: $minutes min, $hosts x $channels channels polled every $interval s," \
  "pushes per second: $alarm_rate alarm, $status_rate status, $heartbeat_rate heartbeat"
echo "soak: driver PID $driver_pid, files in $work"
[[ -z $journal ]] || echo "soak: journal $journal_db, bounds $journal_max_pushes pushes, $journal_max_bytes bytes"

start=$(date +%s)
end=$((start + minutes * 60))
next_reload=$((start + 60))
reloads=0
: >"$work/samples.txt"
: >"$work/journal.txt"
while (($(date +%s) < end)); do
  kill -0 "$driver_pid" 2>/dev/null || { echo "soak: the driver ended early" >&2; break; }
  now=$(date +%s)
  rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$driver_pid/status" 2>/dev/null || echo 0)
  fds=$(find "/proc/$driver_pid/fd" -mindepth 1 -maxdepth 1 2>/dev/null | wc -l)
  echo "$((now - start)) $rss $fds" >>"$work/samples.txt"
  if [[ -n $journal ]]; then
    # records, their bytes, and the files (database, WAL) in bytes
    # (nothing yet while the driver makes the database: zeros)
    jrow=$(sqlite3 -readonly "$journal_db" \
      "SELECT count(*), coalesce(sum(length(CAST(body AS BLOB))), 0) FROM pushes" 2>/dev/null |
      tr '|' ' ') || true
    read -r jn jb <<<"${jrow:-0 0}"
    jf=$(du -cb "$journal_db" "$journal_db-wal" 2>/dev/null | tail -n1 | cut -f1) || true
    echo "$((now - start)) ${jn:-0} ${jb:-0} ${jf:-0}" >>"$work/journal.txt"
    printf 'soak: %4d s  RSS %7d kB  fds %4d  journal %d pushes, %d bytes, files %d bytes\n' \
      "$((now - start))" "$rss" "$fds" "${jn:-0}" "${jb:-0}" "${jf:-0}"
  else
    printf 'soak: %4d s  RSS %7d kB  fds %4d\n' "$((now - start))" "$rss" "$fds"
  fi
  if ((now >= next_reload)); then
    curl -sf -m 10 -X POST "http://127.0.0.1:$platform_port/sim/send?action=reload&requestId=soak-reload-$reloads" \
      >/dev/null && reloads=$((reloads + 1)) || echo "soak: reload request failed" >&2
    next_reload=$((next_reload + 60))
  fi
  sleep "$sample"
done
elapsed=$(($(date +%s) - start))

stats=$(curl -sf -m 10 "http://127.0.0.1:$zavo_port/sim/stats" || echo '{}')
replies=$(curl -sf -m 10 "http://127.0.0.1:$platform_port/sim/replies" || echo '[]')
answered=$(jq '[.[] | select(.json.requestId? // "" | startswith("soak-reload-")) | select(.json.data.code == 200)] | length' <<<"$replies" 2>/dev/null || echo 0)

# --- the end: SIGTERM, LeakSanitizer's check, the exit status ---
leak_verdict=ok
status=0
if kill -0 "$driver_pid" 2>/dev/null; then
  kill -TERM "$driver_pid"
  for ((i = 0; i < 1200; i++)); do kill -0 "$driver_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$driver_pid" 2>/dev/null; then
    echo "soak: the driver did not end within 120 s of SIGTERM" >&2
    kill -KILL "$driver_pid" 2>/dev/null || true
  fi
  wait "$driver_pid" || status=$?
else
  wait "$driver_pid" || status=$?
fi
driver_pid=""
if grep -q 'ERROR: LeakSanitizer' "$work/driver.log"; then leak_verdict="LEAK"; fi
if grep -qE 'ERROR: AddressSanitizer|runtime error:' "$work/driver.log"; then leak_verdict="SANITIZER REPORT"; fi
((status == 0)) || leak_verdict="$leak_verdict (exit status $status)"
[[ $leak_verdict == ok ]] || sed -n '/==ERROR: /,$p' "$work/driver.log" | head -60 >&2

points=$(wc -l <"$work/points.txt")

# --- figures ---
window() {  # from, to (seconds since start): mean RSS (kB) and mean fds of the samples in it
  awk -v a="$1" -v b="$2" '$1 >= a && $1 < b { r += $2; f += $3; n++ }
    END { if (n) printf "%d %.1f %d\n", r / n, f / n, n; else print "0 0 0" }' "$work/samples.txt"
}
read -r first_rss first_fd first_n < <(window 0 60)
read -r ref_rss ref_fd ref_n < <(window "$warmup" $((warmup + 60)))
read -r last_rss last_fd last_n < <(window $((elapsed - 60)) $((elapsed + 1)))

echo
echo "soak: ran $elapsed s; zavo-sim counters: $stats"
echo "soak: points on the broker: $points; reloads answered with success: $answered of $reloads"
printf 'soak: %-28s RSS %8d kB  fds %6.1f  (%d samples)\n' \
  "first minute" "$first_rss" "$first_fd" "$first_n" \
  "first minute after warm-up" "$ref_rss" "$ref_fd" "$ref_n" \
  "last minute" "$last_rss" "$last_fd" "$last_n"

verdict=0
if ((ref_n == 0 || last_n == 0)); then
  mem_verdict="no samples"
  verdict=1
else
  growth=$(awk -v a="$ref_rss" -v b="$last_rss" 'BEGIN { printf "%.1f", (b - a) * 100 / a }')
  if awk -v g="$growth" -v t="$rss_tolerance" 'BEGIN { exit !(g <= t) }'; then
    mem_verdict="flat ($growth % against a tolerance of $rss_tolerance %)"
  else
    mem_verdict="GROWING ($growth % against a tolerance of $rss_tolerance %)"
    verdict=1
  fi
fi
if awk -v a="$ref_fd" -v b="$last_fd" -v s="$fd_slack" 'BEGIN { exit !(b <= a + s) }'; then
  fd_verdict="not growing ($ref_fd -> $last_fd, slack $fd_slack)"
else
  fd_verdict="GROWING ($ref_fd -> $last_fd, slack $fd_slack)"
  verdict=1
fi
[[ $leak_verdict == ok ]] || verdict=1
if [[ -n $journal ]]; then
  read -r most_n most_b most_f < <(awk '$2 > n { n = $2 } $3 > b { b = $3 } $4 > f { f = $4 }
    END { printf "%d %d %d\n", n, b, f }' "$work/journal.txt")
  if ((most_n <= journal_max_pushes && most_b <= journal_max_bytes)); then
    journal_verdict="within bounds (at most $most_n pushes, $most_b bytes; files at most $most_f bytes)"
  else
    journal_verdict="OVER BOUNDS (at most $most_n pushes, $most_b bytes)"
    verdict=1
  fi
  grep -q '推送日志写入失败\|推送日志无法打开' "$work/driver.log" &&
    { journal_verdict="$journal_verdict; FAULT: $(grep -m1 '推送日志' "$work/driver.log")"; verdict=1; }
fi
((points > 0)) || { echo "soak: no point reached the broker" >&2; verdict=1; }
((answered == reloads)) || { echo "soak: not every reload was answered with success" >&2; verdict=1; }

echo "soak: memory: $mem_verdict"
echo "soak: descriptors: $fd_verdict"
echo "soak: LeakSanitizer at exit: $leak_verdict"
[[ -z $journal ]] || echo "soak: journal: $journal_verdict"
if ((verdict == 0)); then echo "soak: PASS"; else echo "soak: FAIL"; fi
exit "$verdict"
