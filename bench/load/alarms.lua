-- wrk script: alarm pushes to /zavo/alarm. Every request carries ZAVO_ALARMS alarms (default 1)
-- on random hosts "host-01".."host-<ZAVO_HOSTS>" (default 1000), channel "chn-1", state 0 or 1.
-- The requests are formatted once per thread (a pool of 512, cycled), so wrk spends its time on
-- sending, not on building bodies.
local perPush = tonumber(os.getenv("ZAVO_ALARMS") or "1")
local hosts = tonumber(os.getenv("ZAVO_HOSTS") or "1000")
local poolSize = 512

local threadCount = 0
function setup(thread)
  threadCount = threadCount + 1
  thread:set("seed", threadCount)
end

local pool = {}
local cursor = 1

local function alarm(host, state)
  return string.format(
    '{"serialno":"SN%06d","devip":"10.0.%d.%d","devport":8000,"devname":"host-%02d",' ..
    '"chnname":"chn-1","chnno":1,"alarmtime":"2026-12-16 04:00:00","alarmmaintype":1004,' ..
    '"alarmsubtype":1011,"alarmstate":%d,"uniquecode":"dev-%d-chn-1"}',
    host, math.floor(host / 256), host % 256, host, state, host)
end

function init(args)
  math.randomseed(1000 + (seed or 0))
  for i = 1, poolSize do
    local alarms = {}
    for j = 1, perPush do
      alarms[j] = alarm(math.random(hosts), math.random(0, 1))
    end
    local body = '{"alarms":[' .. table.concat(alarms, ",") .. ']}'
    pool[i] = wrk.format("POST", nil, {["Content-Type"] = "application/json"}, body)
  end
end

function request()
  local r = pool[cursor]
  cursor = cursor % poolSize + 1
  return r
end
