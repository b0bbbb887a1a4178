# Message export and import: 1,000 messages with 50 MB of attachments
# exported to a file and imported again, beside a plain copy of the bytes.
if(TARGET wprog)
  omail_bench(exim_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/exim_bench.cpp DEPS wprog dos_testing)
  target_compile_definitions(exim_bench PRIVATE OMAIL_PROGRAM_DIR="${OMAIL_PROGRAM_DIR}")
  add_dependencies(exim_bench omail_resources)
endif()
