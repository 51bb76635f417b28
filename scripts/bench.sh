#!/usr/bin/env bash
# The benchmarks of the release build in build-bench/:
#   1. the hot functions (Google Benchmark, build-bench/zavo_bench);
#   1b. the MQTT clients side by side (build-bench/mqtt_client_bench): QoS 1 publishes pipelined
#      to a mosquitto of its own on a free loopback port, with the Paho C asynchronous client and
#      with the transport (libmosquitto on an io_context): messages/s, CPU µs per message, ratio;
#   2. a load run of the driver binary on 127.0.0.1, started the way scripts/demo.sh starts it
#      (mosquitto, the IoT-platform simulator, the alarm-platform simulator, the driver in a
#      working directory of its own), with a model of BENCH_HOSTS assets (default 1000) and one
#      MQTT subscriber noting the arrival time of every point. wrk posts alarm pushes
#      (bench/load/alarms.lua) at the push endpoint; a paced probe (bench/load/probe.lua) measures
#      push-to-arrival latency at about 1,000 alarms/s.
# Reference figures from the same run: nginx answering every POST with the driver's acknowledgement
# ({"code":0,"desc":"success"} and a line feed; the limit of the HTTP path on this machine) and
# mosquitto's QoS 1 ingest (the driver's QoS) from one pipelining publisher, arriving at the same
# kind of subscriber (the limit of the broker path). Every figure is printed with its ratio to its
# reference and the target next to it. Every process this script starts is stopped by its PID on exit.
#
# Knobs: BENCH_DURATION (seconds per wrk scenario, default 10), BENCH_HOSTS (default 1000),
# BENCH_REF_MESSAGES (messages of the broker reference, default 150000), BENCH_SKIP_MICRO=1,
# BENCH_SKIP_CLIENTS=1 (no MQTT client comparison), BENCH_QUICK=1 (one scenario, CPU and context
# switches by thread, no report; BENCH_QUICK_ALARMS alarms per push, default 10, at 64 connections),
# BENCH_MQTT_MESSAGES (messages of each MQTT client run, default 200000), BENCH_LOOP_THREADS (the
# driver's loop.threads; default: the driver's own), BENCH_PERF=1 (perf record of the driver during the scenario
# of 10 alarms per push and 64 connections; the profile is left in the kept working directory;
# BENCH_PERF_ARGS replaces perf's sampling options; BENCH_PERF=strace counts the driver's system
# calls instead).
#
# 3. The push journal's cost: after the memory-only scenarios the driver is started again with
#    journal.path set (an SQLite database in its working directory, WAL, synced at every commit),
#    and the 10-alarms-per-push scenario at 64 connections and the paced probe run again. The
#    report prints points/s and push-to-arrival with and without the journal, and their ratios
#    (target: at least 0.9 of the memory-only figures).
#
# 4. The age check (BENCH_AGE_MINUTES, default 10; 0 skips it): the memory-only driver, which has
#    carried the scenarios above, carries the 10-alarms-per-push load at 64 connections one minute
#    after another; each minute's CPU per alarm is printed, and the last minute's must be within
#    10 % of the first's (a service that runs for months must not slow down with age).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$root/build-bench}
duration=${BENCH_DURATION:-10}
hosts=${BENCH_HOSTS:-1000}
refMessages=${BENCH_REF_MESSAGES:-150000}
load=$root/bench/load

for tool in wrk curl python3 mosquitto_sub /usr/sbin/mosquitto /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (make deps)" >&2; exit 1; }
done
for bin in "$build/driver-zavo-alarm" "$build/tools/platform-sim" "$build/tools/zavo-sim" \
  "$build/mqtt_client_bench"; do
  [[ -x $bin ]] || { echo "bench: $bin is missing (cmake --build --preset bench)" >&2; exit 1; }
done

# ---------------------------------------------------------------------------------------------
# 1. Hot functions
# ---------------------------------------------------------------------------------------------
if [[ ${BENCH_SKIP_MICRO:-0} != 1 ]]; then
  echo "== hot functions (Google Benchmark) =="
  "$build/zavo_bench"
  echo
fi

# ---------------------------------------------------------------------------------------------
# 2. Load run
# ---------------------------------------------------------------------------------------------
work=$(mktemp -d /tmp/zavo-bench.XXXXXX)
pids=()
driver_pid=""

name=bench
# shellcheck source=scripts/lib.sh
source "$root/scripts/lib.sh"
cleanup() {
  trap - INT TERM EXIT
  [[ -n $driver_pid ]] && stop_pid "$driver_pid"
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop_pid "${pids[i]}"; done
  wait 2>/dev/null || true
  if [[ ${BENCH_KEEP:-0} == 1 ]]; then echo "bench: files kept in $work"; else rm -rf "$work"; fi
}
trap cleanup INT TERM EXIT

lines() { wc -l <"$1" | tr -d ' '; }
# Waits until file $1 has not grown for 1.5 s (at most $2 s): the driver's queued pushes drain.
wait_quiet() {
  local n prev=-1 still=0 i
  for ((i = 0; i < $2 * 2; i++)); do
    n=$(lines "$1")
    if [[ $n == "$prev" ]]; then
      ((++still >= 3)) && return 0
    else
      still=0
    fi
    prev=$n
    sleep 0.5
  done
}
now_us() { date +%s%6N; }
# CPU time of a process (user + system) in clock ticks; pct(ticks, microseconds) in % of one core.
hz=$(getconf CLK_TCK)
cpu() { awk '{ print $14 + $15 }' "/proc/$1/stat" 2>/dev/null || echo 0; }
cpu_pct() { awk -v t="$1" -v us="$2" -v hz="$hz" 'BEGIN {
  if (us > 0) printf "%.0f", 100 * (t / hz) / (us / 1e6); else print "-" }'; }
