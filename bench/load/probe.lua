-- wrk script: a paced latency probe. Each connection sends one alarm, waits for the answer, then
-- pauses ZAVO_PAUSE_MS (default 10 ms) before the next, so C connections give about C*100 alarms/s.
-- The alarm's state is the send time in microseconds since 1970 (wall clock); the driver writes
-- the state unchanged into the point, so a subscriber that notes arrival times can compute
-- push-to-arrival latency per point.
local ffi = require("ffi")
ffi.cdef [[
typedef struct { long tv_sec; long tv_nsec; } zavo_timespec;
int clock_gettime(int clk, zavo_timespec* ts);
]]
local ts = ffi.new("zavo_timespec")
local hosts = tonumber(os.getenv("ZAVO_HOSTS") or "1000")
local pause = tonumber(os.getenv("ZAVO_PAUSE_MS") or "10")

local threadCount = 0
function setup(thread)
  threadCount = threadCount + 1
  thread:set("seed", threadCount)
end

function init(args)
  math.randomseed(2000 + (seed or 0))
end

local function nowMicros()
  ffi.C.clock_gettime(0, ts)  -- CLOCK_REALTIME
  return tonumber(ts.tv_sec) * 1000000 + math.floor(tonumber(ts.tv_nsec) / 1000)
end

function request()
  local host = math.random(hosts)
  local body = string.format(
    '{"alarms":[{"devname":"host-%02d","chnname":"chn-1","chnno":1,' ..
    '"alarmtime":"2026-12-16 04:00:00","alarmmaintype":1004,"alarmsubtype":1011,' ..
    '"alarmstate":%.0f}]}', host, nowMicros())
  return wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
end

function delay()
  return pause
end
