# The "e" file cipher in bytes per second beside memcpy of the same buffer,
# and the message-file cipher's type 1 routine.
if(TARGET fil AND TARGET cip)
  omail_bench(cipher_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/cipher_bench.cpp DEPS fil cip)
endif()