vm() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }  # pid, VmRSS|VmHWM (kB)
# CPU ticks of every thread of a process, one "name ticks" line per thread (threads of one name
# summed): the name is the thread's comm, between the parentheses of its stat line.
thread_cpu() {
  local d f
  for d in /proc/"$1"/task/*; do
    f=$d/stat
    awk -v sw="$(awk '/ctxt_switches/ { n += $2 } END { print n + 0 }' "$d/status" 2>/dev/null)" \
      '{ line = $0; name = substr(line, index(line, "(") + 1);
         name = substr(name, 1, index(name, ")") - 1); gsub(/ /, "_", name);
         rest = substr(line, index(line, ")") + 2); split(rest, v, " ");
         print name, v[12] + v[13], sw }' "$f" 2>/dev/null
  done | awk '{ t[$1] += $2; s[$1] += $3 } END { for (n in t) print n, t[n], s[n] }' | sort
}
# µs of CPU per alarm: ticks, alarms
per_alarm() { awk -v t="$1" -v n="$2" -v hz="$hz" 'BEGIN {
  if (n > 0) printf "%.1f", (t / hz) * 1e6 / n; else print "-" }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }'; }
# "met" or "MISSED" for: value op limit (op: ge or lt)
verdict() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    ok = (op == "ge") ? (v >= l) : (v < l); print ok ? "met" : "MISSED" }'
}

# wrk's output: requests/s, requests, p50 and p99 (ms), errors (socket errors + non-2xx).
wrk_field() {  # file, field
  awk -v f="$2" '
    function ms(s) {
      if (s ~ /us$/) return substr(s, 1, length(s) - 2) / 1000
      if (s ~ /ms$/) return substr(s, 1, length(s) - 2) + 0
      if (s ~ /s$/) return substr(s, 1, length(s) - 1) * 1000
      return s + 0
    }
    /^Requests\/sec:/ { rps = $2 }
    / requests in / { n = $1 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Socket errors:/ { gsub(/,/, ""); err += $4 + $6 + $8 + $10 }
    /Non-2xx or 3xx responses:/ { err += $NF }
    END {
      if (f == "rps") printf "%.0f", rps
      else if (f == "n") print n + 0
      else if (f == "p50") printf "%.2f", p50
      else if (f == "p99") printf "%.2f", p99
      else if (f == "err") print err + 0
    }' "$1"
}

mqtt_port=$(free_port)
platform_port=$(free_port)
zavo_port=$(free_port)
push_port=$(free_port)
nginx_port=$(free_port)

echo "== load run: $hosts assets, ${duration} s per scenario, everything on 127.0.0.1 =="
echo "   (logs in $work while it runs; BENCH_KEEP=1 keeps them)"

# --- the model: one asset per alarm host, three tags on channel chn-1, no worksheet ---
# Interval 3600 s: no polling run falls inside the measurement.
{
  printf '[{"id":"model-bench","device":{"driver":"zavo","settings":{"iotHost":"127.0.0.1","iotPort":%d,"zavoHost":"127.0.0.1","zavoPort":%d,"interval":3600},"tags":[' \
    "$push_port" "$zavo_port"
  printf '{"id":"chn1_bj","name":"alarm","chnName":"chn-1","tagType":"BJ"},'
  printf '{"id":"chn1_zx","name":"online","chnName":"chn-1","tagType":"ZX"},'
  printf '{"id":"chn1_bf","name":"armed","chnName":"chn-1","tagType":"BF"}'
  printf ']},"devices":['
  sep=""
  for ((h = 1; h <= hosts; h++)); do
    printf '%s{"id":"node-%04d","uid":"asset%04d","device":{"settings":{"devname":"host-%02d"}}}' \
      "$sep" "$h" "$h" "$h"
    sep=","
  done
  printf ']}]\n'
} >"$work/model.json"

# --- mosquitto ---
start_mosquitto "$work" "$mqtt_port" none
pids+=($mosq_pid)
wait_port "$mqtt_port" 5

# --- the MQTT clients side by side on this broker (also printed in the report) ---
if [[ ${BENCH_SKIP_CLIENTS:-0} != 1 ]]; then
  echo "== MQTT clients =="
  "$build/mqtt_client_bench" 127.0.0.1 "$mqtt_port" "${BENCH_MQTT_MESSAGES:-200000}" 1000 \
    | tee "$work/mqtt-clients.txt"
  echo
fi

# --- reference: mosquitto's QoS 1 ingest from one publisher, pipelined ---
# One subscriber notes arrival times; one publisher (bench/load/mqtt_flood.py, plain MQTT on a
# socket, so no client library paces it) sends the messages. The payload has the size of a point
# message of this model.
refPayload='{"uid":"asset0001","modelId":"model-bench","nodeId":"node-0001","fields":{"chn1_bj":1},"time":1781582400000}'
awk -v n="$refMessages" -v p="$refPayload" 'BEGIN { for (i = 0; i < n; i++) print p }' \
  >"$work/ref-messages.txt"
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'ref/#' -q 0 -F '%U' >"$work/ref-arrivals.txt" &
refSub=$!
pids+=($refSub)
sleep 0.5
refStart=$(now_us)
refCpu0=$(cpu "$mosq_pid")
timeout 120 python3 "$load/mqtt_flood.py" 127.0.0.1 "$mqtt_port" ref/points 1 \
  <"$work/ref-messages.txt" >/dev/null
refEnd=$(now_us)
wait_quiet "$work/ref-arrivals.txt" 30
refLast=$(tail -n 1 "$work/ref-arrivals.txt" | awk '{ split($1, t, "."); print t[1] substr(t[2] "000000", 1, 6) }')
# The broker path's own drain: the last arrival after the publisher had every acknowledgement.
refBacklog=$(awk -v a="$refEnd" -v b="$refLast" 'BEGIN { d = (b - a) / 1000; printf "%.0f", (d > 0 ? d : 0) }')
refCpu=$(cpu_pct $(($(cpu "$mosq_pid") - refCpu0)) $((refLast - refStart)))
stop_pid "$refSub"
refGot=$(lines "$work/ref-arrivals.txt")
refRate=$(awk 'NR == 1 { first = $1 } { last = $1 } END {
  if (last > first) printf "%.0f", (NR - 1) / (last - first); else print 0 }' \
  "$work/ref-arrivals.txt")
rm -f "$work/ref-messages.txt" "$work/ref-arrivals.txt"

# --- reference: nginx answering every POST with the driver's acknowledgement ---
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "application/json; charset=UTF-8";
      return 200 '{"code":0,"desc":"success"}\n';
    }
  }
}
CONF
/usr/sbin/nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" >"$work/nginx/logs/stdout.log" 2>&1 &
nginx_pid=$!
pids+=($nginx_pid)
wait_port "$nginx_port" 5

declare -A nginxRps nginxUs
for conns in 16 64; do
  n0=$(cpu "$nginx_pid")
  ZAVO_ALARMS=10 ZAVO_HOSTS=$hosts wrk -t2 -c"$conns" -d"${duration}s" --latency \
    -s "$load/alarms.lua" "http://127.0.0.1:$nginx_port/zavo/alarm" >"$work/wrk-nginx-$conns.txt"
  nginxRps[$conns]=$(wrk_field "$work/wrk-nginx-$conns.txt" rps)
  # nginx's CPU per request (µs): the reference of the driver's HTTP path
  nginxUs[$conns]=$(per_alarm $(($(cpu "$nginx_pid") - n0)) "$(wrk_field "$work/wrk-nginx-$conns.txt" n)")
done
stop_pid "$nginx_pid"

# --- the IoT-platform simulator and the alarm-platform simulator (no pushes of its own) ---
"$build/tools/platform-sim" --port "$platform_port" --config "$work/model.json" --auto-start \
  >"$work/platform-sim.log" 2>&1 &
platform_pid=$!
pids+=($platform_pid)
wait_port "$platform_port" 10
"$build/tools/zavo-sim" --port "$zavo_port" --hosts "$hosts" --channels 1 \
  --alarm-rate 0 --heartbeat-rate 0 --status-rate 0 >"$work/zavo-sim.log" 2>&1 &
pids+=($!)
wait_port "$zavo_port" 10

# --- the one subscriber: arrival time and payload of every point ---
# Appending (O_APPEND): the age check empties the file between its minutes.
: >"$work/points.txt"
mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t 'data/#' -q 0 -F '%U %p' >>"$work/points.txt" &
sub_pid=$!
pids+=($sub_pid)

# --- the driver, in a working directory of its own; its log lines go to a file ---
# start_driver DIR LOG [BINARY]: starts the driver (this build's, or BINARY) in DIR and waits until
# it is ready: a push for the first asset comes out as a point (the start sequence has run).
start_driver() {
  : >"$2"  # appended to, so that the age check can empty it as a log rotation would
  (cd "$1" && if [[ -n ${BENCH_LOOP_THREADS:-} ]]; then export LOOP_THREADS=$BENCH_LOOP_THREADS; fi &&
    exec "${3:-$build/driver-zavo-alarm}") >>"$2" 2>&1 &
  driver_pid=$!
  wait_port "$push_port" 20
  local i before
  before=$(lines "$work/points.txt")
  for ((i = 0; i < 300; i++)); do
    curl -s -o /dev/null -m 2 -H 'Content-Type: application/json' \
      -d '{"alarms":[{"devname":"host-01","chnname":"chn-1","alarmstate":1}]}' \
      "http://127.0.0.1:$push_port/zavo/alarm" || true
    sleep 0.1
    (($(lines "$work/points.txt") > before)) && return 0
  done
  echo "bench: the driver published no point within 30 s; its log:" >&2
  tail -20 "$2" >&2
  exit 1
}
write_driver_dir "$work/driver" bench "$platform_port" "$mqtt_port" "$push_port"
start_driver "$work/driver" "$work/driver.log"
# Idle: the start-up is over, also the configuration poll's thread, which checks for the control
# connection every 10 s and ends once the platform's own "start" has superseded it.
sleep 12
idleRss=$(vm "$driver_pid" VmRSS)
idleAnon=$(vm "$driver_pid" RssAnon)
idleFile=$(vm "$driver_pid" RssFile)
idleThreads=$(vm "$driver_pid" Threads)
# Resident pages of each file the driver maps (its libraries), largest first.
idleFiles=$(awk '/^[0-9a-f]+-[0-9a-f]+ / { file = (NF >= 6) ? $6 : "" }
  /^Rss:/ && file ~ /^\// { rss[file] += $2 }
  END { for (f in rss) print rss[f], f }' "/proc/$driver_pid/smaps" | sort -rn | head -12 |
  awk '{ n = split($2, p, "/"); printf "%s%s %.1f", sep, p[n], $1 / 1024; sep = ", " }')
idleNames=$(for f in /proc/"$driver_pid"/task/*/comm; do cat "$f"; done 2>/dev/null | sort | uniq -c |
  awk '{ printf "%s%s%s", sep, $2, ($1 > 1 ? " x" $1 : ""); sep = ", " }')

