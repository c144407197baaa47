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
  timings+=("$(printf '%-34s %4d:%02d' "$1" $((took / 60)) $((took % 60)))")
  echo "=== $1 took $((took / 60)) min $((took % 60)) s"
}

if [ "${VANTOR_SKIP_INSTALL:-0}" != 1 ]; then
  phase_begin
  bash scripts/install-deps.sh || { echo "install-deps failed"; exit 1; }
  phase_end install
fi

# Whether the host runs 32-bit x86 programs is probed once for the whole
# run, not at every start of a program through scripts/run-program.
if scripts/run-program --host-runs-i386; then
  export VANTOR_HOST_RUNS_I386=yes
else
  export VANTOR_HOST_RUNS_I386=no
fi

jobs=$(nproc)
failed=()
rerun_passed=()

# >>> steps (a test of the stops, tests/support/ProcessGuard_test.cpp, runs
# the text between these two lines)
# The long steps (builds, test runs) run in process groups of their own,
# which end with the command however it is stopped. A SIGTERM or SIGINT
# acts at once: the command waits for its steps with `wait`, which a trapped
# signal ends, where a step in the foreground would hold the trap until the
# step returned; the trap stops the steps' groups. A SIGKILL, to the command
# or to its process group, runs no trap: there a watcher inside each step's
# group stops the group once the step's leader has lost the command as its
# parent.
script_pid=$$

# The parent process id of a process, or nothing when it has ended.
parent_of() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  stat=${stat##*) }
  set -- $stat
  echo "$2"
}

