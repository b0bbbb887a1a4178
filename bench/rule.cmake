# The rule compiler on a 4 KB filter query beside Lua 5.4's compiler
# (luaL_loadbuffer, what "luac5.4 -p" runs; Debian's liblua5.4-dev, set up by
# scripts/setup.sh) on Lua source of the same size. Lua is linked into this
# benchmark only.
if(TARGET rule AND TARGET rscclib AND TARGET tm)
  find_path(LUA54_INCLUDE lua.h PATHS /usr/include/lua5.4 NO_DEFAULT_PATH)
  find_library(LUA54_LIB NAMES lua5.4)
  if(LUA54_INCLUDE AND LUA54_LIB)
    omail_bench(rule_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_bench.cpp DEPS rule rscclib tm ${LUA54_LIB})
    target_include_directories(rule_bench PRIVATE ${CMAKE_SOURCE_DIR}/dev/rsc/test ${LUA54_INCLUDE})
    target_compile_definitions(rule_bench PRIVATE OMAIL_RES_DIR="${CMAKE_SOURCE_DIR}/res")
  else()
    message(STATUS "rule_bench skipped: Lua 5.4's headers are missing (scripts/setup.sh installs them)")
  endif()
endif()
