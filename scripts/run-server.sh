#!/usr/bin/env bash
# Installs what is needed, builds the product (i386), builds the sample bases
# (they find the standard anti-virus test file; etc/bases/) signed with the
# build's key, and starts vantord as a daemon on 127.0.0.1:1344
# with the sample configuration etc/vantord.conf and the sample pages of
# etc/notify/.
# Every runtime file (configuration copy, pid file, report log, temporary
# files) lives under run/ of the checkout; the server runs as the invoking
# user (the user behind sudo, when started through it).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
run="$top/run"

# Whether /proc shows this shell's own pid namespace: in a pid namespace
# that shares the host's /proc, its numbers are another namespace's.
proc_is_ours() { [ /proc/self -ef "/proc/$BASHPID" ]; }

# A server that runs already keeps everything as it is (an operator may have
# edited run/vantord.conf or run/bases): nothing is installed, built or
# written before this check. The pid file's process counts only while it is
# a vantord, not another program that took a stale pid (where /proc shows
# another pid namespace, which cannot tell, any process of that number).
if [ -s "$run/vantord.pid" ]; then
  pid=$(cat "$run/vantord.pid")
  if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null &&
    { ! proc_is_ours || grep -qa vantord "/proc/$pid/cmdline" 2>/dev/null; }; then
    echo "vantord is already running (pid $pid); stop it first."
    exit 1
  fi
fi

bash scripts/install-deps.sh
cmake -S . -B build/product -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DVANTOR_TESTS=OFF
cmake --build build/product -j "$(nproc)"

