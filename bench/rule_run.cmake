# The interpreter: a tight loop of a million steps under rulRun beside the
# same loop run by Lua 5.4 (Debian's liblua5.4-dev, set up by
# scripts/setup.sh), and a folder search over 10,000 messages of a file-store
# mailbox, by a condition the store settles by itself and by one evaluated
# message by message.
if(TARGET rule AND TARGET rscclib AND TARGET tm AND TARGET msfil)
  find_path(LUA54_RUN_INCLUDE lua.h PATHS /usr/include/lua5.4 NO_DEFAULT_PATH)
  find_library(LUA54_RUN_LIB NAMES lua5.4)
  if(LUA54_RUN_INCLUDE AND LUA54_RUN_LIB)
    omail_bench(rule_run_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_run_bench.cpp
                DEPS rule rscclib tm msfil dos ${LUA54_RUN_LIB})
    target_include_directories(rule_run_bench PRIVATE ${CMAKE_SOURCE_DIR}/dev/rsc/test ${LUA54_RUN_INCLUDE})
    target_compile_definitions(rule_run_bench PRIVATE OMAIL_RES_DIR="${CMAKE_SOURCE_DIR}/res")
  else()
    message(STATUS "rule_run_bench skipped: Lua 5.4's headers are missing (scripts/setup.sh installs them)")
  endif()
endif()