# --- the scenarios ---
# scenario ALARMS_PER_PUSH CONNECTIONS [TAG]: one wrk run; prints its result line. TAG keeps the
# files of another run apart.
scenario() {
  local perPush=$1 conns=$2 tag=${3:-} before start c0 out loadEnd loadRss after got last pps span backlog
  local driverTicks cpus
  wait_quiet "$work/points.txt" 30
  before=$(lines "$work/points.txt")
  start=$(now_us)
  c0=("$(cpu "$driver_pid")" "$(cpu "$mosq_pid")" "$(cpu "$sub_pid")")
  thread_cpu "$driver_pid" >"$work/threads-$perPush-$conns$tag.before"
  out="$work/wrk-driver-$perPush-$conns$tag.txt"
  local perf_pid=""
  if [[ -n ${BENCH_PERF:-} && $perPush == ${BENCH_QUICK_ALARMS:-10} && $conns == 64 && -z $tag ]]; then
    if [[ $BENCH_PERF == strace ]]; then
      timeout -s INT "$duration" strace -c -f -p "$driver_pid" -o "$work/strace.txt" \
        >/dev/null 2>&1 &
    else
      # shellcheck disable=SC2086
      perf record -q ${BENCH_PERF_ARGS:--F 1999 -g} -p "$driver_pid" -o "$work/perf.data" \
        -- sleep "$duration" >/dev/null 2>&1 &
    fi
    perf_pid=$!
  fi
  ZAVO_ALARMS=$perPush ZAVO_HOSTS=$hosts wrk -t2 -c"$conns" -d"${duration}s" --latency \
    -s "$load/alarms.lua" "http://127.0.0.1:$push_port/zavo/alarm" >"$out"
  if [[ -n $perf_pid ]]; then wait "$perf_pid" || true; fi
  loadEnd=$(now_us)
  loadRss=$(vm "$driver_pid" VmRSS)
  # What the driver itself still held when the load stopped (the rest of a backlog is the broker's).
  curl -s -m 2 "http://127.0.0.1:$push_port/metrics" |
    awk '/^zavo_transport_messages_(buffered|in_flight)/ { held += $NF } END { print held + 0 }' \
      >"$work/held-$perPush-$conns$tag.txt" || true
  wait_quiet "$work/points.txt" 30
  thread_cpu "$driver_pid" >"$work/threads-$perPush-$conns$tag.after"
  after=$(lines "$work/points.txt")
  got=$((after - before))
  # Points per second from the start of the scenario to the arrival of its last point.
  last=$(tail -n 1 "$work/points.txt" | awk '{ split($1, t, "."); print t[1] substr(t[2] "000000", 1, 6) }')
  pps=$(awk -v n="$got" -v a="$start" -v b="$last" 'BEGIN {
    if (b > a) printf "%.0f", n / ((b - a) / 1e6); else print 0 }')
  span=$((last - start))
  # Points still arriving after the load stopped: the driver's backlog (ms).
  backlog=$(awk -v a="$loadEnd" -v b="$last" 'BEGIN { d = (b - a) / 1000; printf "%.0f", (d > 0 ? d : 0) }')
  driverTicks=$(($(cpu "$driver_pid") - c0[0]))
  cpus="$(cpu_pct "$driverTicks" "$span")"
  cpus+=" $(cpu_pct $(($(cpu "$mosq_pid") - c0[1])) "$span")"
  cpus+=" $(cpu_pct $(($(cpu "$sub_pid") - c0[2])) "$span")"
  echo "$perPush $conns $(wrk_field "$out" rps) $(wrk_field "$out" n) $(wrk_field "$out" p50) $(wrk_field "$out" p99) $(wrk_field "$out" err) $got $pps $loadRss $(per_alarm "$driverTicks" "$got") $backlog $cpus"
}

