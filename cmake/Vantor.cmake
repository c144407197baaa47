# Helpers shared by every component's CMakeLists.txt.
#
#   vantor_add_test(NAME <target> SOURCES <files...> LIBS <libs...>)
#     A GoogleTest binary; each TEST becomes a CTest test. In the i386 trees
#     CTest runs it through scripts/run-program: directly, or under qemu-i386
#     where the host cannot run 32-bit programs (or with VANTOR_EMULATE_I386=1).
#     With VANTOR_TEST_TARGETS set, only the binaries it names are built
#     (target vantor_tests) and run; the others are still defined, so that
#     the lists which refer to them need no guard.
#   vantor_test_group(TARGET <target> TESTS <filter> [COST <n>] [TREE native|i386])
#     The tests of a vantor_add_test binary that `filter` (GoogleTest's
#     --gtest_filter syntax, without '-') names: with COST, CTest starts them
#     before the tests of a lower cost (a tree tested for the first time has
#     no measured costs, and a long test started last holds the end of the
#     run); with TREE, they are CTest tests only in the 64-bit trees (native)
#     or only in the 32-bit ones (i386), and stay in the binary for a run by
#     hand. The binary's other tests are CTest tests of every tree, of cost 0.
#   vantor_add_fuzzer(NAME <target> SOURCES <files...> LIBS <libs...>
#                     CORPUS <dir> [SECONDS <n>])
#     A libFuzzer target, built only in the fuzz tree (VANTOR_FUZZ=ON); a CTest
#     test runs it over a copy of the committed seed corpus for a bounded time.
#     Without SECONDS the target gets an even share of VANTOR_FUZZ_BUDGET, so
#     adding targets does not lengthen the test command.
#   vantor_finish_fuzzers()
#     Called once after every component: writes each target's share.

set(VANTOR_FUZZ_BUDGET 300 CACHE STRING
  "Seconds that all fuzz targets together run in the test command")
set(VANTOR_FUZZ_MIN_SECONDS 10 CACHE STRING "The least time one fuzz target runs")

set(VANTOR_TEST_TARGETS "" CACHE STRING
  "Test binaries that this tree builds and runs (empty: every one)")
# The test command compiles the test binaries' own sources (the tests, not
# the libraries and programs that they test) at a lower level: they are most
# of the compile time, and the code under test keeps the tree's level.
set(VANTOR_TEST_SOURCE_OPTIMIZE "" CACHE STRING
  "Optimisation level of the test binaries' own sources, e.g. 1 for -O1 (empty: the tree's)")
set(VANTOR_TEST_UNITY_BATCH "" CACHE STRING
  "Test sources compiled together in one unit of a unity build (empty: one unit per file)")
if(VANTOR_TESTS AND NOT TARGET vantor_tests)
  add_custom_target(vantor_tests)
endif()

# The fuzz tree builds only what its fuzz targets need.
if(VANTOR_FUZZ AND NOT TARGET vantor_fuzzers)
  add_custom_target(vantor_fuzzers)
endif()

# Replaces the C++ sources in the list named `var` by units that include
# VANTOR_TEST_UNITY_BATCH of them each (0: all). The units name the sources
# relative to the top of the checkout (which is on every test's include
# path), so that a unit compiles the same in every checkout and the compiler
# cache hits across folders; CMake's own unity files name them by absolute
# paths. A unit is rewritten only when its text changes.
function(vantor_unity_sources name var)
  set(kept)
  set(units)
  set(text "")
  set(count 0)
  set(index 0)
  foreach(source ${${var}})
    get_filename_component(path ${source} ABSOLUTE)
    if(NOT path MATCHES "\\.cpp$")
      list(APPEND kept ${source})
      continue()
    endif()
    file(RELATIVE_PATH relative ${CMAKE_SOURCE_DIR} ${path})
    string(APPEND text "#include \"${relative}\"\n")
    math(EXPR count "${count} + 1")
    if(VANTOR_TEST_UNITY_BATCH GREATER 0 AND count EQUAL VANTOR_TEST_UNITY_BATCH)
      set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_${index}.cpp)
      file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
      list(APPEND units ${unit})
      set(text "")
      set(count 0)
      math(EXPR index "${index} + 1")
    endif()
  endforeach()
  if(count GREATER 0)
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${name}_unity_${index}.cpp)
    file(CONFIGURE OUTPUT ${unit} CONTENT "${text}" @ONLY)
    list(APPEND units ${unit})
  endif()
  set(${var} ${units} ${kept} PARENT_SCOPE)
endfunction()

