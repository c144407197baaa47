# Helpers shared by every component's CMakeLists.txt.
#
#   vantor_add_test(NAME <target> SOURCES <files...> LIBS <libs...>)
#     A GoogleTest binary; each TEST becomes a CTest test. In the i386 tree
#     CTest runs it through qemu-i386.
#   vantor_add_fuzzer(NAME <target> SOURCES <files...> LIBS <libs...>
#                     CORPUS <dir> [SECONDS <n>])
#     A libFuzzer target, built only in the fuzz tree (VANTOR_FUZZ=ON); a CTest
#     test runs it over a copy of the committed seed corpus for a bounded time.

set(VANTOR_FUZZ_SECONDS 30 CACHE STRING "How long each fuzz target runs in the test command")

# The fuzz tree builds only what its fuzz targets need.
if(VANTOR_FUZZ AND NOT TARGET vantor_fuzzers)
  add_custom_target(vantor_fuzzers)
endif()

function(vantor_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VANTOR_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vantor_testsupport GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${T_NAME}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600)
endfunction()

function(vantor_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT VANTOR_FUZZ)
    return()
  endif()
  if(NOT F_SECONDS)
    set(F_SECONDS ${VANTOR_FUZZ_SECONDS})
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(vantor_fuzzers ${F_NAME})
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${F_NAME}> ${F_CORPUS} ${F_SECONDS})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 900)
endfunction()
