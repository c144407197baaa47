# The product build: 32-bit x86 code built on an x86_64 host. CTest starts
# the test binaries through scripts/run-program (CMAKE_CROSSCOMPILING_EMULATOR,
# also for gtest_discover_tests), which decides at each start: directly
# where the host runs 32-bit programs, through qemu-i386 where it cannot or
# where VANTOR_EMULATE_I386=1 asks for it. Nothing of that choice is kept
# in the build tree, so changing the variable needs no new configure.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")

get_filename_component(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/run-program ABSOLUTE)

# Headers and libraries come from the host's multiarch folders.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_PREFIX_PATH /usr/lib/i386-linux-gnu/cmake)