# BENCH_QUICK=1: the 10-alarm scenario at 64 connections alone, its CPU and context switches by
# thread, then the end (for trying a change; not a report).
if [[ ${BENCH_QUICK:-0} == 1 ]]; then
  qAlarms=${BENCH_QUICK_ALARMS:-10}
  read -r _ _ qRps _ _ _ _ qGot qPps _ qCpu qBacklog qCd qCm qCs <<<"$(scenario "$qAlarms" 64)"
  printf "== quick: $qAlarms alarms/push, 64 connections: %s req/s, %s points at %s/s, %s us CPU per alarm, backlog %s ms (%s points held by the driver at the end of the load); CPU %%: driver %s, broker %s, subscriber %s\n" \
    "$qRps" "$qGot" "$qPps" "$qCpu" "$qBacklog" "$(cat "$work/held-$qAlarms-64.txt")" "$qCd" "$qCm" "$qCs"
  printf '   idle before the load: %s threads, RSS %s MB (anonymous %s, files %s)\n' "$idleThreads" \
    "$(mb "$idleRss")" "$(mb "$idleAnon")" "$(mb "$idleFile")"
  printf '   resident MB by file: %s\n' "$idleFiles"
  join -a 1 -e 0 -o 0,1.2,2.2,1.3,2.3 "$work/threads-$qAlarms-64.after" "$work/threads-$qAlarms-64.before" |
    awk -v n="$qGot" '$2 > $3 { printf "  %-16s %6.1f us CPU  %5.2f context switches per alarm\n", $1,
      ($2 - $3) / '"$hz"' * 1e6 / n, ($4 - $5) / n }'
  exit 0
fi

results=()
for perPush in 1 10; do
  for conns in 16 64; do
    results+=("$(scenario "$perPush" "$conns")")
  done
done

# --- push-to-arrival latency at about 1,000 alarms/s: 10 paced connections, 10 ms pause ---
pct() { awk -v q="$2" '{ v[NR] = $1 } END {
  if (NR == 0) { print "-"; exit } i = int(q * NR + 0.999999); if (i < 1) i = 1; printf "%.2f", v[i] }' "$1"; }
