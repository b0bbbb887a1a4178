# Body-part streams over chunk calls served from memory, beside a buffered
# file stream on the same bytes.
if(TARGET pelko AND TARGET dos)
  omail_bench(pelko_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/pelko_bench.cpp DEPS pelko)
endif()
