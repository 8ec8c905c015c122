-- Decides every request inside nginx, from nginx's access phase, with libblacklist_decide.so
-- through LuaJIT's FFI: no round trip, the snapshot that the service shares is read in place.
--
-- Each worker opens the library and its settings once, at its first request, and keeps the
-- decider for its life. When the library cannot be loaded or bl_open fails (settings missing,
-- unreadable or invalid), the worker lets every request pass and says why once in nginx's error
-- log; it does not try again until nginx reloads. A missing, malformed or stale snapshot is the
-- library's business: it answers "OK" for everything then.
--
-- The same edges as the socket client (deploy/nginx/blacklist_access.lua): nginx joins
-- repeated X-Forwarded-For lines with ", " and Cookie lines with "; "; internal redirects were
-- checked as the original request; a "BLOCK" is a 302 to /captcha?return=<the request URI>.
--
-- Use it from access_by_lua_block:
--   require("blacklist_inprocess").check({ settings = "/etc/blacklist/blacklist.env" })
local ffi = require("ffi")

-- A second declaration of the same names is an error: the first one stands.
pcall(ffi.cdef, [[
typedef struct bl_decider bl_decider;
bl_decider *bl_open(const char *settings_file, char *error, size_t error_size);
const char *bl_decide(bl_decider *d, const char *remote, size_t remote_len, const char *xff,
                      size_t xff_len, const char *cookies, size_t cookies_len);
]])

local _M = {}

local defaults = {
  library = "/usr/local/lib/libblacklist_decide.so.1",
  settings = "/etc/blacklist/blacklist.env",
  captcha = "/captcha",
}

local function option(opts, name)
  local v = opts and opts[name]
  if v == nil then
    return defaults[name]
  end
  return v
end

-- This worker's library and decider; opened is set once the first attempt was made, whatever
-- its outcome, so that a failure is logged once and not retried per request.
local lib, decider, opened

local function open(opts)
  opened = true
  local ok, loaded = pcall(ffi.load, option(opts, "library"))
  if not ok then
    ngx.log(ngx.ERR, "blacklist check off in this worker (cannot load the library: ",
            tostring(loaded), "), letting every request pass")
    return
  end
  local size = 512
  local err = ffi.new("char[?]", size)
  local d = loaded.bl_open(option(opts, "settings"), err, size)
  if d == nil then
    ngx.log(ngx.ERR, "blacklist check off in this worker (", ffi.string(err),
            "), letting every request pass")
    return
  end
  -- The library stays loaded as long as lib is referenced: the decider is never closed, as
  -- the worker decides until it exits.
  lib, decider = loaded, d
end

local BLOCK_FIRST = string.byte("B")

local function len(s)
  return s and #s or 0
end

-- Runs the check for the current request. Returns nothing; a "BLOCK" ends the request with a
-- 302 to the captcha page.
function _M.check(opts)
  if ngx.req.is_internal() then
    return
  end
  if not opened then
    open(opts)
  end
  if decider == nil then
    return
  end
  local var = ngx.var
  local remote, xff, cookies = var.remote_addr, var.http_x_forwarded_for, var.http_cookie
  local answer = lib.bl_decide(decider, remote, len(remote), xff, len(xff), cookies, len(cookies))
  if answer[0] == BLOCK_FIRST then
    return ngx.redirect(option(opts, "captcha") .. "?return=" .. ngx.escape_uri(var.request_uri),
                        ngx.HTTP_MOVED_TEMPORARILY)
  end
end

return _M