function(vantor_add_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT VANTOR_TESTS)
    return()
  endif()
  set(sources ${T_SOURCES})
  if(NOT VANTOR_TEST_UNITY_BATCH STREQUAL "")
    vantor_unity_sources(${T_NAME} sources)
  endif()
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vantor_testsupport vantor_processguard GTest::gmock GTest::gtest_main)
  if(NOT VANTOR_TEST_SOURCE_OPTIMIZE STREQUAL "")
    target_compile_options(${T_NAME} PRIVATE -O${VANTOR_TEST_SOURCE_OPTIMIZE})
  endif()
  if(NOT VANTOR_TEST_UNITY_BATCH STREQUAL "")
    # The unit includes the test sources, so GCC takes a test fixture in an
    # anonymous namespace for one declared in a header and warns.
    target_compile_options(${T_NAME} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  if(VANTOR_TEST_TARGETS AND NOT T_NAME IN_LIST VANTOR_TEST_TARGETS)
    set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL ON)
    return()
  endif()
  add_dependencies(vantor_tests ${T_NAME})
  # The tests that no group names are discovered once the whole folder has
  # been read, and so every group of the binary.
  set_property(TARGET ${T_NAME} PROPERTY VANTOR_TEST_GROUPS "")
  cmake_language(EVAL CODE "cmake_language(DEFER CALL vantor_discover_rest [[${T_NAME}]])")
endfunction()

function(vantor_discover_rest target)
  get_property(named TARGET ${target} PROPERTY VANTOR_TEST_GROUPS)
  # A group of every test left ("*") leaves none.
  if(named MATCHES "(^|:)\\*$")
    return()
  endif()
  if(named)
    set(named "-${named}")
  endif()
  vantor_discover_tests(${target} "${named}" 0)
endfunction()

# CTest tests of the binary's tests that `filter` selects.
function(vantor_discover_tests target filter cost)
  set(args)
  if(filter)
    set(args TEST_FILTER ${filter})
  endif()
  gtest_discover_tests(${target} ${args}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120
    PROPERTIES TIMEOUT 600 COST ${cost})
endfunction()

function(vantor_test_group)
  cmake_parse_arguments(G "" "TARGET;TESTS;COST;TREE" "" ${ARGN})
  if(NOT TARGET ${G_TARGET})
    return()
  endif()
  get_property(groups TARGET ${G_TARGET} PROPERTY VANTOR_TEST_GROUPS SET)
  if(NOT groups)
    return()
  endif()
  if(G_TREE AND NOT G_TREE MATCHES "^(native|i386)$")
    message(FATAL_ERROR "vantor_test_group: TREE is native or i386, not ${G_TREE}")
  endif()
  # A group of its binary's other tests: those the filters before it named
  # are left out.
  get_property(named TARGET ${G_TARGET} PROPERTY VANTOR_TEST_GROUPS)
  set(filter ${G_TESTS})
  if(named)
    string(APPEND filter "-${named}")
  endif()
  if(named)
    set(named "${named}:${G_TESTS}")
  else()
    set(named "${G_TESTS}")
  endif()
  set_property(TARGET ${G_TARGET} PROPERTY VANTOR_TEST_GROUPS "${named}")
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(tree i386)
  else()
    set(tree native)
  endif()
  if(G_TREE AND NOT G_TREE STREQUAL tree)
    return()
  endif()
  if(NOT G_COST)
    set(G_COST 0)
  endif()
  vantor_discover_tests(${G_TARGET} "${filter}" ${G_COST})
endfunction()

function(vantor_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;CORPUS;SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT VANTOR_FUZZ)
    return()
  endif()
  # A target without its own time reads its share of the budget from a file
  # that vantor_finish_fuzzers() writes once the number of targets is known.
  if(NOT F_SECONDS)
    set(F_SECONDS ${CMAKE_BINARY_DIR}/fuzz-share-seconds)
    set_property(GLOBAL APPEND PROPERTY VANTOR_SHARED_FUZZERS ${F_NAME})
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(vantor_fuzzers ${F_NAME})
  add_test(NAME ${F_NAME}
    COMMAND ${CMAKE_SOURCE_DIR}/scripts/run-fuzzer $<TARGET_FILE:${F_NAME}> ${F_CORPUS} ${F_SECONDS})
  set_tests_properties(${F_NAME} PROPERTIES TIMEOUT 900)
endfunction()

function(vantor_finish_fuzzers)
  if(NOT VANTOR_FUZZ)
    return()
  endif()
  get_property(shared GLOBAL PROPERTY VANTOR_SHARED_FUZZERS)
  list(LENGTH shared count)
  if(count EQUAL 0)
    return()
  endif()
  math(EXPR share "${VANTOR_FUZZ_BUDGET} / ${count}")
  if(share LESS VANTOR_FUZZ_MIN_SECONDS)
    set(share ${VANTOR_FUZZ_MIN_SECONDS})
  endif()
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-share-seconds "${share}\n")
  message(STATUS "Fuzz targets: ${count} sharing ${VANTOR_FUZZ_BUDGET} s, ${share} s each")
endfunction()
