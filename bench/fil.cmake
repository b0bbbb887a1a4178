# The file manager: small sequential reads and writes (the streams' pattern of
# seek-then-read at the recorded position) and the stored-file cipher.
if(TARGET fil)
  omail_bench(fil_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/fil_bench.cpp DEPS fil)
endif()
