# QVD import of 10,000 names, flushing after every change (as the
# synchroniser imports) and not (as the directory tool does), beside adding
# the same names straight through directory services.
if(TARGET diradm)
  omail_bench(dau_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/dau_bench.cpp DEPS diradm)
endif()
