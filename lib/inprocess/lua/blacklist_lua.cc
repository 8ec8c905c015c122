// The in-process decision as a Lua 5.3 C module, for Apache's mod_lua and HAProxy's Lua:
//
//   local bl = require("blacklist_lua")
//   local d, err, first = bl.open("/etc/blacklist/blacklist.env")
//   d:decide(remote, xff, cookies)  --> "OK" or "BLOCK" (nil for an absent header)
//   d:decide_packed(s)              --> the same, from "remote|N|xff|cookies" (N: #xff)
//
// A web server opens the module in many Lua states (one per mod_lua worker thread, one per
// HAProxy thread), so the deciders live in the process, one per settings file, shared by every
// state and never closed: bl_decide may be called from many threads at once, and no state can
// tell when another is done with it. A failed open is kept as well, so that its message is
// reported once per process ("first" is true for that one call) and not once per thread.
#include <lua.hpp>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <string>

#include "blacklist_decide.h"

namespace {

struct Opened {
  std::string settings;
  bl_decider* decider;  // null when the open failed
  std::string error;
  Opened* next;
};

std::mutex opened_mutex;
Opened* opened = nullptr;  // never freed: the deciders live as long as the process

constexpr const char* kMeta = "blacklist_lua.decider";

// Returns the decider for settings, opening it on first use; on failure null, with the
// message in error and first set for the first report of it.
bl_decider* open_shared(const char* settings, std::string& error, bool& first) {
  std::lock_guard<std::mutex> lock(opened_mutex);
  for (Opened* o = opened; o != nullptr; o = o->next) {
    if (o->settings == settings) {
      error = o->error;
      first = false;
      return o->decider;
    }
  }
  char message[512] = "";
  bl_decider* d = bl_open(settings, message, sizeof message);
  opened = new Opened{settings, d, d != nullptr ? std::string() : std::string(message), opened};
  error = opened->error;
  first = d == nullptr;
  return d;
}

bl_decider* check_decider(lua_State* L) {
  return *static_cast<bl_decider**>(luaL_checkudata(L, 1, kMeta));
}

// An absent (nil or missing) argument is an absent header.
const char* optional_string(lua_State* L, int index, size_t* length) {
  if (lua_isnoneornil(L, index)) {
    *length = 0;
    return nullptr;
  }
  return luaL_checklstring(L, index, length);
}

int l_open(lua_State* L) {
  const char* settings = luaL_checkstring(L, 1);
  bl_decider* d;
  bool first;
  {
    std::string error;
    d = open_shared(settings, error, first);
    if (d == nullptr) {
      lua_pushnil(L);
      lua_pushlstring(L, error.data(), error.size());
    }
  }
  if (d == nullptr) {
    lua_pushboolean(L, first);
    return 3;
  }
  auto** slot = static_cast<bl_decider**>(lua_newuserdata(L, sizeof(bl_decider*)));
  *slot = d;
  luaL_setmetatable(L, kMeta);
  return 1;
}

int l_decide(lua_State* L) {
  bl_decider* d = check_decider(L);
  size_t remote_len, xff_len, cookies_len;
  const char* remote = optional_string(L, 2, &remote_len);
  const char* xff = optional_string(L, 3, &xff_len);
  const char* cookies = optional_string(L, 4, &cookies_len);
  lua_pushstring(L, bl_decide(d, remote, remote_len, xff, xff_len, cookies, cookies_len));
  return 1;
}

// HAProxy builds one string with its own fetches: "remote|N|xff|cookies", N the length of xff
// in bytes (empty for none), so that any byte may occur in either header. Anything else
// passes.
int l_decide_packed(lua_State* L) {
  bl_decider* d = check_decider(L);
  size_t size;
  const char* s = luaL_checklstring(L, 2, &size);
  const char* end = s + size;
  const char* bar = static_cast<const char*>(std::memchr(s, '|', size));
  if (bar == nullptr) {
    lua_pushliteral(L, "OK");
    return 1;
  }
  const char* remote = s;
  size_t remote_len = static_cast<size_t>(bar - s);
  const char* p = bar + 1;
  size_t xff_len = 0;
  while (p < end && *p >= '0' && *p <= '9' && xff_len <= size) {
    xff_len = xff_len * 10 + static_cast<size_t>(*p - '0');
    ++p;
  }
  if (p >= end || *p != '|' || xff_len > static_cast<size_t>(end - p - 1)) {
    lua_pushliteral(L, "OK");
    return 1;
  }
  const char* xff = p + 1;
  p = xff + xff_len;
  if (p >= end || *p != '|') {
    lua_pushliteral(L, "OK");
    return 1;
  }
  const char* cookies = p + 1;
  lua_pushstring(L,
                 bl_decide(d, remote, remote_len, xff_len != 0 ? xff : nullptr, xff_len,
                           cookies != end ? cookies : nullptr, static_cast<size_t>(end - cookies)));
  return 1;
}

const luaL_Reg kMethods[] = {
    {"decide", l_decide},
    {"decide_packed", l_decide_packed},
    {nullptr, nullptr},
};

const luaL_Reg kFunctions[] = {
    {"open", l_open},
    {nullptr, nullptr},
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int luaopen_blacklist_lua(lua_State* L) {
  if (luaL_newmetatable(L, kMeta) != 0) {
    luaL_newlib(L, kMethods);
    lua_setfield(L, -2, "__index");
  }
  lua_pop(L, 1);
  luaL_newlib(L, kFunctions);
  return 1;
}
