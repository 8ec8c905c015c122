-- HAProxy action "lua.blacklist": asks the blacklist socket service about the request and
-- stores its answer in the variable txn.blacklist ("OK" or "BLOCK"; unset when the check could
-- not be made, so the request passes).
--
-- HAProxy 2.6 cannot keep a Lua socket beyond its request, so each request opens one connection
-- to the service, sends one JSON line with all three members and closes it after the answer
-- (the service logs a line for each connection it opens and closes). One time-out value covers
-- connect, send and receive. Any failure lets the request pass and writes one log line.
--
-- Needs lua-cjson. Load it in the global section and call it from a frontend:
--   lua-load /etc/haproxy/blacklist.lua
--   http-request lua.blacklist unix@/blacklist/blacklist.sock 0.2
-- (arguments: the service's socket, as HAProxy sees it inside its chroot, and the time-out in
-- seconds).
local cjson = require("cjson.safe")

-- HAProxy gives one entry per header line, numbered from 0; the service expects the value
-- that a single header would have, so repeated lines are joined as HTTP joins them.
local function joined(headers, name, separator)
  local lines = headers[name]
  if lines == nil then
    return ""
  end
  local parts = {}
  local i = 0
  while lines[i] ~= nil do
    parts[#parts + 1] = lines[i]
    i = i + 1
  end
  return table.concat(parts, separator)
end

local function fail_open(txn, sock, what, err)
  if sock ~= nil then
    sock:close()
  end
  txn:Warning("blacklist check failed (" .. what .. ": " .. tostring(err or "unknown") ..
              "), letting the request pass")
end

local function check(txn, socket_path, timeout)
  local headers = txn.http:req_get_headers()
  local line, err = cjson.encode({
    ip = txn.f:src() or "",
    xff = joined(headers, "x-forwarded-for", ","),
    cookies = joined(headers, "cookie", "; "),
  })
  if line == nil then
    return fail_open(txn, nil, "encode", err)
  end

  local sock = core.tcp()
  sock:settimeout(tonumber(timeout) or 0.2)
  local ok
  ok, err = sock:connect(socket_path)
  if ok == nil then
    return fail_open(txn, sock, "connect", err)
  end
  ok, err = sock:send(line .. "\n")
  if ok == nil then
    return fail_open(txn, sock, "send", err)
  end
  local answer
  answer, err = sock:receive("*l")
  sock:close()
  if answer ~= "OK" and answer ~= "BLOCK" then
    return fail_open(txn, nil, "receive", err or ("unexpected answer " .. answer))
  end
  txn:set_var("txn.blacklist", answer)
end

core.register_action("blacklist", { "http-req" }, check, 2)