# probe NAME: prints "alarms/s measured p50 p99 ack-p50 ack-p99" (ms).
probe() {
  local before lat="$work/probe-latency-$1.txt" wrkOut="$work/wrk-probe-$1.txt" n
  wait_quiet "$work/points.txt" 30
  before=$(lines "$work/points.txt")
  ZAVO_HOSTS=$hosts ZAVO_PAUSE_MS=10 wrk -t1 -c10 -d"${duration}s" --latency \
    -s "$load/probe.lua" "http://127.0.0.1:$push_port/zavo/alarm" >"$wrkOut"
  wait_quiet "$work/points.txt" 30
  # The probe's points carry the send time (microseconds) as the value of chn1_bj.
  tail -n +"$((before + 1))" "$work/points.txt" | awk '
    match($0, /"chn1_bj":[0-9]+/) {
      sent = substr($0, RSTART + 10, RLENGTH - 10) + 0
      if (sent < 1e12) next
      split($1, t, ".")
      arrived = (t[1] "" substr(t[2] "000000", 1, 6)) + 0
      printf "%.3f\n", (arrived - sent) / 1000
    }' | sort -n >"$lat"
  n=$(lines "$lat")
  echo "$(awk -v n="$n" -v d="$duration" 'BEGIN { printf "%.0f", n / d }') $n $(pct "$lat" 0.50)" \
    "$(pct "$lat" 0.99) $(wrk_field "$wrkOut" p50) $(wrk_field "$wrkOut" p99)"
}
read -r probeRate probeN probeP50 probeP99 probeAckP50 probeAckP99 <<<"$(probe memory)"

# --- the age check: the same load minute after minute on this (already used) process ---
ageMinutes=${BENCH_AGE_MINUTES:-10}
ageResults=()
droppedLines=0
if ((ageMinutes > 0)); then
  echo "== age check: 10 alarms/push, 64 connections, ${ageMinutes} x 60 s on one process =="
  for ((m = 1; m <= ageMinutes; m++)); do
    wait_quiet "$work/points.txt" 30
    : >"$work/points.txt"  # the counts are per minute; the file stays small
    # The driver's log is emptied each minute, as a rotated log would be: it grows by about 1 GB a
    # minute here, and writing back a file of many gigabytes took the shared cores' CPU from the
    # driver, the broker and the subscriber alike (the figures of all three fell minute by minute).
    droppedLines=$((droppedLines + $(grep -c -i 'dropped' "$work/driver.log" || true)))
    : >"$work/driver.log"
    ageResults+=("$(duration=60 scenario 10 64 "-age$m")")
    read -r _ _ aRps _ _ _ _ aGot aPps aRss aUs _ <<<"${ageResults[-1]}"
    aThreads=$(join -o 0,1.2,2.2 "$work/threads-10-64-age$m.after" "$work/threads-10-64-age$m.before" |
      awk -v n="$aGot" -v hz="$hz" '$2 > $3 && n > 0 { printf "%s%s %.1f", sep, $1, ($2 - $3) / hz * 1e6 / n; sep = ", " }')
    printf '  minute %2d: %s req/s, %s points (%s/s), %s us CPU per alarm (%s), RSS %s MB\n' \
      "$m" "$aRps" "$aGot" "$aPps" "$aUs" "$aThreads" "$(mb "$aRss")"
  done
fi

peakRss=$(vm "$driver_pid" VmHWM)
endRss=$(vm "$driver_pid" VmRSS)
dropped=$((droppedLines + $(grep -c -i 'dropped' "$work/driver.log" || true)))

