-- HAProxy converter "lua.blacklist_decide": decides a request inside HAProxy with the module
-- blacklist_lua.so over the snapshot that the blacklist service shares; no round trip. Its input
-- is the string that haproxy.cfg builds with HAProxy's own fetches,
-- "<src>|<length of X-Forwarded-For>|<X-Forwarded-For>|<Cookie>", and its output "OK" or
-- "BLOCK". A converter on a string built natively is the cheapest way into Lua that HAProxy
-- offers (an action reading the headers costs several times as much).
--
-- The decider is opened here, when HAProxy loads the file: before it chroots and drops its
-- user, so the settings file is read from the real root as root. When the module cannot be
-- loaded or the settings cannot be opened, HAProxy starts all the same and every request passes,
-- with one alert in its log. A missing, malformed or stale snapshot is the library's business:
-- it answers "OK" for everything then.
--
-- Load it in the global section (lua-load, not lua-load-per-thread: that one runs after the
-- chroot), with the module's folder on Lua's C path:
--   lua-prepend-path /usr/local/lib/blacklist/?.so cpath
--   lua-load /etc/haproxy/blacklist_inprocess.lua

-- The service's settings file: the snapshot's path and the cookie secrets.
local SETTINGS = "/etc/blacklist/blacklist.env"

local decide
do
  local ok, bl = pcall(require, "blacklist_lua")
  if not ok then
    core.Alert("blacklist check off (cannot load blacklist_lua: " .. tostring(bl) ..
               "), letting every request pass")
  else
    local decider, err = bl.open(SETTINGS)
    if decider then
      decide = function(packed)
        return decider:decide_packed(packed)
      end
    else
      core.Alert("blacklist check off (" .. tostring(err) .. "), letting every request pass")
    end
  end
end

core.register_converters("blacklist_decide", decide or function()
  return "OK"
end)
