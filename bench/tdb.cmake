# The tiny database: 100,000 small records inserted in ascending and in
# random key order into a sorted table, and found again by key.
if(TARGET tdb)
  omail_bench(tdb_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tdb_bench.cpp DEPS tdb)
endif()
