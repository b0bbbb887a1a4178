# The file store: messages written into one folder beside a Maildir-like
# writer with the same commits, and a folder of 10,000 opened (its index read
# into the message lists).
if(TARGET msfil)
  omail_bench(msf_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/msf_bench.cpp DEPS msfil)
endif()
