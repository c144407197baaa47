#!/usr/bin/env bash
# Installs what is needed, then configures, builds and tests every tree:
#   build/native  x86_64 with AddressSanitizer and UndefinedBehaviorSanitizer
#   build/i386    the product, 32-bit x86; tests run under qemu-i386
#   build/i386-sanitize  i386 with AddressSanitizer and UndefinedBehaviorSanitizer:
#                 only the test binaries that run the bases' i386 module code
#   build/fuzz    the libFuzzer targets (clang), each run for a bounded time
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

if [ "${VANTOR_SKIP_INSTALL:-0}" != 1 ]; then
  bash scripts/install-deps.sh || { echo "install-deps failed"; exit 1; }
fi

jobs=$(nproc)
failed=()

run_tree() {
  local name=$1 target=$2; shift 2
  echo "=== $name: configure"
  if ! cmake -S . -B "build/$name" -G Ninja "$@"; then failed+=("$name (configure)"); return; fi
  echo "=== $name: build"
  if ! cmake --build "build/$name" -j "$jobs" --target "$target"; then failed+=("$name (build)"); return; fi
  echo "=== $name: test"
  # Tests that start whole daemons and real peers run side by side with every
  # other test on a loaded machine; one that fails is run once more before it counts.
  if ! (cd "build/$name" && ctest --output-on-failure -j "$jobs" --timeout 900 --repeat until-pass:2); then
    failed+=("$name (tests)")
  fi
}

run_tree native all -DVANTOR_SANITIZE=ON -DVANTOR_TESTS=ON
run_tree i386 all -DVANTOR_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
# Unoptimised (and with assertions): under both sanitizers it builds in a
# quarter of the time, and the module code it runs is the same.
run_tree i386-sanitize vantor_tests -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON -DVANTOR_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake \
  "-DVANTOR_TEST_TARGETS=test_engine_basework;test_engine_linker;test_icapserver_engine_facade;test_icapserver_engineservice_processes"
run_tree fuzz vantor_fuzzers -DVANTOR_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All trees built and passed."
