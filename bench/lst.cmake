# Sort and find on 10,000-element fixed and variable lists.
if(TARGET lst)
  omail_bench(lst_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/lst_bench.cpp DEPS lst)
endif()
