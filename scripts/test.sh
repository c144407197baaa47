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
rerun_passed=()

# Runs the tests of a build tree. Tests that start whole daemons and real
# peers run side by side with every other test on a loaded machine; the tests
# that failed are run once more before they count. A test that passes only on
# that second run is named (here and again at the end), so that a race in the
# product or in a test is never hidden behind the rerun.
run_tests() {
  local name=$1 dir=$2
  local ctest_args=(--output-on-failure -j "$jobs" --timeout 900)
  local list="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$list"
  (cd "$dir" && ctest "${ctest_args[@]}") && return 0
  # Without a list of failed tests ctest itself failed: nothing to rerun.
  [ -s "$list" ] || return 1
  local first
  first=$(sed 's/^[0-9]*://' "$list")
  echo "=== $name: rerunning the failed tests once:" $first
  local still=""
  if ! (cd "$dir" && ctest "${ctest_args[@]}" --rerun-failed); then
    # ctest rewrites the list only when some test failed again.
    still=$(sed 's/^[0-9]*://' "$list")
  fi
  local test
  while IFS= read -r test; do
    [ -n "$test" ] || continue
    if ! grep -qxF -- "$test" <<<"$still"; then
      echo "PASSED ONLY ON RERUN: $test ($name)"
      rerun_passed+=("$test ($name)")
    fi
  done <<<"$first"
  [ -z "$still" ]
}

run_tree() {
  local name=$1 target=$2; shift 2
  echo "=== $name: configure"
  if ! cmake -S . -B "build/$name" -G Ninja "$@"; then failed+=("$name (configure)"); return; fi
  echo "=== $name: build"
  if ! cmake --build "build/$name" -j "$jobs" --target "$target"; then failed+=("$name (build)"); return; fi
  echo "=== $name: test"
  if ! run_tests "$name" "build/$name"; then failed+=("$name (tests)"); fi
}

run_tree native all -DVANTOR_SANITIZE=ON -DVANTOR_TESTS=ON
run_tree i386 all -DVANTOR_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake
# Unoptimised (and with assertions): under both sanitizers it builds in a
# quarter of the time, and the module code it runs is the same.
run_tree i386-sanitize vantor_tests -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON -DVANTOR_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake \
  "-DVANTOR_TEST_TARGETS=test_engine_basework;test_engine_linker;test_icapserver_engine_facade;test_icapserver_engineservice_processes"
run_tree fuzz vantor_fuzzers -DVANTOR_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++

for test in "${rerun_passed[@]}"; do echo "PASSED ONLY ON RERUN: $test"; done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All trees built and passed."
