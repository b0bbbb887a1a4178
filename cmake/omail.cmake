# Helpers shared by every module's CMakeLists.txt.
#
#   omail_library(mem SOURCES src/mem.cpp DEPS omtypes win)
#     a static library named after the module; its src/ folder is its public include path.
#   omail_test(mem_test SOURCES test/mem_test.cpp DEPS mem)
#     a GoogleTest program registered with CTest; it runs with the test folder as working directory.
#   omail_program(RIZADAD SOURCES src/main.cpp DEPS core)
#     a program in the program directory (build/bin).

function(omail_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
endfunction()

function(omail_test name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    OMAIL_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test"
    OMAIL_PROGRAM_DIR="${OMAIL_PROGRAM_DIR}"
    OMAIL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/test
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT 300)
endfunction()

function(omail_program name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
endfunction()

#   omail_fuzz(rsc_fuzz SOURCES test/rsc_fuzz.cpp DEPS rsc)
#     a libFuzzer program in build/fuzz, built only by clang (scripts/fuzz.sh
#     configures that build and runs them).
function(omail_fuzz name)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/dev/util/test ${CMAKE_CURRENT_SOURCE_DIR}/test)
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_compile_definitions(${name} PRIVATE
    OMAIL_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}/test"
    OMAIL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()
