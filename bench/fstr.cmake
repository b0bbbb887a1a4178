# A million field reads and writes through a buffered stream, beside stdio.
if(TARGET xfer AND TARGET dos)
  omail_bench(fstr_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fstr_bench.cpp DEPS xfer)
endif()
