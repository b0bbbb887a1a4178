# Locale sort of 10,000 length-prefixed strings and case-blind search of a
# 64 KB text, beside std::sort with strcmp and memmem.
if(TARGET intl)
  omail_bench(intl_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/intl_bench.cpp DEPS intl)
endif()
