# The file store: 10,000 messages written into one folder, and that folder
# opened (its index read into the message lists).
if(TARGET msfil)
  omail_bench(msf_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/msf_bench.cpp DEPS msfil)
endif()
