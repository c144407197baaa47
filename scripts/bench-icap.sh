#!/usr/bin/env bash
# ICAP load benchmark: vantord (optimised native build) beside Debian's
# c-icap, with the same load program and the same number of persistent
# connections, one after the other on loopback. Every request carries a
# body (and URL) of its own, as a proxy's traffic does: a server that
# answers repeats from a cache of what it has seen gets no repeat.
#   scripts/bench-icap.sh [--ports FIRST] [CONNECTIONS] [SECONDS_PER_RUN]
# vantord runs twice side by side, with the counter statistics file of the
# sample configuration and without it; each size is measured against both.
# Without bases (and with baseserroraction = skip, set here: the sample
# configuration denies) vantord passes every body unscanned, so a body sent
# in a preview with "Allow: 204" comes back whole (200), as from c-icap's
# echo service, which it is measured against: the first row measures that.
# Whole bodies of 1 KiB, 64 KiB and 1 MiB are echoed back.
#   scripts/bench-icap.sh --scan [--ports FIRST] [CONNECTIONS] [SECONDS_PER_RUN]
# The same with every body scanned: the optimised i386 product with the
# sample bases (etc/bases/), started through scripts/run-program
# (under qemu-i386 where the host cannot run i386 programs; the table says
# which); here a clean preview is answered 204, and whole bodies of 1 KiB,
# 64 KiB, 1 MiB and 5 MiB are scanned. It is measured against c-icap's
# virus_scan service with clamd where both are installed (Debian's
# libc-icap-mod-virus-scan and clamav-daemon, which the project does not
# install): clamd gets a database of one signature written here; otherwise
# against the echo service, and the table's first line says so. Every
# server that scans must have blocked its test file before the timing, or
# the script stops with an error and times nothing.
# The servers listen on loopback ports below the kernel's range of
# ephemeral ports (net.ipv4.ip_local_port_range), each checked free before
# its server starts; with --ports FIRST on FIRST, FIRST+1 and FIRST+2
# (vantord without and with the counter file, c-icap), which must be free.
# Before a server is timed, every one of its children has served bodies, so
# no child's first body (engine connection, first temporary file) lands in
# the figures. Each row also says over how many children the connections of
# the timed run were spread.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scan=no
if [ "${1:-}" = "--scan" ]; then
  scan=yes
  shift
fi
first_port=""
if [ "${1:-}" = "--ports" ]; then
  first_port=${2:-}
  if ! [[ "$first_port" =~ ^[0-9]{1,5}$ ]] || [ "$first_port" -lt 1 ] || [ "$first_port" -gt 65533 ]; then
    echo "bench-icap.sh: --ports needs a port number (1-65533)" >&2
    exit 2
  fi
  shift 2
