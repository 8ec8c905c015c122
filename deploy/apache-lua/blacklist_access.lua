-- Asks the blacklist socket service about every request, from Apache's access-checker phase
-- (mod_lua, Lua 5.3, with lua-socket and lua-cjson).
--
-- Loaded with "LuaScope thread": each worker thread keeps one interpreter, and this file's
-- upvalue `conn` keeps that thread's connection to the service across requests. There is no
-- server-wide lock: a slow service holds up only the worker whose request waits for it, for at
-- most `TIMEOUT` per call.
--
-- One JSON line per request, one answer line back: "OK" lets the request go on, "BLOCK"
-- redirects it to the captcha page. The service keeps a member that a line leaves out at the
-- previous line's value on that connection, and one connection carries unrelated clients one
-- after another, so every line names all three members, with empty strings for absent headers.
-- Anything else than a clean "OK" or "BLOCK" (connect, send or read error, time-out, another
-- answer) closes the connection, because a late answer left on it would be read by the next
-- request. A connection that had served earlier requests may have been closed by the service
-- (restarted, say): such a failure is tried once more on a fresh connection, unless it was a
-- time-out, which would only double the wait. Any failure lets the request pass, with one line
-- in Apache's error log.
--
-- Site configuration:
--   LuaScope thread
--   LuaHookAccessChecker /etc/apache2/lua/blacklist_access.lua check early

local unix = require("socket.unix")
local cjson = require("cjson.safe")

-- The service's socket, as in the systemd unit.
local SOCKET = "/run/blacklist/blacklist.sock"
-- Seconds for each of connect, send and receive. The service answers within its own lookup
-- deadline (10 ms per address by default); past this the request passes.
local TIMEOUT = 0.2
-- The captcha page; it and everything below it is never checked.
local CAPTCHA = "/captcha"

local conn -- this thread's connection to the service, or nil

local function drop()
  if conn then
    conn:close()
    conn = nil
  end
end

-- One question on the current connection, opening one if there is none. Returns the answer, or
-- nil, the failing step and the error.
local function ask(line)
  if not conn then
    local c, err = unix.stream()
    if not c then
      return nil, "socket", err
    end
    c:settimeout(TIMEOUT)
    local ok
    ok, err = c:connect(SOCKET)
    if not ok then
      c:close()
      return nil, "connect", err
    end
    conn = c
  end
  local ok, err = conn:send(line)
  if not ok then
    drop()
    return nil, "send", err
  end
  local answer
  answer, err = conn:receive("*l")
  if answer ~= "OK" and answer ~= "BLOCK" then
    drop()
    return nil, "receive", err or ("unexpected answer " .. answer)
  end
  return answer
end

-- The query value of the original request URI, every byte but unreserved ones escaped.
local function escape(s)
  return (s:gsub("[^%w%-%._~]", function(c)
    return string.format("%%%02X", c:byte())
  end))
end

function check(r)
  -- Subrequests and internal redirects (DirectoryIndex, ErrorDocument) were checked as the
  -- original request.
  if not r.is_initial_req then
    return apache2.DECLINED
  end
  local uri = r.uri or ""
  if uri == CAPTCHA or uri:sub(1, #CAPTCHA + 1) == CAPTCHA .. "/" then
    return apache2.DECLINED
  end

  -- Apache joins repeated header lines with ", ": right for X-Forwarded-For, but a captcha
  -- cookie at the start of a second Cookie line would hide behind the previous cookie's value.
  local cookies = r.headers_in["Cookie"] or ""
  cookies = cookies:gsub(", ", "; ")
  local line, err = cjson.encode({
    ip = r.useragent_ip or "",
    xff = r.headers_in["X-Forwarded-For"] or "",
    cookies = cookies,
  })
  if not line then
    r:err("blacklist check failed (encode: " .. tostring(err) .. "), letting the request pass")
    return apache2.DECLINED
  end
  line = line .. "\n"

  local reused = conn ~= nil
  local answer, step
  answer, step, err = ask(line)
  if not answer and reused and err ~= "timeout" then
    answer, step, err = ask(line)
  end
  if not answer then
    r:err("blacklist check failed (" .. step .. ": " .. tostring(err) ..
          "), letting the request pass")
    return apache2.DECLINED
  end

  if answer == "BLOCK" then
    r.err_headers_out["Location"] = CAPTCHA .. "?return=" .. escape(r.unparsed_uri or "/")
    return 302
  end
  return apache2.DECLINED
end
