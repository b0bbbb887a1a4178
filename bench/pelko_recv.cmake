# Receiving new network mail into the file store through DEROZ's poll and the
# transport driver, beside a Maildir-like writer with the same commits.
if(TARGET pelko AND TARGET msfil AND TARGET dos)
  omail_bench(pelko_recv_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pelko_recv_bench.cpp DEPS pelko msfil)
  target_compile_definitions(pelko_recv_bench PRIVATE OMAIL_PROGRAM_DIR="${OMAIL_PROGRAM_DIR}")
  target_include_directories(pelko_recv_bench PRIVATE ${CMAKE_SOURCE_DIR}/dev/rsc/test)
  if(TARGET omail_resources)
    add_dependencies(pelko_recv_bench omail_resources)
  endif()
endif()