# Whether a live process other than this shell is in the process group.
# Read here, without a command of its own, which would be one.
group_has_others() {
  local file stat fields
  for file in /proc/[0-9]*/stat; do
    read -r stat 2>/dev/null <"$file" || continue
    stat=${stat##*) }
    read -r -a fields <<<"$stat"
    [ "${fields[2]}" = "$1" ] && [ "${fields[0]}" != Z ] && [ "${file//[^0-9]/}" != "$BASHPID" ] && return 0
  done
  return 1
}

# The start time of a process that runs (/proc's clock ticks), in
# `started_at`; a failure once it has ended. Read without a command of its
# own, as in group_has_others.
start_time() {
  local stat fields
  started_at=""
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  read -r -a fields <<<"$stat"
  [ "${fields[0]}" != Z ] || return 1
  started_at=${fields[19]}
}
start_time "$script_pid"
script_start=$started_at

# Whether the command still runs: its number with the start time it had,
# not a later process given the number.
command_runs() { start_time "$script_pid" && [ "$started_at" = "$script_start" ]; }

# Stops what else of the group runs: SIGTERM, and with `kill_too` SIGKILL
# to the whole group (this watcher included) after 5 s.
stop_group() {
  local leader=$1 kill_too=$2 tries=0
  while group_has_others "$leader"; do
    [ "$kill_too" = yes ] || { kill -TERM -- -"$leader" 2>/dev/null; return 0; }
    if [ "$tries" -ge 10 ]; then kill -KILL -- -"$leader" 2>/dev/null; exit 0; fi
    [ "$tries" -eq 0 ] && kill -TERM -- -"$leader" 2>/dev/null
    tries=$((tries + 1))
    sleep 0.5
  done
}

# Runs in a step's group beside its leader: while the leader runs as the
# command's child, nothing; then what else of the group still runs gets a
# SIGTERM. The watcher stays in the group until the command has ended: a
# group's number is not given to another process while the group has a
# member, and the command signals its steps' groups by number (stop_steps
# may still name a step that has ended but that it has not waited for yet),
# which then reaches only this watcher, which ignores it, and what is left
# of the step. Once the command has ended, and nothing signals the number
# any more, the rest of the group is stopped (SIGTERM, SIGKILL after 5 s).
watch_group() {
  local leader=$1
  trap '' TERM INT HUP
  while [ "$(parent_of "$leader")" = "$script_pid" ]; do sleep 1; done
  stop_group "$leader" no
  while command_runs; do sleep 1; done
  stop_group "$leader" yes
  exit 0
}

# Starts a command in the background as a step: in a process group of its
# own (led by the subshell that runs it, $started), watched as above.
start_step() {
  set -m
  (
    leader=$BASHPID
    watch_group "$leader" </dev/null >/dev/null 2>&1 &
    "$@"
  ) &
  started=$!
  set +m
}

# The steps that run now: the one waited for, and the background builds.
step=""
builder=""
stop_steps() {
  local group
  for group in $step $builder; do kill -TERM -- -"$group" 2>/dev/null; done
  return 0
}
trap stop_steps EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Runs a command as a step and waits for it; its status.
run_job() {
  start_step "$@" </dev/null
  step=$started
  wait "$step"
  local status=$?
  step=""
  return $status
}
# <<< steps

# >>> tests (a test of the summary check, tests/support/ProcessGuard_test.cpp,
# runs the text between these two lines after the steps above)
# Runs ctest in the tree $1 with the arguments after $2; what it prints goes
# to the command's output and into the file $2 as well.
ctest_in() {
  local dir=$1 log=$2
  shift 2
  cd "$dir" && ctest "$@" | tee "$log"
}

# Whether a ctest run that printed into `log` and ended with `status` got
# to its summary ("N% tests passed, M tests failed out of T"); when it did
# not (killed by a signal, as by a test that signals its own process group,
# or ended by an error of its own), says so: the tests after the point it
# reached never ran.
ctest_summarised() {
  local name=$1 status=$2 log=$3 signal=""
  grep -Eq '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" 2>/dev/null && return 0
  if [ "$status" -gt 128 ]; then signal=$(kill -l "$((status - 128))" 2>/dev/null); fi
  if [ -n "$signal" ]; then
    echo "$name: ctest ended by SIG${signal#SIG} before its summary"
  else
    echo "$name: ctest ended with status $status before its summary"
  fi
  return 1
}

# Runs the tests of a build tree. Tests that start whole daemons and real
# peers run side by side with every other test on a loaded machine; the tests
# that failed are run once more before they count. A test that passes only on
# that second run is named (here and again at the end), so that a race in the
# product or in a test is never hidden behind the rerun. A run that ended
# before its summary fails the tree, and is not rerun.
run_tests() {
  local name=$1 dir=$2
  local ctest_args=(--output-on-failure -j "$jobs" --timeout 900)
  local list="$dir/Testing/Temporary/LastTestsFailed.log"
  local log status
  log="$(cd "$dir" && pwd)/ctest-output.log" || return 1
  rm -f "$list"
  run_job ctest_in "$dir" "$log" "${ctest_args[@]}"
  status=$?
  ctest_summarised "$name" "$status" "$log" || return 1
  [ "$status" -eq 0 ] && return 0
  # Without a list of failed tests ctest itself failed: nothing to rerun.
  [ -s "$list" ] || return 1
  local first
  first=$(sed 's/^[0-9]*://' "$list")
  echo "=== $name: rerunning the failed tests once:" $first
  local still=""
  run_job ctest_in "$dir" "$log" "${ctest_args[@]}" --rerun-failed
  status=$?
  ctest_summarised "$name" "$status" "$log" || return 1
  # ctest rewrites the list only when some test failed again.
  [ "$status" -eq 0 ] || still=$(sed 's/^[0-9]*://' "$list")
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
# <<< tests

# The trees after the first are configured and built one after another in
# the background while the trees before them are tested, at idle priority
# (CPU and disk): most test time is spent waiting on daemons, peers and
# timers, and the build takes only the CPU that the tests leave. A tree's
# tests start once its own build has ended; its build output is printed
# then. Each build reports how long it took and how long the tests waited
# for it.
logs="build/logs"
mkdir -p "$logs"
rm -f "$logs"/*.status "$logs"/*.took

# Configures and builds a tree; writes its status and times to $logs/NAME.*.
build_tree() {
  local name=$1 target=$2; shift 2
  local start=$SECONDS status=ok
  rm -f "$logs/$name.status" "$logs/$name.took"
  echo "=== $name: configure"
  if ! cmake -S . -B "build/$name" -G Ninja "$@"; then
    status=configure
  else
    echo "=== $name: build"
    cmake --build "build/$name" -j "$jobs" --target "$target" || status=build
  fi
  echo $((SECONDS - start)) >"$logs/$name.took"
  echo "$status" >"$logs/$name.status"
}

# Builds more of a tree that build_tree made, without configuring it again
# (its tests may run meanwhile: this adds only what they do not use); the
# same records under NAME.
build_more() {
  local name=$1 tree=$2 target=$3
  local start=$SECONDS status=ok
  rm -f "$logs/$name.status" "$logs/$name.took"
  # A tree whose own build failed has already failed the command.
  [ "$(cat "$logs/$tree.status" 2>/dev/null)" = ok ] || return 0
  echo "=== $name: build"
  cmake --build "build/$tree" -j "$jobs" --target "$target" || status=build
  echo $((SECONDS - start)) >"$logs/$name.took"
  echo "$status" >"$logs/$name.status"
}

# Lowers the priority of the calling shell and of every process it starts.
lower_priority() {
  chrt --idle --pid 0 "$BASHPID" >/dev/null 2>&1 || renice -n 19 -p "$BASHPID" >/dev/null 2>&1
  ionice -c 3 -p "$BASHPID" >/dev/null 2>&1
  return 0
}

# Builds the trees of the list (name target args, one tree per line, fields
# separated by tabs; or "more name tree target" for build_more) in order,
# at idle priority.
build_trees() {
  lower_priority
  while IFS=$'\t' read -r -a tree; do
    if [ "${tree[0]}" = more ]; then
      build_more "${tree[@]:1}" >"$logs/${tree[1]}.build.log" 2>&1 </dev/null
      continue
    fi
    build_tree "${tree[@]}" >"$logs/${tree[0]}.build.log" 2>&1 </dev/null
  done <<<"$1"
}

# Builds them in the background, as a step that ends with the command.
background_builds() {
  start_step build_trees "$1" </dev/null
  builder=$started
}

# Waits for a tree's build, prints its output and records its times.
wait_build() {
  local name=$1 start=$SECONDS
  while [ ! -e "$logs/$name.status" ]; do
    if ! kill -0 "$builder" 2>/dev/null && [ ! -e "$logs/$name.status" ]; then
      echo "build-$name-vanished" >"$logs/$name.status"
      break
    fi
    sleep 1
  done
  local waited=$((SECONDS - start)) took status
  took=$(cat "$logs/$name.took" 2>/dev/null || echo 0)
  status=$(cat "$logs/$name.status")
  cat "$logs/$name.build.log" 2>/dev/null
  timings+=("$(printf '%-34s %4d:%02d (waited %d:%02d)' "$name build" $((took / 60)) $((took % 60)) \
    $((waited / 60)) $((waited % 60)))")
  local what="configure and build"
  case $name in *-benchmarks) what=build ;; esac
  echo "=== $name $what took $((took / 60)) min $((took % 60)) s," \
    "beside the tests before it; waited for it $((waited / 60)) min $((waited % 60)) s"
  [ "$status" = ok ] && return 0
  failed+=("$name ($status)")
  return 1
}

test_tree() {
  local name=$1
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
# The trees build first what their tests run (target vantor_tests: the test
# binaries with every program, tool and file they start or read); the rest
# of each tree, the benchmarks, which no test runs, is built last, after
# the fuzz tree, in the background where the tests leave the CPU idle, and
# a failure to build it fails the command as before. In the foreground the
# native benchmarks took some 190 s of the 1,400 s of compiling.
native=(native vantor_tests -DVANTOR_SANITIZE=ON -DVANTOR_TESTS=ON -DVANTOR_LINKER=lld
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"
  -DVANTOR_TEST_SOURCE_OPTIMIZE=0 -DVANTOR_TEST_UNITY_BATCH=0)
i386=(i386 vantor_tests -DVANTOR_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DVANTOR_LINKER=lld
  "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
  -DVANTOR_TEST_SOURCE_OPTIMIZE=1 -DVANTOR_TEST_UNITY_BATCH=0)
# Unoptimised (and with assertions): under both sanitizers it builds in a
# quarter of the time, and the module code it runs is the same.
i386_sanitize=(i386-sanitize vantor_tests -DCMAKE_BUILD_TYPE=Debug -DVANTOR_SANITIZE=ON -DVANTOR_TESTS=ON
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DVANTOR_LINKER=lld
  "-DCMAKE_C_FLAGS_DEBUG=-g1" "-DCMAKE_CXX_FLAGS_DEBUG=-g1" -DVANTOR_TEST_UNITY_BATCH=0
  "-DVANTOR_TEST_TARGETS=test_engine_basework;test_engine_linker;test_icapserver_engine_facade;test_icapserver_engineservice_processes")
# The fuzz targets keep -O2 (as many runs in their budget as before).
fuzz=(fuzz vantor_fuzzers -DVANTOR_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++
  -DVANTOR_LINKER=lld "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG")

tree_line() { local IFS=$'\t'; echo "$*"; }

# The first tree is built in the foreground, with the whole machine.
phase_begin
run_job build_tree "${native[@]}"
phase_end "native configure and build"
native_ok=$(cat "$logs/native.status")
[ "$native_ok" = ok ] || failed+=("native ($native_ok)")

background_builds "$(tree_line "${i386[@]}")
$(tree_line "${i386_sanitize[@]}")
$(tree_line "${fuzz[@]}")
$(tree_line more native-benchmarks native all)
$(tree_line more i386-benchmarks i386 all)"

[ "$native_ok" = ok ] && test_tree native
for name in i386 i386-sanitize fuzz; do
  wait_build "$name" && test_tree "$name"
done
# The benchmarks of a tree that built (those of one that failed are not).
for name in native i386; do
  [ "$(cat "$logs/$name.status" 2>/dev/null)" = ok ] && wait_build "$name-benchmarks"
done
wait "$builder"
builder=""

echo "=== time per phase (min:s)"
for line in "${timings[@]}"; do echo "  $line"; done
echo "  $(printf '%-34s %4d:%02d' total $((SECONDS / 60)) $((SECONDS % 60)))"

for test in "${rerun_passed[@]}"; do echo "PASSED ONLY ON RERUN: $test"; done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}"
  exit 1
fi
echo "All trees built and passed."