fi
connections=${1:-8}
seconds=${2:-5}

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=ON >/dev/null
cmake --build build/bench --target vantord icap_load >/dev/null
vantord=build/bench/icapserver/server/vantord
if [ "$scan" = yes ]; then
  cmake -S . -B build/bench-i386 -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake >/dev/null
  cmake --build build/bench-i386 --target vantord vantor-basebuild >/dev/null
  vantord=build/bench-i386/icapserver/server/vantord
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-bench-XXXXXX")
declare -A vantord_pid=()
cicap_pid=""
clamd_pid=""
cleanup() {
  for pid in "${vantord_pid[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ -n "$cicap_pid" ] && kill "$cicap_pid" 2>/dev/null || true
  [ -n "$clamd_pid" ] && kill "$clamd_pid" 2>/dev/null || true
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

# Whether nothing listens on the loopback TCP port $1 now (connections of
# an earlier server in TIME_WAIT leave it free, as for the servers, which
# bind with SO_REUSEADDR).
port_free() {
  /usr/bin/python3 -c 'import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))' "$1" 2>/dev/null
}
# The port of the next server, in `port`: the caller's next one, which must
# be free; else a free one below the ephemeral range, from a random start
# (runs side by side seldom meet), none that this run has taken already.
taken=" "
next_port() {
  local low first tries
  if [ -n "$first_port" ]; then
    port=$first_port
    first_port=$((first_port + 1))
    port_free "$port" || { echo "bench-icap.sh: port $port is in use" >&2; return 1; }
    taken+="$port "
    return 0
  fi
  read -r low _ </proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 2048 ] || { echo "bench-icap.sh: no ports below the ephemeral range ($low)" >&2; return 1; }
  first=1024
  [ "$low" -le 11024 ] || first=10000
  port=$((first + RANDOM % (low - first)))
  for ((tries = 0; tries < low - first; tries++)); do
    if [[ "$taken" != *" $port "* ]] && port_free "$port"; then
      taken+="$port "
      return 0
    fi
    port=$((port + 1))
    [ "$port" -lt "$low" ] || port=$first
  done
  echo "bench-icap.sh: no free port below the ephemeral range" >&2
  return 1
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# vantord: the sample configuration, one child per connection, errors only
# in the log; "on" keeps the sample's counter statistics file, "off" has none.
user=$(id -un)
group=$(id -gn)
declare -A vport=()
start_vantord() {  # NAME COUNTER_FILE_LINE
  local dir=$work/$1 port bases_error=deny
  next_port
  mkdir -p "$dir/tmp" "$dir/log" "$dir/bases" "$dir/notify"
  if [ "$scan" = yes ]; then
    scripts/sample-bases.sh build/bench-i386 "$dir/bases" "$work/eicar.com" >/dev/null
  else
    bases_error=skip
  fi
  sed -e "s#@RUNDIR@#$dir#g" -e "s#@USER@#$user#g" -e "s#@GROUP@#$group#g" \
      -e "s#^listenaddress = .*#listenaddress = 127.0.0.1:$port#" \
      -e "s#^maxchildren = .*#maxchildren = $connections#" -e "s#^idlechildren = .*#idlechildren = $connections#" \
      -e "s#^reportlevel = .*#reportlevel = 1#" -e "s#^counterstatisticsfile = .*#$2#" \
      -e "s#^baseserroraction = .*#baseserroraction = $bases_error#" \
      etc/vantord.conf >"$dir/vantord.conf"
  scripts/run-program "$vantord" -c "$dir/vantord.conf"
  for _ in $(seq 1 100); do [ -s "$dir/vantord.pid" ] && break; sleep 0.1; done
  vantord_pid[$1]=$(cat "$dir/vantord.pid")
  vport[$1]=$port
  wait_port "$port"
}
start_vantord off "counterstatisticsfile ="
start_vantord on "counterstatisticsfile = $work/on/log/counters.txt"

# c-icap, its temporary files in the same kind of folder: the echo service,
# and with --scan its virus_scan service over clamd where both are there.
next_port
cport=$port
mkdir -p "$work/c/tmp"
modules=$(dirname "$(find /usr/lib -name srv_echo.so | head -1)")
cservice=/echo
clamd=$(command -v clamd || true)
[ -x /usr/sbin/clamd ] && clamd=/usr/sbin/clamd
if [ "$scan" = yes ] && [ -n "$clamd" ] && [ -e "$modules/virus_scan.so" ] && [ -e "$modules/clamd_mod.so" ]; then
  # One signature of the benchmark's own, in a database of its own: no
  # downloaded database is needed or used.
  mkdir -p "$work/clam/db" "$work/clam/tmp"
  signature="VANTOR-BENCH-ONLY-TEST-SIGNATURE-7f3a"
  printf 'Vantor.Bench.TestSignature:0:*:%s\n' "$(printf '%s' "$signature" | od -An -tx1 | tr -d ' \n')" \
    >"$work/clam/db/bench.ndb"
  printf 'a clean line, then %s, then more\n' "$signature" >"$work/clam/signed.txt"
  cat >"$work/clam/clamd.conf" <<EOC
LocalSocket $work/clam/clamd.sock
DatabaseDirectory $work/clam/db
TemporaryDirectory $work/clam/tmp
LogFile $work/clam/clamd.log
Foreground yes
EOC
  # As root clamd would drop to its own account, which cannot read here.
  [ "$(id -u)" = 0 ] && echo "User root" >>"$work/clam/clamd.conf"
  "$clamd" -c "$work/clam/clamd.conf" >/dev/null 2>&1 &
  clamd_pid=$!
  for _ in $(seq 1 300); do [ -S "$work/clam/clamd.sock" ] && break; sleep 0.1; done
  cservice=/avscan
fi
cat >"$work/c/c-icap.conf" <<EOC
Port 127.0.0.1:$cport
PidFile $work/c/c-icap.pid
CommandsSocket $work/c/c-icap.ctl
ServerLog $work/c/server.log
AccessLog $work/c/access.log
TmpDir $work/c/tmp
ModulesDir $modules
ServicesDir $modules
TemplateDir /usr/share/c_icap/templates/
Service echo srv_echo.so
MaxKeepAliveRequests 0
KeepAliveTimeout 600
EOC
if [ "$cservice" = /avscan ]; then
  # Debian's own service alias; no size limit, so that every body is scanned.
  cat >>"$work/c/c-icap.conf" <<EOC
Module common clamd_mod.so
clamd_mod.ClamdSocket $work/clam/clamd.sock
Service antivirus_module virus_scan.so
ServiceAlias avscan virus_scan?allow204=on&sizelimit=off&mode=simple
virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE
virus_scan.MaxObjectSize 10M
virus_scan.DefaultEngine clamd
EOC
fi
c-icap -N -f "$work/c/c-icap.conf" &
cicap_pid=$!
wait_port "$cport"

run() { build/bench/tests/benchmarks/icap/icap_load "$@"; }

# The processes that hold established connections on a port, one per line.
serving_pids() {
  ss -Htnp state established "( sport = :$1 )" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2
}
# Runs the load program in the background and samples, a second into the
# run, which processes hold its connections; prints the load line, then
# "CONNECTIONS CHILDREN" of the sample.
run_sampled() {  # PORT SERVICE SECONDS MODE SIZE
  local out=$work/run.out pid sample
  run "$1" "$2" "$connections" "$3" "$4" "$5" >"$out" &
  pid=$!
  sleep 1
  sample=$(serving_pids "$1")
  wait "$pid"
  cat "$out"
  printf '%s %s\n' "$(printf '%s\n' "$sample" | grep -c . || true)" "$(printf '%s\n' "$sample" | sort -u | grep -c . || true)"
}

# Every child serves bodies before the timing: reconnect until each child
# of the manager has been seen holding a connection (at most 10 tries).
warm_vantord() {  # NAME
  local children seen="" try
  children=$(pgrep -P "${vantord_pid[$1]}" | wc -l)
  for try in $(seq 1 10); do
    run "${vport[$1]}" /av/respmod "$connections" 2 whole 1024 >/dev/null &
    local pid=$!
    sleep 1
    seen=$(printf '%s\n%s\n' "$seen" "$(serving_pids "${vport[$1]}")" | grep . | sort -u)
    wait "$pid"
    [ "$(printf '%s\n' "$seen" | grep -c .)" -ge "$children" ] && break
  done
  printf '%s' "$(printf '%s\n' "$seen" | grep -c .)/$children"
}
warm_off=$(warm_vantord off)
warm_on=$(warm_vantord on)
run "$cport" "$cservice" "$connections" 2 whole 1024 >/dev/null

if [ "$scan" = yes ]; then
  # Scanning is live when the test file gets the block page: from each
  # vantord that is timed.
  for mode in off on; do
    answer=$(c-icap-client -i 127.0.0.1 -p "${vport[$mode]}" -s av/respmod -f "$work/eicar.com" \
               -resp http://bench.test/eicar.com -v 2>&1 || true)
    if [[ "$answer" != *"403 Forbidden"* ]]; then
      echo "bench-icap.sh: vantord (counter file $mode) did not block its test file; nothing is timed" >&2
      exit 1
    fi
  done
  # A host that cannot run the i386 program refuses it ("Exec format error",
  # status 126); scripts/run-program then started it under qemu-i386, as it
  # does everywhere with VANTOR_EMULATE_I386=1.
  rc=0
  "$vantord" --version >/dev/null 2>&1 || rc=$?
  case ${VANTOR_EMULATE_I386:-0} in 0 | "") ;; *) rc=126 ;; esac
  if [ "$rc" = 126 ]; then how="under qemu-i386"; else how="natively"; fi
  printf 'vantord i386 product %s, every body scanned (the test file is blocked by both servers)\n' "$how"
  if [ "$cservice" = /avscan ]; then
    answer=$(c-icap-client -i 127.0.0.1 -p "$cport" -s avscan -f "$work/clam/signed.txt" \
               -resp http://bench.test/signed.txt -v 2>&1 | tr -d '\000' || true)
    if [[ "$answer" != *"VIRUS FOUND"* ]]; then
      echo "bench-icap.sh: c-icap's virus_scan over clamd did not block its test file; nothing is timed" >&2
      exit 1
    fi
    printf 'c-icap %s, virus_scan service over clamd %s with one signature (its test file is blocked)\n' \
      "$(c-icap -VV 2>&1 | grep -o '[0-9][0-9.]*' | head -1)" "$("$clamd" --version | cut -d/ -f1 | cut -d' ' -f2)"
  else
    printf 'c-icap: echo service (no clamd or virus_scan module installed), nothing scanned there\n'
  fi
  scenarios=("preview 512 preview-204-512B" "whole 1024 whole-1KiB" "whole 65536 whole-64KiB"
             "whole 1048576 whole-1MiB" "whole 5242880 whole-5MiB")
else
  scenarios=("preview 512 preview-512B-200" "whole 1024 whole-1KiB" "whole 65536 whole-64KiB"
             "whole 1048576 whole-1MiB")
fi
printf '%s connections, %s s per run; children that served before the timing: %s (counter file off), %s (on)\n\n' \
  "$connections" "$seconds" "$warm_off" "$warm_on"
printf '| %-17s | %-7s | %11s | %12s | %-18s | %10s | %11s | %-17s | %6s | %7s | %-8s |\n' \
  "RESPMOD" "counter" "vantord r/s" "vantord MB/s" "vantord p50/p99 ms" "c-icap r/s" "c-icap MB/s" "c-icap p50/p99 ms" \
  "ratio" "on/off" "conns/children"
printf '|%s|\n' "-------------------|---------|-------------|--------------|--------------------|------------|-------------|-------------------|--------|---------|----------------"
for scenario in "${scenarios[@]}"; do
  set -- $scenario
  { read -r c_rps c_mbs c_p50 _ c_p99 c_fail; read -r _ _; } <<<"$(run_sampled "$cport" "$cservice" "$seconds" "$1" "$2")"
  off_rps=""
  for mode in off on; do
    { read -r v_rps v_mbs v_p50 _ v_p99 v_fail; read -r conns kids; } \
      <<<"$(run_sampled "${vport[$mode]}" /av/respmod "$seconds" "$1" "$2")"
    ratio=$(awk -v a="$v_rps" -v b="$c_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    if [ "$mode" = off ]; then
      off_rps=$v_rps
      onoff="-"
    else
      onoff=$(awk -v a="$v_rps" -v b="$off_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
    fi
    printf '| %-17s | %-7s | %11s | %12s | %-18s | %10s | %11s | %-17s | %6s | %7s | %-14s |\n' "$3" "$mode" \
      "$v_rps" "$v_mbs" "$v_p50/$v_p99" "$c_rps" "$c_mbs" "$c_p50/$c_p99" "$ratio" "$onoff" "$conns/$kids"
    if [ "$v_fail" != 0 ] || [ "$c_fail" != 0 ]; then
      echo "  failed requests: vantord $v_fail, c-icap $c_fail"
    fi
  done
done
