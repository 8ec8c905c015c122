# What "cmake --install" puts where, under any prefix (a hand install in /usr/local, the Debian
# packages in /usr). The tree's deploy/ files name the hand install's paths (/usr/local/bin,
# /usr/local/lib/...), which its walkthrough and tests use as they stand; the copies that get
# installed (units, Apache's filter wrapper, the examples) are rewritten here, at configure time,
# to the paths of the prefix they are installed under.
include(GNUInstallDirs)

# Relative to the prefix, or absolute: Debian 12 keeps units in /lib/systemd/system.
set(BLACKLIST_SYSTEMD_UNITDIR "lib/systemd/system" CACHE STRING
    "where the systemd units are installed (relative to the prefix, or absolute)")
set(BLACKLIST_LUA_MODULEDIR "${CMAKE_INSTALL_LIBDIR}/lua/5.3")

# Old and new texts, most specific first. The in-process examples read the secret file after
# the settings, as the units do; the packages always make it.
set(BLACKLIST_REWRITE_FROM
    "/usr/local/lib/blacklist/blacklist-filter"
    "/usr/local/lib/blacklist/?.so"
    "/usr/local/lib/blacklist/blacklist_lua.so"
    "/usr/local/lib/blacklist/"
    "/usr/local/lib/libblacklist_decide.so"
    "/usr/local/bin/"
    "\"/etc/blacklist/blacklist.env\""
    "/etc/blacklist/")
set(BLACKLIST_REWRITE_TO
    "${CMAKE_INSTALL_FULL_LIBEXECDIR}/blacklist/blacklist-filter"
    "${CMAKE_INSTALL_PREFIX}/${BLACKLIST_LUA_MODULEDIR}/?.so"
    "${CMAKE_INSTALL_PREFIX}/${BLACKLIST_LUA_MODULEDIR}/blacklist_lua.so"
    "${CMAKE_INSTALL_PREFIX}/${BLACKLIST_LUA_MODULEDIR}/"
    "${CMAKE_INSTALL_FULL_LIBDIR}/libblacklist_decide.so"
    "${CMAKE_INSTALL_FULL_BINDIR}/"
    "\"/etc/blacklist/blacklist.env:/etc/blacklist/secret.env\""
    "${CMAKE_INSTALL_FULL_SYSCONFDIR}/blacklist/")

# Writes deploy/<file> with the paths rewritten to ${CMAKE_BINARY_DIR}/installed/<file> and
# returns that path in out; a change to the source configures again.
function(blacklist_rewritten file out)
  set(source "${CMAKE_SOURCE_DIR}/deploy/${file}")
  file(READ "${source}" text)
  list(LENGTH BLACKLIST_REWRITE_FROM count)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    list(GET BLACKLIST_REWRITE_FROM ${i} from)
    list(GET BLACKLIST_REWRITE_TO ${i} to)
    string(REPLACE "${from}" "${to}" text "${text}")
  endforeach()
  set(dest "${CMAKE_BINARY_DIR}/installed/${file}")
  file(WRITE "${dest}" "${text}")
  set_property(DIRECTORY "${CMAKE_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${source}")
  set(${out} "${dest}" PARENT_SCOPE)
endfunction()

install(TARGETS blacklist blacklistctl blacklist-challenge blacklist-spoa
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS blacklist_decide LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES lib/inprocess/blacklist_decide.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# On Lua 5.3's default cpath when the prefix is /usr or /usr/local.
install(TARGETS blacklist_lua LIBRARY DESTINATION ${BLACKLIST_LUA_MODULEDIR})

blacklist_rewritten(apache/blacklist-filter filter)
install(PROGRAMS ${filter} DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/blacklist)
foreach(unit systemd/blacklist.service systemd/blacklist-challenge.service
        haproxy-spoe/blacklist-spoa.service)
  blacklist_rewritten(${unit} installed)
  install(FILES ${installed} DESTINATION ${BLACKLIST_SYSTEMD_UNITDIR})
endforeach()
# No secret in it (that is secret.env, made at install), so anyone may read it.
blacklist_rewritten(systemd/blacklist.env env)
install(FILES ${env} DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/blacklist)

# The hand-written manual pages, once they are in the tree.
if(EXISTS "${CMAKE_SOURCE_DIR}/man")
  file(GLOB pages1 CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/man/*.1")
  file(GLOB pages5 CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/man/*.5")
  install(FILES ${pages1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${pages5} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)
endif()

# Every deploy/ folder as an example, with the installed paths.
file(GLOB_RECURSE examples CONFIGURE_DEPENDS RELATIVE "${CMAKE_SOURCE_DIR}/deploy"
     "${CMAKE_SOURCE_DIR}/deploy/*")
foreach(file ${examples})
  blacklist_rewritten(${file} installed)
  get_filename_component(folder ${file} DIRECTORY)
  install(FILES ${installed} DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples/${folder})
endforeach()
