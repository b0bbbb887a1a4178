# A 10 MB attachment written and read through the network store's store
# operations beside the file store's same operations.
if(TARGET pelko AND TARGET msfil AND TARGET dos)
  omail_bench(pelko_att_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pelko_att_bench.cpp DEPS pelko msfil)
  target_compile_definitions(pelko_att_bench PRIVATE OMAIL_PROGRAM_DIR="${OMAIL_PROGRAM_DIR}")
  target_include_directories(pelko_att_bench PRIVATE ${CMAKE_SOURCE_DIR}/dev/rsc/test)
  if(TARGET omail_resources)
    add_dependencies(pelko_att_bench omail_resources)
  endif()
endif()
