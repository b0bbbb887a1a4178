# List expansion: 10 recipients expanded through 100 nested lists into 2,000
# and 8,000 names, beside reading the same entries one by one by id.
if(TARGET dir)
  omail_bench(dir_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dir_bench.cpp DEPS dir)
endif()