user=${SUDO_USER:-$(id -un)}
group=$(id -gn "$user")
# run/bases/ and run/notify/ are made anew from etc/ (with build/product's
# key): nothing left there by an earlier start, an edit or an earlier
# version is kept, so the server and the trial of the updater get only the
# sample bases and pages.
rm -rf "$run/bases" "$run/notify"
mkdir -p "$run/tmp" "$run/log" "$run/bases" "$run/notify"
cp etc/notify/* "$run/notify/"
scripts/sample-bases.sh build/product "$run/bases" "$run/eicar.com"
sed -e "s#@RUNDIR@#$run#g" -e "s#@USER@#$user#g" -e "s#@GROUP@#$group#g" etc/vantord.conf >"$run/vantord.conf"
if [ "$(id -u)" = 0 ]; then chown -R "$user:$group" "$run"; fi

# The addresses that run/vantord.conf has the server listen on, one a line
# ("127.0.0.1:1344").
configured_addresses() {
  sed -n 's/^[[:space:]]*[Ll][Ii][Ss][Tt][Ee][Nn][Aa][Dd][Dd][Rr][Ee][Ss][Ss][[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p' \
    "$run/vantord.conf"
}

# Whether an ICAP server answers an OPTIONS request on host:port within
# 2 seconds (a connection and the kernel's answers, which hold in any pid
# namespace); a listener that does not accept or answer counts as none.
answers_icap() {
  local line
  line=$(timeout 2 bash -c 'exec 3<>"/dev/tcp/$1/$2" || exit 1
    printf "OPTIONS icap://%s:%s/av/respmod ICAP/1.0\r\nHost: %s\r\nConnection: close\r\n\r\n" "$1" "$2" "$1" >&3
    IFS= read -r line <&3 && printf "%s" "$line"' _ "$1" "$2" 2>/dev/null) || true
  [[ "$line" == "ICAP/1.0 200"* ]]
}

# The seconds since boot, whole, in `now`: a clock that setting the date
# does not move; false where /proc does not give it.
boot_seconds() {
  local up rest
  read -r up rest </proc/uptime 2>/dev/null || return 1
  now=${up%.*}
}

# The address a client reaches a listen address on (one of every interface
# through loopback).
client_address() {
  local host=${1%:*} port=${1##*:}
  [ "$host" != 0.0.0.0 ] || host=127.0.0.1
  echo "$host:$port"
}

# Waits until the server that the pid file names answers on every
# configured address, while that process runs, for at most a minute (of
# boot time, or 600 turns where /proc gives none); false when it did not.
# Sets `pid`.
wait_answering() {
  local address answered turns=0 now="" deadline=""
  if boot_seconds; then deadline=$((now + 60)); fi
  while { [ -n "$deadline" ] && boot_seconds && [ "$now" -lt "$deadline" ]; } ||
    { [ -z "$deadline" ] && [ "$turns" -lt 600 ]; }; do
    turns=$((turns + 1))
    if [ -s "$run/vantord.pid" ]; then
      pid=$(cat "$run/vantord.pid")
      if ! [[ "$pid" =~ ^[0-9]+$ ]] || ! kill -0 "$pid" 2>/dev/null; then return 1; fi
      answered=yes
      for address in $addresses; do
        address=$(client_address "$address")
        answers_icap "${address%:*}" "${address##*:}" || { answered=no; break; }
      done
      [ "$answered" = no ] || return 0
    fi
    sleep 0.1
  done
  return 1
}

# Where the server runs and what to try, for the first address. $1: more on
# its pid; $2: where its standard output and error go.
print_running() {
  local first host port
  first=$(client_address "$(head -n 1 <<<"$addresses")")
  host=${first%:*} port=${first##*:}
  cat <<EOF
vantord is running on $(paste -sd ' ' <<<"$addresses") (pid $pid$1); report log: $run/log/vantord.log
(its standard output and error: $2)
The address is listenaddress of etc/vantord.conf: run/ is made again from etc/ at each start.

Try it:
  c-icap-client -i $host -p $port -s av/respmod                # OPTIONS
  c-icap-client -i $host -p $port -s av/respmod -f README.md \\
                -resp http://origin.test/README.md -v              # RESPMOD: clean, 204
  c-icap-client -i $host -p $port -s av/respmod -f $run/eicar.com \\
                -resp http://origin.test/eicar.com -v              # the test file: 403 page
Counters:  kill -USR2 \$(cat $run/vantord.pid); cat $run/log/counters.txt
Restart:   kill -HUP \$(cat $run/vantord.pid)
Stop:      kill \$(cat $run/vantord.pid)
EOF
}

# The server's own default where the configuration names none. An address
# without a port has the server listen where the kernel chooses, which no
# client is told: not started.
addresses=$(configured_addresses)
[ -n "$addresses" ] || addresses=localhost:1344
for address in $addresses; do
  if ! [[ "$address" =~ :[0-9]+$ ]]; then
    echo "vantord did not start: listenaddress $address of etc/vantord.conf names no port"
    exit 1
  fi
done

# A pid file left by a server that ended (none runs: see above) names no
# process of the one started here.
rm -f "$run/vantord.pid"

# As the first process of its pid namespace (a container's entry program,
# `unshare --pid --fork`), the script's end would end the namespace and the
# server with it: the script becomes the server instead, as vantord started
# there does (it stays as the namespace's init and passes SIGTERM, SIGINT as
# SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 on to the server), and so returns
# once the server has ended, with its status. A watcher started before it
# says where the server runs once it answers; the server's own output goes
# where the script's does.
if [ "$$" = 1 ]; then
  (
    exec </dev/null
    if wait_answering; then
      print_running " in this pid namespace; a SIGTERM to its first process, or an interrupt of this command, stops it too" \
        "this command's"
    else
      echo "vantord did not start; see $run/log/vantord.log"
    fi
  ) &
  exec </dev/null scripts/run-program build/product/icapserver/server/vantord -c "$run/vantord.conf"
fi

# The daemon keeps no descriptor of this script's: its standard input is
# /dev/null, its output and error go to run/log/vantord.out, and every
# other descriptor is closed for it. A pipe that the script's output goes
# into (`bash scripts/run-server.sh | tee setup.log`) thus ends with the
# script, not with the server.
start_daemon() {
  (
    exec </dev/null >"$run/log/vantord.out" 2>&1
    for fd in /proc/self/fd/*; do
      fd=${fd##*/}
      if [[ "$fd" =~ ^[0-9]+$ ]] && [ "$fd" -gt 2 ] && [ -e "/proc/self/fd/$fd" ]; then exec {fd}>&-; fi
    done
    exec scripts/run-program build/product/icapserver/server/vantord -c "$run/vantord.conf"
  )
}
# vantord's first process ends once its daemon runs, or with the reason it
# did not start.
if ! start_daemon; then
  echo "vantord did not start:"
  cat "$run/log/vantord.out"
  exit 1
fi
if ! wait_answering; then
  echo "vantord did not start; see $run/log/vantord.log and $run/log/vantord.out"
  exit 1
fi
print_running "" "$run/log/vantord.out"
