# Decimal arithmetic and decimal text (only when those modules are built).
if(TARGET decimal AND TARGET dec)
  omail_bench(decimal_bench SOURCES decimal_bench.cpp DEPS decimal dec)
endif()
