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

# A server that runs already keeps everything as it is (an operator may have
# edited run/vantord.conf or run/bases): nothing is installed, built or
# written before this check. The pid file's process counts only while it is
# a vantord, not another program that took a stale pid.
if [ -s "$run/vantord.pid" ]; then
  pid=$(cat "$run/vantord.pid")
  if [[ "$pid" =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null &&
    grep -qa vantord "/proc/$pid/cmdline" 2>/dev/null; then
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

# The TCP addresses a process listens on, one a line ("127.0.0.1:1344"):
# the listening sockets of its network namespace that its descriptors hold.
listen_addresses() {
  local pid=$1 inodes=" " fd target
  for fd in /proc/"$pid"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case $target in socket:\[*\]) inodes+="${target:8:-1} " ;; esac
  done
  local address state inode hex port
  while read -r _ address _ state _ _ _ _ _ inode _; do
    [ "$state" = 0A ] && [[ "$inodes" == *" $inode "* ]] || continue
    hex=${address%:*} port=${address#*:}
    printf '%d.%d.%d.%d:%d\n' "0x${hex:6:2}" "0x${hex:4:2}" "0x${hex:2:2}" "0x${hex:0:2}" "0x$port"
  done <"/proc/$pid/net/tcp" 2>/dev/null || true
}

# A pid file left by a server that ended (none runs: see above) names no
# process of the one started here.
rm -f "$run/vantord.pid"
# The daemon keeps no descriptor of this script's: its standard input is
# /dev/null, its output and error go to run/log/vantord.out, and every
# other descriptor is closed for it. A pipe that the script's output goes
# into (`bash scripts/run-server.sh | tee setup.log`) thus ends with the
# script, not with the server.
start_daemon() {
  (
    exec </dev/null >"$run/log/vantord.out" 2>&1
    for fd in /proc/"$BASHPID"/fd/*; do
      fd=${fd##*/}
      if [[ "$fd" =~ ^[0-9]+$ ]] && [ "$fd" -gt 2 ] && [ -e "/proc/$BASHPID/fd/$fd" ]; then exec {fd}>&-; fi
    done
    exec scripts/run-program build/product/icapserver/server/vantord -c "$run/vantord.conf"
  )
}
if ! start_daemon; then
  echo "vantord did not start:"
  cat "$run/log/vantord.out"
  exit 1
fi
# The daemon's pid file, then its listen sockets: waited for while the
# process it names runs, for at most 60 seconds.
pid="" addresses=""
for _ in $(seq 1 600); do
  if [ -s "$run/vantord.pid" ]; then
    pid=$(cat "$run/vantord.pid")
    if ! [[ "$pid" =~ ^[0-9]+$ ]] || ! kill -0 "$pid" 2>/dev/null; then break; fi
    addresses=$(listen_addresses "$pid")
    [ -z "$addresses" ] || break
  fi
  sleep 0.1
done
if [ -z "$addresses" ]; then
  echo "vantord did not start; see $run/log/vantord.log and $run/log/vantord.out"
  exit 1
fi
# The first address as a client reaches it (one of every interface through
# loopback).
first=$(head -n 1 <<<"$addresses")
host=${first%:*} port=${first##*:}
[ "$host" != 0.0.0.0 ] || host=127.0.0.1
cat <<EOF
vantord is running on $(paste -sd ' ' <<<"$addresses") (pid $pid); report log: $run/log/vantord.log
(its standard output and error: $run/log/vantord.out)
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
