#!/usr/bin/env bash
# Installs what is needed, then configures, builds and tests every tree:
#   build/native  x86_64 with AddressSanitizer and UndefinedBehaviorSanitizer
#   build/i386    the product, 32-bit x86; tests run directly, or under
#                 qemu-i386 where the host cannot run 32-bit programs (or with
#                 VANTOR_EMULATE_I386=1: scripts/run-program decides)
#   build/i386-sanitize  i386 with AddressSanitizer and UndefinedBehaviorSanitizer:
#                 only the test binaries that run the bases' i386 module code
#   build/fuzz    the libFuzzer targets (clang), each run for a bounded time
# Each phase prints how long it took, and a table of them closes the run.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

# The compiler cache hits across checkouts in other folders: paths under the
# checkout are hashed relative to the build folder, and the build folder
# itself is not hashed (in a hit from another checkout only the compile
# folder named in the debug information is that checkout's).
export CCACHE_BASEDIR="$top"
export CCACHE_NOHASHDIR=1

timings=()
phase_start=0
phase_begin() { phase_start=$SECONDS; }
phase_end() {
  local took=$((SECONDS - phase_start))
  timings+=("$(printf '%-26s %4d:%02d' "$1" $((took / 60)) $((took % 60)))")
  echo "=== $1 took $((took / 60)) min $((took % 60)) s"
}

if [ "${VANTOR_SKIP_INSTALL:-0}" != 1 ]; then
  phase_begin
  bash scripts/install-deps.sh || { echo "install-deps failed"; exit 1; }
  phase_end install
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
  phase_begin
  if ! cmake -S . -B "build/$name" -G Ninja "$@"; then
    phase_end "$name configure (failed)"; failed+=("$name (configure)"); return
  fi
  phase_end "$name configure"
  echo "=== $name: build"
  phase_begin
  if ! cmake --build "build/$name" -j "$jobs" --target "$target"; then
    phase_end "$name build (failed)"; failed+=("$name (build)"); return
  fi
  phase_end "$name build"
  echo "=== $name: test"
  phase_begin
  if ! run_tests "$name" "build/$name"; then failed+=("$name (tests)"); fi
  phase_end "$name test"
}

# The test trees are linked with lld, much faster than the default linker.
# Debug information is line tables only (-g1): enough for the sanitizers'
# and the backtraces' file:line, and at most half the compile time of -g.
# The native tree compiles at -O1, as the sanitizers' documentation advises:
# their reports are as complete, and the tree builds in half the time of -O2.
# The i386 tree keeps the product's -O2 (debug information does not change
# the code generated), so its tests run the product's code. The test
# binaries' own sources, most of the compile time, are compiled one level
# lower in both (-O0 and -O1); the code under test keeps the tree's level.
# Each test binary is one unity unit: GoogleTest and the project headers its
# sources share are parsed once, not once per file (the native test sources
# took 490 s of CPU instead of 1231 s).
run_tree native all -DVANTOR_SANITIZE=ON -DVANTOR_TESTS=ON -DVANTOR_LINKER=lld \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
  -DVANTOR_TEST_SOURCE_OPTIMIZE=0 -DVANTOR_TEST_UNITY_BATCH=0
run_tree i386 all -DVANTOR_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DVANTOR_LINKER=lld \
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DVANTOR_TEST_SOURCE_OPTIMIZE=1 -DVANTOR_TEST_UNITY_BATCH=0
# Unoptimised (and with assertions): under both sanitizers it builds in a
# quarter of the time, and the module code it runs is the same.
run_tree i386-sanitize vantor_tests -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON -DVANTOR_TESTS=ON \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DVANTOR_LINKER=lld \
  "-DCMAKE_C_FLAGS_DEBUG=-g1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1" -DVANTOR_TEST_UNITY_BATCH=0 \
  "-DVANTOR_TEST_TARGETS=test_engine_basework;test_engine_linker;test_icapserver_engine_facade;test_icapserver_engineservice_processes"
# The fuzz targets keep -O2 (as many runs in their budget as before).
run_tree fuzz vantor_fuzzers -DVANTOR_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVANTOR_LINKER=lld "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"

echo "=== time per phase (min:s)"
for line in "${timings[@]}"; do echo "  $line"; done
echo "  $(printf '%-26s %4d:%02d' total $((SECONDS / 60)) $((SECONDS % 60)))"

for test in "${rerun_passed[@]}"; do echo "PASSED ONLY ON RERUN: $test"; done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All trees built and passed."
