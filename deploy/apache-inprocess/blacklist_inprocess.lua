-- Decides every request inside Apache, from mod_lua's access-checker phase (Lua 5.3), with the
-- module blacklist_lua.so over the snapshot that the blacklist service shares: no round trip.
--
-- Loaded with "LuaScope thread": each worker thread keeps one interpreter, which opens the
-- decider once. The module shares one decider per settings file among all threads of the
-- process. When the module cannot be loaded or the settings cannot be opened, every request
-- passes, and the reason is written to the error log once per server process: the first
-- interpreter of the process to meet it says so through mod_lua's shared variables
-- (r:ivm_set), the others keep quiet. A
-- missing, malformed or stale snapshot is the library's business: it answers "OK" for
-- everything then.
--
-- The same edges as the socket hook (deploy/apache-lua/blacklist_access.lua): subrequests,
-- internal redirects and /captcha are not checked; Apache joins repeated header lines with
-- ", ", which suits X-Forwarded-For, and the Cookie joins are turned into "; "; a "BLOCK" is a
-- 302 to /captcha?return=<the original request URI>.
--
-- Site configuration:
--   LuaScope thread
--   LuaPackageCPath /usr/local/lib/blacklist/?.so
--   LuaHookAccessChecker /etc/apache2/lua/blacklist_inprocess.lua check early

-- The service's settings file: the snapshot's path and the cookie secrets.
local SETTINGS = "/etc/blacklist/blacklist.env"
-- The captcha page; it and everything below it is never checked.
local CAPTCHA = "/captcha"

local decider, failure
do
  local ok, bl = pcall(require, "blacklist_lua")
  if not ok then
    failure = "cannot load blacklist_lua: " .. tostring(bl)
  else
    local err
    decider, err = bl.open(SETTINGS)
    if not decider then
      failure = err
    end
  end
end

-- The query value of the original request URI, every byte but unreserved ones escaped.
local function escape(s)
  return (s:gsub("[^%w%-%._~]", function(c)
    return string.format("%%%02X", c:byte())
  end))
end

function check(r)
  if not decider then
    if failure then
      if not r:ivm_get("blacklist_check_off") then
        r:ivm_set("blacklist_check_off", "logged")
        r:err("blacklist check off (" .. failure .. "), letting every request pass")
      end
      failure = nil
    end
    return apache2.DECLINED
  end
  if not r.is_initial_req then
    return apache2.DECLINED
  end
  local uri = r.uri or ""
  if uri == CAPTCHA or uri:sub(1, #CAPTCHA + 1) == CAPTCHA .. "/" then
    return apache2.DECLINED
  end

  local cookies = r.headers_in["Cookie"]
  if cookies then
    cookies = cookies:gsub(", ", "; ")
  end
  if decider:decide(r.useragent_ip, r.headers_in["X-Forwarded-For"], cookies) == "BLOCK" then
    r.err_headers_out["Location"] = CAPTCHA .. "?return=" .. escape(r.unparsed_uri or "/")
    return 302
  end
  return apache2.DECLINED
end
