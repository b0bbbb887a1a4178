# A download-only run of RIZADAD (-2) of 10,000 network messages into an
# empty laptop store, beside `cp -r` of the same message files, with and
# without a `sync` after it.
if(TARGET pko AND TARGET RIZADAD AND TARGET dizevare)
  omail_bench(sync_download_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/sync_download_bench.cpp DEPS pko)
  target_compile_definitions(sync_download_bench PRIVATE OMAIL_PROGRAM_DIR="${OMAIL_PROGRAM_DIR}")
  add_dependencies(sync_download_bench RIZADAD dizevare)
  if(TARGET omail_resources)
    add_dependencies(sync_download_bench omail_resources)
  endif()
endif()