# --- the builds compared: -O2 (this build, as the release build), -O3, -O2 with link-time
# optimisation ---
# Each build's driver, started afresh, carries the 10-alarms-per-push load at 64 connections; the
# builds take turns, BENCH_BUILD_ROUNDS rounds (default 3), and the medians are reported.
# BENCH_BUILDS=0 skips it; a build that is not there (make bench builds them) is left out.
buildNames=()
buildBins=()
buildFigures=()
if [[ ${BENCH_BUILDS:-1} == 1 ]]; then
  for b in "-O2:$build" "-O3:$root/build-bench-o3" "-O2+LTO:$root/build-bench-o2-lto"; do
    if [[ -x ${b#*:}/driver-zavo-alarm ]]; then
      buildNames+=("${b%%:*}")
      buildBins+=("${b#*:}/driver-zavo-alarm")
    fi
  done
fi
if ((${#buildNames[@]} > 1)); then
  rounds=${BENCH_BUILD_ROUNDS:-3}
  echo "== builds compared: ${buildNames[*]}, $rounds rounds of 10 alarms/push at 64 connections =="
  for ((r = 1; r <= rounds; r++)); do
    for i in "${!buildNames[@]}"; do
      stop_pid "$driver_pid"
      wait "$driver_pid" 2>/dev/null || true
      driver_pid=""
      write_driver_dir "$work/driver-build$i-$r" bench "$platform_port" "$mqtt_port" "$push_port"
      start_driver "$work/driver-build$i-$r" "$work/driver-build$i-$r.log" "${buildBins[i]}"
      read -r _ _ _ _ _ _ _ _ bPps _ bUs _ <<<"$(scenario 10 64 "-build$i-$r")"
      buildFigures+=("$i $bUs $bPps")
      printf '  round %d, %-8s %s us CPU per alarm, %s points/s\n' "$r" "${buildNames[i]}" "$bUs" "$bPps"
    done
  done
fi
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }

# --- the same driver with the push journal ---
echo "== journal run: the driver again, with journal.path =="
stop_pid "$driver_pid"
wait "$driver_pid" 2>/dev/null || true
driver_pid=""
write_driver_dir "$work/driver-journal" bench "$platform_port" "$mqtt_port" "$push_port"
printf 'journal:\n  path: %s\n' "$work/driver-journal/journal.db" >>"$work/driver-journal/etc/config.yaml"
start_driver "$work/driver-journal" "$work/driver-journal.log"
read -r _ _ _ _ _ _ _ jGot jPps _ _ _ _ _ _ <<<"$(scenario 10 64 -journal)"
read -r jProbeRate jProbeN jProbeP50 jProbeP99 jAckP50 jAckP99 <<<"$(probe journal)"
jFault=$(grep -c '推送日志写入失败\|推送日志无法打开' "$work/driver-journal.log" || true)
jLeft=$(sqlite3 -readonly "$work/driver-journal/journal.db" 'SELECT count(*) FROM pushes' 2>/dev/null || echo "?")

# --- a slow platform: every asset writes a worksheet row per alarm, rows answered in 200 ms ---
# The paced probe again (about 1,000 alarms/s): points must not wait for rows; rows go out at
# worksheet.concurrency / 0.2 s; every row arrives once the queue drains.
# The default worksheet.concurrency and a probe of BENCH_ROWS_DURATION seconds (default 4): the
# rows it leaves queued drain at 40/s, within about 100 s.
slowConc=${BENCH_ROWS_CONCURRENCY:-8}
savedDuration=$duration
duration=${BENCH_ROWS_DURATION:-4}
echo "== slow platform run: a worksheet row per alarm, answered in 200 ms, worksheet.concurrency $slowConc =="
stop_pid "$driver_pid"
wait "$driver_pid" 2>/dev/null || true
driver_pid=""
sed 's/"settings":{"devname":"\(host-[0-9]*\)"}/"settings":{"devname":"\1","extName":"alarm_log"}/g' \
  "$work/model.json" >"$work/model-rows.json"
cp "$work/model-rows.json" "$work/model.json"
kill -HUP "$platform_pid"  # platform-sim reads its configuration file again
curl -s -o /dev/null -X POST "http://127.0.0.1:$platform_port/sim/fault?path=/core/ext/&delayMs=200"
write_driver_dir "$work/driver-rows" bench "$platform_port" "$mqtt_port" "$push_port"
printf 'worksheet:\n  concurrency: %s\n' "$slowConc" >>"$work/driver-rows/etc/config.yaml"
start_driver "$work/driver-rows" "$work/driver-rows.log"
probeRows() { grep -c '"time":"2026-12-16 04:00:00"' "$work/platform-sim.log" || true; }
rowsBefore=$(probeRows)
# The rows' rate while the queue holds rows: counted over 10 s from the 2nd second (the probe's
# rows take far longer to drain). Rows complete in groups of worksheet.concurrency every 200 ms, so
# a window of one second would be off by a whole group.
( sleep 2; echo "$(now_us) $(probeRows)"; sleep 10; echo "$(now_us) $(probeRows)" ) \
  >"$work/rows-rate.txt" &
rowsSampler=$!
read -r sProbeRate sProbeN sProbeP50 sProbeP99 sAckP50 sAckP99 <<<"$(probe rows)"
wait "$rowsSampler" 2>/dev/null || true
sRowRate=$(awk 'NR == 1 { t0 = $1; r0 = $2 } NR == 2 { if ($1 > t0) printf "%.0f", ($2 - r0) / (($1 - t0) / 1e6); else print 0 }' \
  "$work/rows-rate.txt")
sRowWant=$(awk -v c="$slowConc" 'BEGIN { printf "%.0f", c / 0.2 }')
sSent=$(wrk_field "$work/wrk-probe-rows.txt" n)
sRowsExpected=$((rowsBefore + sSent))
for ((i = 0; i < 800; i++)); do
  (($(probeRows) >= sRowsExpected)) && break
  sleep 0.5
done
sleep 1
sRows=$(($(probeRows) - rowsBefore))
sDropped=$(grep -c '推送队列已满' "$work/driver-rows.log" || true)
sRowFailed=$(grep -c 'level=error' "$work/driver-rows.log" || true)
curl -s -o /dev/null -X DELETE "http://127.0.0.1:$platform_port/sim/fault"
duration=$savedDuration

# ---------------------------------------------------------------------------------------------
# Report
# ---------------------------------------------------------------------------------------------
echo
[[ -f $work/mqtt-clients.txt ]] && cat "$work/mqtt-clients.txt"
echo
echo "== references =="
printf '  nginx, the acknowledgement as a fixed 200 to POST (1 worker): %s req/s at 16 connections, %s req/s at 64\n' \
  "${nginxRps[16]}" "${nginxRps[64]}"
printf '  mosquitto QoS 1 ingest, one publisher: %s msg/s (%s of %s messages arrived; broker CPU %s%%; last arrival %s ms after the last acknowledgement)\n' \
  "$refRate" "$refGot" "$refMessages" "$refCpu" "$refBacklog"
echo
echo "== driver: alarm pushes (wrk -t2, ${duration} s each) =="
row='  %-7s %-5s %9s %6s %9s %9s %6s %10s %10s %7s %7s %8s %8s %11s\n'
printf "$row" alarms/ conns req/s "x nginx" "ack p50" "ack p99" errors points points/s "x mosq" \
  "RSS MB" "CPU us/" backlog "CPU % of"
printf "$row" push "" "" "" ms ms "" arrived "" "" "" alarm ms "drv/mq/sub"
ack64=0
pts10=0
cpu10=999
backlogMax=0
lost=0
for r in "${results[@]}"; do
  read -r perPush conns rps n p50 p99 err got pps rss usPer backlog cd cm cs <<<"$r"
  printf "$row" "$perPush" "$conns" "$rps" "$(ratio "$rps" "${nginxRps[$conns]}")" "$p50" "$p99" \
    "$err" "$got" "$pps" "$(ratio "$pps" "$refRate")" "$(mb "$rss")" "$usPer" "$backlog" \
    "$cd/$cm/$cs"
  if ((conns == 64 && perPush == 1)); then
    ack64=$(awk -v a="$ack64" -v b="$rps" -v c="${nginxRps[64]}" 'BEGIN {
      r = (c > 0) ? b / c : 0; print (r > a) ? r : a }')
  fi
  if ((conns == 64 && perPush == 10)); then cpu10=$usPer; fi
  backlogMax=$(awk -v a="$backlogMax" -v b="$backlog" 'BEGIN { print (b > a) ? b : a }')
  if ((perPush == 10)); then
    pts10=$(awk -v a="$pts10" -v b="$pps" -v c="$refRate" 'BEGIN {
      r = (c > 0) ? b / c : 0; print (r > a) ? r : a }')
  fi
  printf '    the driver held %s points (buffered or in flight) when the load stopped\n' \
    "$(cat "$work/held-$perPush-$conns.txt" 2>/dev/null || echo "?")"
  sent=$((n * perPush))
  if ((got < sent)); then
    echo "    (of $sent alarms acknowledged, $got arrived as points)"
    lost=$((lost + sent - got))
  fi
done
# The HTTP path: CPU per request of the loop threads (zavo-io-*: parsing, the answer, the hand-over
# to the push queue, and the broker's socket) and of the whole driver, at 1 alarm per push on 64
# connections, against nginx's CPU per request at 64 connections.
httpLine=$(for r in "${results[@]}"; do read -r pp cc _ n _ <<<"$r"; if ((pp == 1 && cc == 64)); then echo "$n"; fi; done)
read -r loopUs driverUs1 <<<"$(join -a 1 -e 0 -o 0,1.2,2.2 "$work/threads-1-64.after" \
  "$work/threads-1-64.before" | awk -v n="${httpLine:-0}" -v hz="$hz" '
    { all += $2 - $3; if ($1 ~ /^zavo-io/) loop += $2 - $3 }
    END { if (n > 0) printf "%.1f %.1f", loop / hz * 1e6 / n, all / hz * 1e6 / n; else print "- -" }')"
echo
printf '  HTTP path at 1 alarm/push, 64 connections: loop threads %s us CPU per request, whole driver %s us; nginx %s us (x %s, x %s)\n' \
  "$loopUs" "$driverUs1" "${nginxUs[64]}" "$(ratio "$loopUs" "${nginxUs[64]}")" \
  "$(ratio "$driverUs1" "${nginxUs[64]}")"
echo
echo "== driver: CPU by thread at 10 alarms per push, 64 connections (share of the driver's CPU) =="
alarms1064=$(for r in "${results[@]}"; do read -r pp cc _ _ _ _ _ got _ <<<"$r"
  ((pp == 10 && cc == 64)) && echo "$got"; done)
join -a 1 -e 0 -o 0,1.2,2.2,1.3,2.3 "$work/threads-10-64.after" "$work/threads-10-64.before" |
  awk -v n="${alarms1064:-0}" '{ d[$1] = $2 - $3; s[$1] = $4 - $5; total += $2 - $3 }
       END { if (total < 1) total = 1
             for (t in d) if (d[t] > 0)
               printf "  %-16s %5.1f %%   %6.2f context switches per alarm\n", t, 100 * d[t] / total,
                      (n > 0 ? s[t] / n : 0) }' |
  sort -k2 -nr
echo
echo "== driver: push-to-arrival latency, paced probe =="
printf '  %s alarms/s, %s points measured: p50 %s ms, p99 %s ms (ack p50 %s ms, p99 %s ms)\n' \
  "$probeRate" "$probeN" "$probeP50" "$probeP99" "$probeAckP50" "$probeAckP99"
echo
echo "== the push journal's cost (the same load with journal.path set; 10 alarms/push, 64 connections) =="
mem10=$(for r in "${results[@]}"; do read -r pp cc _ _ _ _ _ _ pps _ <<<"$r"
  ((pp == 10 && cc == 64)) && echo "$pps"; done)
jr='  %-28s %12s %12s %8s\n'
printf "$jr" "" "memory only" "journal" ratio
printf "$jr" "points/s arriving" "$mem10" "$jPps" "$(ratio "$jPps" "$mem10")"
# Latency: lower is better, so the ratio is memory-only over journal (1.0: no cost).
printf "$jr" "push-to-arrival p50 ms" "$probeP50" "$jProbeP50" "$(ratio "$probeP50" "$jProbeP50")"
printf "$jr" "push-to-arrival p99 ms" "$probeP99" "$jProbeP99" "$(ratio "$probeP99" "$jProbeP99")"
printf "$jr" "probe ack p50 / p99 ms" "$probeAckP50/$probeAckP99" "$jAckP50/$jAckP99" ""
printf '  journal: %s points arrived in the scenario, %s in the probe; %s records left; fault lines: %s\n' \
  "$jGot" "$jProbeN" "$jLeft" "$jFault"
echo
echo "== slow platform (rows answered in 200 ms, every asset with a worksheet, worksheet.concurrency $slowConc) =="
printf '  probe: %s alarms/s, %s points measured: push-to-arrival p50 %s ms, p99 %s ms (without rows: p99 %s ms); ack p50 %s ms, p99 %s ms\n' \
  "$sProbeRate" "$sProbeN" "$sProbeP50" "$sProbeP99" "$probeP99" "$sAckP50" "$sAckP99"
printf '  rows: %s/s while queued (expected %s/s = concurrency / 0.2 s, ratio %s); %s of %s pushed alarms written; %s pushes dropped, %s error lines\n' \
  "$sRowRate" "$sRowWant" "$(ratio "$sRowRate" "$sRowWant")" "$sRows" "$sSent" "$sDropped" "$sRowFailed"
if ((${#buildFigures[@]} > 0)); then
  echo
  echo "== builds compared (10 alarms/push, 64 connections, medians of ${rounds} rounds) =="
  br='  %-9s %10s %14s %10s %12s\n'
  printf "$br" build "text MB" "CPU us/alarm" points/s "x -O2 CPU"
  # buildMedian BUILD COLUMN: the median of one build's rounds (column 2: CPU per alarm, 3: points/s).
  buildMedian() {
    printf '%s\n' "${buildFigures[@]}" | awk -v b="$1" -v c="$2" '$1 == b { print $c }' | median
  }
  o2Us=$(buildMedian 0 2)  # this build, -O2, is always the first
  for i in "${!buildNames[@]}"; do
    bUs=$(buildMedian "$i" 2)
    bPps=$(buildMedian "$i" 3)
    bText=$(size -A "${buildBins[i]}" | awk '$1 == ".text" { printf "%.1f", $2 / 1048576 }')
    printf "$br" "${buildNames[i]}" "$bText" "$bUs" "$bPps" "$(ratio "$bUs" "$o2Us")"
  done
fi
echo
echo "== driver: memory =="
printf '  idle RSS %s MB (anonymous %s MB, file-backed %s MB, %s threads)\n' "$(mb "$idleRss")" \
  "$(mb "$idleAnon")" "$(mb "$idleFile")" "$idleThreads"
printf '  idle threads: %s\n' "$idleNames"
printf '  idle file-backed MB by file: %s\n' "$idleFiles"
printf '  peak (VmHWM) %s MB, RSS after the run %s MB\n' "$(mb "$peakRss")" "$(mb "$endRss")"
if [[ $dropped != 0 ]]; then echo "  driver log lines about dropped pushes: $dropped"; fi
echo
echo "== targets =="
printf '  driver CPU per alarm at 10 alarms/push, 64 connections <= 12 us: %s us  %s\n' "$cpu10" \
  "$(verdict "$cpu10" lt 12.05)"
printf '  acknowledgements at 1 alarm/push, 64 connections >= 0.5 x nginx: %.2f  %s\n' "$ack64" \
  "$(verdict "$ack64" ge 0.5)"
loopRatio=$(ratio "$loopUs" "${nginxUs[64]}")
printf '  HTTP path: loop threads CPU per request <= 2 x nginx at 1 alarm/push, 64 connections: %s  %s\n' \
  "$loopRatio" "$(verdict "${loopRatio/-/999}" lt 2.005)"
printf '  every acknowledged alarm arrives as a point: %s missing  %s\n' "$lost" "$(verdict "$lost" lt 0.5)"
if ((${#ageResults[@]} > 1)); then
  read -r _ _ _ _ _ _ _ _ _ _ ageFirst _ <<<"${ageResults[0]}"
  read -r _ _ _ _ _ _ _ _ _ _ ageLast _ <<<"${ageResults[-1]}"
  ageRatio=$(ratio "$ageLast" "$ageFirst")
  # Only slowing down fails it: a last minute cheaper than the first is the machine's noise (minutes
  # of the same process spread by about ±12 % here), not age.
  printf '  age: last minute CPU per alarm at most 10%% above the first (%s min): %s / %s us = %s  %s\n' \
    "${#ageResults[@]}" "$ageLast" "$ageFirst" "$ageRatio" \
    "$(awk -v r="${ageRatio/-/9}" 'BEGIN { print (r <= 1.1) ? "met" : "MISSED" }')"
fi
printf '  no backlog: points arrive within 500 ms after the load stops: worst %s ms  %s\n' \
  "$backlogMax" "$(verdict "$backlogMax" lt 500.5)"
printf '  idle threads <= 6: %s  %s\n' "$idleThreads" "$(verdict "$idleThreads" lt 6.5)"
printf '  points arriving at 10 alarms/push >= 0.9 x mosquitto: best %.2f  %s\n' "$pts10" \
  "$(verdict "$pts10" ge 0.9)"
printf '  p99 push-to-arrival < 5 ms at ~1,000 alarms/s: %s ms  %s\n' "$probeP99" \
  "$(verdict "${probeP99/-/999}" lt 5)"
printf '  idle RSS <= 15 MB: %s MB  %s\n' "$(mb "$idleRss")" "$(verdict "$(mb "$idleRss")" lt 15.05)"
printf '  peak RSS < 40 MB: %s MB  %s\n' "$(mb "$peakRss")" "$(verdict "$(mb "$peakRss")" lt 40)"
jPpsRatio=$(ratio "$jPps" "$mem10")
jLatRatio=$(ratio "$probeP50" "$jProbeP50")
printf '  journal: points/s >= 0.9 x memory only: %s  %s\n' "$jPpsRatio" \
  "$(verdict "${jPpsRatio/-/0}" ge 0.9)"
printf '  journal: push-to-arrival p50 within 1/0.9 of memory only (ratio >= 0.9): %s  %s\n' \
  "$jLatRatio" "$(verdict "${jLatRatio/-/0}" ge 0.9)"
printf '  slow platform: p99 push-to-arrival < 5 ms with rows answered in 200 ms: %s ms  %s\n' \
  "$sProbeP99" "$(verdict "${sProbeP99/-/999}" lt 5)"
printf '  slow platform: no push dropped: %s  %s\n' "$sDropped" "$(verdict "$sDropped" lt 0.5)"
sRateRatio=$(ratio "$sRowRate" "$sRowWant")
printf '  slow platform: rows at concurrency / 0.2 s within 10%%: %s  %s\n' "$sRateRatio" \
  "$(awk -v r="${sRateRatio/-/0}" 'BEGIN { print (r >= 0.9 && r <= 1.1) ? "met" : "MISSED" }')"
printf '  slow platform: every row written once the queue drains: %s of %s  %s\n' "$sRows" "$sSent" \
  "$(awk -v a="$sRows" -v b="$sSent" 'BEGIN { print (a == b) ? "met" : "MISSED" }')"
