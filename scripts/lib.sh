# Shared by scripts/demo.sh and scripts/bench.sh: ports, processes, and the local set-up of a
# broker and a driver working directory. Source it; `name` is the prefix of its messages.

# A port on 127.0.0.1 that nothing listens on, below the ephemeral range, so that no outgoing
# connection (wrk, subscribers) can hold it before the server binds it.
ephemeralLow=$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
free_port() {
  local p
  while :; do
    p=$((10000 + RANDOM % (ephemeralLow - 10000)))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

wait_port() {  # port, seconds
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "${name:-script}: nothing listens on port $1 after $2 s" >&2
  return 1
}

stop_pid() {  # pid: TERM, up to 5 s (or $2 tenths), then KILL
  local p=$1 i
  kill -TERM "$p" 2>/dev/null || return 0
  for ((i = 0; i < ${2:-50}; i++)); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$p" 2>/dev/null || true
}

# mosquitto on 127.0.0.1:port with its files in dir; sets mosq_pid.
start_mosquitto() {  # dir, port, log destination (stdout|none)
  cat >"$1/mosquitto.conf" <<CONF
listener $2 127.0.0.1
allow_anonymous true
persistence false
log_dest $3
CONF
  /usr/sbin/mosquitto -c "$1/mosquitto.conf" >"$1/mosquitto.log" 2>&1 &
  mosq_pid=$!
}

# The driver's working directory dir: schema.json and etc/config.yaml pointing at the platform
# simulator (gateway and every service), the broker and the push port.
write_driver_dir() {  # dir, driver name, platform port, mqtt port, push port
  mkdir -p "$1/etc"
  cp "$root/schema.json" "$1/"
  cat >"$1/etc/config.yaml" <<CONF
log:
  level: INFO
host: 127.0.0.1
port: $3
credentials:
  ak: $2-key
  sk: $2-secret
driver:
  id: driver-zavo-$2
  name: zavo $2
mqtt:
  host: 127.0.0.1
  port: $4
  username: ""
  password: ""
services:
  core: 127.0.0.1
  event: 127.0.0.1
  warning: 127.0.0.1
  gateway: 127.0.0.1
  driver: 127.0.0.1
  port: $3
server:
  port: $5
CONF
}

# The model document on stdout: one asset per alarm host (devname "host-NN", uid "assetNN") with
# the tags BJ, ZX and BF (fixed 0) of channels chn-1 to chn-CHANNELS, polled every INTERVAL s.
# MODEL_EXT: the model's worksheet setting ("" for none); EXT_EVERY: every Nth asset, from the
# first, keeps its alarms in the worksheet "alarm_log" (0 for none).
write_model() {  # model id, push port, zavo port, interval, hosts, channels, model ext, ext every
  local id=$1 push=$2 zavo=$3 interval=$4 hosts=$5 channels=$6 model_ext=$7 every=$8 c h sep ext
  [[ -z $model_ext ]] || model_ext=",\"extName\":\"$model_ext\""
  printf '[{"id":"%s","device":{"driver":"zavo","settings":{"iotHost":"127.0.0.1","iotPort":%d,"zavoHost":"127.0.0.1","zavoPort":%d,"interval":%d%s},"tags":[' \
    "$id" "$push" "$zavo" "$interval" "$model_ext"
  sep=""
  for ((c = 1; c <= channels; c++)); do
    printf '%s{"id":"chn%d_bj","name":"channel %d alarm","chnName":"chn-%d","tagType":"BJ"}' "$sep" "$c" "$c" "$c"
    sep=","
    printf ',{"id":"chn%d_zx","name":"channel %d online","chnName":"chn-%d","tagType":"ZX"}' "$c" "$c" "$c"
    printf ',{"id":"chn%d_bf","name":"channel %d armed","chnName":"chn-%d","tagType":"BF","fixed":0}' "$c" "$c" "$c"
  done
  printf ']},"devices":['
  sep=""
  for ((h = 1; h <= hosts; h++)); do
    ext=""
    ((every > 0 && (h - 1) % every == 0)) && ext=',"extName":"alarm_log"'
    printf '%s{"id":"node-%02d","uid":"asset%02d","device":{"settings":{"devname":"host-%02d"%s}}}' \
      "$sep" "$h" "$h" "$h" "$ext"
    sep=","
  done
  printf ']}]\n'
}
