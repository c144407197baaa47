#!/usr/bin/env bash
# For ProcessGuard_test: runs as the first process of a private pid
# namespace (unshare -p -f --mount-proc, as root; shared_proc without
# --mount-proc), where it can give a number that has become free to a
# process of its choice (/proc/sys/kernel/ns_last_pid) and see every
# process there is.
#
#   reused-numbers.sh guard LAUNCHER CHILD DIR
#     Runs CHILD (process_guard_child, through LAUNCHER) in DIR. The number
#     of its process group whose leader ended goes to an unrelated `setsid
#     sleep`, the number of its reaped fork to a second run of the same
#     command line; then the first run ends.
#   reused-numbers.sh steps TEST_SH DIR TERM|KILL|KILLGROUP
#     Runs, in DIR, a command made of the step functions of TEST_SH (the
#     text between its ">>> steps" and "<<< steps" lines): a background
#     step that ends at once, as the builder may, then a step that runs.
#     The number of the ended step's group goes to an unrelated `setsid
#     sleep` once it is free (or after 1.5 s: a step's watcher looks once a
#     second), and the command is stopped by
#     the signal (KILLGROUP: SIGKILL to its process group).
#   reused-numbers.sh shared_proc LAUNCHER CHILD DIR
#     Run without a /proc of the namespace's own (unshare -p -f without
#     --mount-proc: /proc is the one above's, and only the numbers that
#     processes give are this namespace's): runs CHILD through LAUNCHER in
#     DIR, which ends by itself, and says whether what it left still runs
#     once it has ended, and what it said of its guard.
# Prints what it saw, a line each, for the test to compare.
set -u

next_pid_is() { echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; }

runs() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# wait_until TENTHS COMMAND...: whether the command succeeded within the
# time (tenths of a second).
wait_until() {
  local tenths=$1
  shift
  while ! "$@"; do
    [ "$tenths" -gt 0 ] || return 1
    tenths=$((tenths - 1))
    sleep 0.1
  done
}

# The processes other than this one and those named.
others_than() {
  local file pid name found=""
  for file in /proc/[0-9]*; do
    pid=${file#/proc/}
    [ "$pid" = $$ ] || [ "$pid" = "$BASHPID" ] && continue
    for name in "$@"; do [ "$pid" = "$name" ] && continue 2; done
    runs "$pid" || continue
    found+=" $pid:$(tr '\0' ' ' <"$file/cmdline" 2>/dev/null)"
  done
  echo "${found# }"
}
none_but() { [ -z "$(others_than "$@")" ]; }

ended() { ! runs "$1"; }
all_ended() {
  local pid
  for pid in "$@"; do runs "$pid" && return 1; done
  return 0
}
no_group() { ! grep -qs "^[0-9]* ([^)]*) [A-Z] [0-9]* $1 " /proc/[0-9]*/stat; }

# The number of a run's binary (from the name of the file it wrote) other
# than $1.
binary_other_than() {
  local file
  for file in pids.*; do
    [[ $file =~ ^pids\.([0-9]+)$ ]] && [ "${BASH_REMATCH[1]}" != "$1" ] && echo "${BASH_REMATCH[1]}" && return 0
  done
  return 1
}
a_binary_other_than() { binary_other_than "$1" >/dev/null; }
# Whether the daemon that the run of binary $1 left no longer holds its lock.
daemon_ended() { flock -n "pids.$1.daemon" true; }

guard() {
  local launcher=$1 child=$2
  cd "$3" || exit 1
  start_run() { "$launcher" "$child" . hold </dev/null >/dev/null 2>&1 & }
  start_run
  local first=$!
  wait_until 600 a_binary_other_than none || { echo "the first run wrote nothing"; return; }
  local first_binary second_binary program fork_only grouped ended_group ended_fork
  first_binary=$(binary_other_than none)
  read -r program fork_only grouped ended_group ended_fork <"pids.$first_binary"
  next_pid_is "$ended_group"
  setsid sleep 300 </dev/null >/dev/null 2>&1 &
  local other=$!
  next_pid_is "$ended_fork"
  start_run
  local second=$!
  wait_until 600 a_binary_other_than "$first_binary" || echo "the second run wrote nothing"
  second_binary=$(binary_other_than "$first_binary")
  [ "$other" = "$ended_group" ] && [ "$second" = "$ended_fork" ] && echo "numbers given again" ||
    echo "numbers not given again: $other for $ended_group, $second for $ended_fork"
  touch "pids.$first_binary.end"
  wait "$first"
  echo "first run: $?"
  # The run has ended once its guard has ended what it left.
  all_ended "$program" "$fork_only" "$grouped" && daemon_ended "$first_binary" && echo "its processes ended" ||
    echo "its processes still run"
  runs "$other" && echo "the other process runs" || echo "the other process ended"
  touch "pids.$second_binary.end"
  wait "$second"
  echo "second run: $?"
}

steps() {
  local test_sh=$1 how=$3
  cd "$2" || exit 1
  {
    echo 'set -uo pipefail'
    sed -n '/^# >>> steps/,/^# <<< steps/p' "$test_sh"
    echo 'start_step true </dev/null; builder=$started'
    echo 'while kill -0 "$builder" 2>/dev/null; do sleep 0.05; done'
    echo 'echo "$builder" >builder.tmp && mv builder.tmp builder'
    echo 'run_job sleep 300'
  } >command.sh
  setsid bash command.sh </dev/null >/dev/null 2>&1 &
  local command=$!
  wait_until 300 test -s builder || { echo "the command did not start"; return; }
  local builder
  builder=$(cat builder)
  wait_until 15 no_group "$builder"
  no_group "$builder" && echo "the ended step's number is free" || echo "the ended step's group is kept"
  next_pid_is "$builder"
  setsid sleep 300 </dev/null >/dev/null 2>&1 &
  local other=$!
  # The foreground step has started.
  wait_until 100 eval 'pgrep -fx "sleep 300" | grep -qvx "$other"'
  case $how in
    TERM) kill -TERM "$command" ;;
    KILL) kill -KILL "$command" ;;
    KILLGROUP) kill -KILL -- -"$command" ;;
  esac
  wait "$command"
  echo "command: $?"
  wait_until 100 none_but "$other" && echo "nothing of the command runs" ||
    echo "still running: $(others_than "$other")"
  runs "$other" && echo "the other process runs" || echo "the other process ended"
}

shared_proc() {
  local launcher=$1 child=$2
  cd "$3" || exit 1
  "$launcher" "$child" . exit </dev/null >/dev/null 2>errors
  echo "run: $?"
  local binary program fork_only grouped ended_group ended_fork pid still=""
  binary=$(binary_other_than none) || { echo "the run wrote nothing"; return; }
  read -r program fork_only grouped ended_group ended_fork <"pids.$binary"
  # The guard has reaped what it ended: a number that answers still runs.
  for pid in "$program" "$fork_only" "$grouped"; do kill -0 "$pid" 2>/dev/null && still+=" $pid"; done
  daemon_ended "$binary" || still+=" the daemon"
  [ -z "$still" ] && echo "its processes ended" || echo "still running:$still"
  grep -h "guard\|test binary" errors | sed 's/^/said: /'
}

"$@"
