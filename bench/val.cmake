# Typed values: a 200-attribute message's values written and read in the
# typed stream form, in MB/s, over an in-memory file.
if(TARGET val)
  omail_bench(val_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/val_bench.cpp DEPS val fstr)
  target_include_directories(val_bench PRIVATE ${CMAKE_SOURCE_DIR}/dev/fstr/test)
endif()
