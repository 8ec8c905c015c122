-- Asks the blacklist socket service about every request, from nginx's access phase.
--
-- One JSON line per request on a pooled Unix-socket connection, one answer line back: "OK"
-- lets the request go on, "BLOCK" redirects it to the captcha page. The service keeps a member
-- that a line leaves out at the previous line's value on that connection, and pooled
-- connections carry unrelated clients one after another, so every line names all three
-- members, with empty strings for absent headers. Anything else than a clean "OK" or "BLOCK"
-- (connect, send or read error, time-out, an unexpected answer) closes the connection instead
-- of pooling it, because a late answer left on it would be read by the next request, and lets
-- the request pass with one error line in nginx's error log. A pooled connection that fails
-- before any byte of the answer (the service restarted) is tried once more on a new one.
--
-- Needs libnginx-mod-http-lua and lua-cjson. Use it from access_by_lua_block:
--   require("blacklist_access").check({ socket = "unix:/run/blacklist/blacklist.sock" })
local cjson = require("cjson.safe")

local _M = {}

local defaults = {
  socket = "unix:/run/blacklist/blacklist.sock",
  -- Milliseconds for each of connect, send and read. The service answers within its own
  -- lookup deadline (10 ms per address by default); past this the request passes.
  timeout = 200,
  -- Idle connections kept per nginx worker, and how long one may stay idle (ms).
  pool_size = 32,
  idle_timeout = 60000,
  captcha = "/captcha",
}

local function option(opts, name)
  local v = opts and opts[name]
  if v == nil then
    return defaults[name]
  end
  return v
end

local function fail_open(sock, what, err)
  if sock then
    sock:close()
  end
  ngx.log(ngx.ERR, "blacklist check failed (", what, ": ", err or "unknown",
          "), letting the request pass")
end

-- One question on a connection from the pool, or on a new one when fresh is set: a pool of its
-- own that nothing is ever put back into. Returns the answer and the socket, or nil, the socket,
-- the failing step, the error and whether the failure may be tried again.
local function ask(opts, line, fresh)
  local sock = ngx.socket.tcp()
  local timeout = option(opts, "timeout")
  sock:settimeouts(timeout, timeout, timeout)

  local socket = option(opts, "socket")
  local ok, err = sock:connect(socket, fresh and { pool = socket .. " fresh" } or nil)
  if not ok then
    return nil, sock, "connect", err, false
  end
  -- A pooled connection may have been closed by the service (a restart) without nginx having
  -- seen it yet. Such a failure is worth one more try, unless a byte of the answer came (the
  -- service did read the question) or it was a time-out, which would only double the wait.
  local pooled = not fresh and (sock:getreusedtimes() or 0) > 0
  ok, err = sock:send(line)
  if not ok then
    return nil, sock, "send", err, pooled and err ~= "timeout"
  end
  local answer, partial
  answer, err, partial = sock:receive("*l")
  if answer ~= "OK" and answer ~= "BLOCK" then
    return nil, sock, "receive", err or ("unexpected answer " .. answer),
           pooled and answer == nil and err ~= "timeout" and (partial or "") == ""
  end
  return answer, sock
end

-- Runs the check for the current request. Returns nothing; a "BLOCK" ends the request with a
-- 302 to the captcha page, which carries the original request URI in "return".
function _M.check(opts)
  -- An internal redirect (index, try_files, error_page) was checked as the original request.
  if ngx.req.is_internal() then
    return
  end

  local line, err = cjson.encode({
    ip = ngx.var.remote_addr or "",
    xff = ngx.var.http_x_forwarded_for or "",
    cookies = ngx.var.http_cookie or "",
  })
  if not line then
    return fail_open(nil, "encode", err)
  end
  line = line .. "\n"

  local answer, sock, step, again
  answer, sock, step, err, again = ask(opts, line, false)
  if again then
    sock:close()
    answer, sock, step, err = ask(opts, line, true)
  end
  if not answer then
    return fail_open(sock, step, err)
  end

  -- Only a connection whose exchange ended cleanly goes back to the pool, and never the retry's:
  -- its pool must stay empty for the retry to get a new connection.
  if again then
    sock:close()
  else
    sock:setkeepalive(option(opts, "idle_timeout"), option(opts, "pool_size"))
  end

  if answer == "BLOCK" then
    return ngx.redirect(option(opts, "captcha") .. "?return=" .. ngx.escape_uri(ngx.var.request_uri),
                        ngx.HTTP_MOVED_TEMPORARILY)
  end
end

return _M
