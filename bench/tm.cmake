# Date and time: a million time values to local fields and back, beside the C library.
if(TARGET tm)
  omail_bench(tm_bench SOURCES tm_bench.cpp DEPS tm)
endif()
