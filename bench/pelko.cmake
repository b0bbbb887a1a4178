# Body-part streams over chunk calls served from memory, beside a buffered
# file stream on the same bytes; folder views over a seeded stand-in root
# beside its bare listings.
if(TARGET pelko AND TARGET dos)
  omail_bench(pelko_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pelko_bench.cpp DEPS pelko)
  # The folder views read the product resource file of the program folder.
  target_compile_definitions(pelko_bench PRIVATE OMAIL_PROGRAM_DIR="${OMAIL_PROGRAM_DIR}")
  target_include_directories(pelko_bench PRIVATE ${CMAKE_SOURCE_DIR}/dev/rsc/test)
  if(TARGET omail_resources)
    add_dependencies(pelko_bench omail_resources)
  endif()
endif()
