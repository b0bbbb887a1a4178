# Importing 1,000 unnamed reminders from a rule export file into a set that
# already holds 1,000 (each is matched against the stored ones by its folder
# and message), beside the same import into an empty set.
if(TARGET rule AND TARGET rscclib AND TARGET msfil)
  omail_bench(rule_xfile_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rule_xfile_bench.cpp DEPS rule rscclib msfil tm dos)
  target_include_directories(rule_xfile_bench PRIVATE ${CMAKE_SOURCE_DIR}/dev/rsc/test ${CMAKE_SOURCE_DIR}/dev/rule/test)
  target_compile_definitions(rule_xfile_bench PRIVATE OMAIL_RES_DIR="${CMAKE_SOURCE_DIR}/res")
endif()
