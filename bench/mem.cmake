# Memory manager: a mixed workload near the 4096-handle limit, beside the
# same workload on the C++ runtime's allocator.
if(TARGET mem)
  omail_bench(mem_bench SOURCES mem_bench.cpp DEPS mem)
endif()
