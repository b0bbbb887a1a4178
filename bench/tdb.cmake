# The tiny database beside SQLite (Debian's libsqlite3-dev, set up by
# scripts/setup.sh): 100,000 random keys inserted, found and scanned.  SQLite
# is linked into this benchmark only.
if(TARGET tdb)
  find_package(SQLite3)
  if(SQLite3_FOUND)
    omail_bench(tdb_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/tdb_bench.cpp DEPS tdb SQLite::SQLite3)
  else()
    message(STATUS "tdb_bench skipped: SQLite's headers are missing (scripts/setup.sh installs them)")
  endif()
endif()
