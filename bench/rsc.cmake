# Resource lookups: both binary searches over a large map, items already loaded.
if(TARGET rsc AND TARGET rscclib)
  omail_bench(rsc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/rsc_bench.cpp DEPS rsc rscclib)
endif()
