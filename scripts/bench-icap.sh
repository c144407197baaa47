#!/usr/bin/env bash
# ICAP load benchmark: vantord (optimised native build) beside Debian's
# c-icap with its echo service, with the same load program and the same
# number of persistent connections, one after the other on loopback.
#   scripts/bench-icap.sh [CONNECTIONS] [SECONDS_PER_RUN]
# Prints a table: RESPMOD with preview answered 204 (512-byte bodies) and
# whole bodies of 1 KiB, 100 KiB and 5 MiB echoed back.
#   scripts/bench-icap.sh --scan [CONNECTIONS] [SECONDS_PER_RUN]
# The same with every body scanned: the optimised i386 product with the
# sample bases (etc/bases/), started through scripts/run-program
# (under qemu-i386 where the host cannot run i386 programs; the table says
# which), clean whole bodies of 1 KiB, 64 KiB and 1 MiB.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scan=no
if [ "${1:-}" = "--scan" ]; then
  scan=yes
  shift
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
vantord_pid=""
cicap_pid=""
cleanup() {
  [ -n "$vantord_pid" ] && kill "$vantord_pid" 2>/dev/null || true
  [ -n "$cicap_pid" ] && kill "$cicap_pid" 2>/dev/null || true
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

# vantord: the sample configuration, one child per connection, errors only
# in the log, no counter statistics (c-icap keeps none either).
user=$(id -un)
group=$(id -gn)
vport=$(free_port)
mkdir -p "$work/v/tmp" "$work/v/log" "$work/v/bases" "$work/v/notify"
if [ "$scan" = yes ]; then
  scripts/sample-bases.sh build/bench-i386 "$work/v/bases" "$work/eicar.com" >/dev/null
fi
sed -e "s#@RUNDIR@#$work/v#g" -e "s#@USER@#$user#g" -e "s#@GROUP@#$group#g" \
    -e "s#^listenaddress = .*#listenaddress = 127.0.0.1:$vport#" \
    -e "s#^maxchildren = .*#maxchildren = $connections#" -e "s#^idlechildren = .*#idlechildren = $connections#" \
    -e "s#^reportlevel = .*#reportlevel = 1#" -e "s#^counterstatisticsfile = .*#counterstatisticsfile =#" \
    etc/vantord.conf >"$work/v/vantord.conf"
scripts/run-program "$vantord" -c "$work/v/vantord.conf"
for _ in $(seq 1 100); do [ -s "$work/v/vantord.pid" ] && break; sleep 0.1; done
vantord_pid=$(cat "$work/v/vantord.pid")
wait_port "$vport"

# c-icap with the echo service, its temporary files in the same kind of folder.
cport=$(free_port)
mkdir -p "$work/c/tmp"
modules=$(dirname "$(find /usr/lib -name srv_echo.so | head -1)")
cat >"$work/c/c-icap.conf" <<EOF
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
EOF
c-icap -N -f "$work/c/c-icap.conf" &
cicap_pid=$!
wait_port "$cport"

run() { build/bench/tests/benchmarks/icap/icap_load "$@"; }
if [ "$scan" = yes ]; then
  # Scanning is live when the test file gets the block page.
  answer=$(c-icap-client -i 127.0.0.1 -p "$vport" -s av/respmod -f "$work/eicar.com" \
             -resp http://bench.test/eicar.com -v 2>&1 || true)
  if [[ "$answer" == *"403 Forbidden"* ]]; then
    bases="the test file is blocked"
  else
    bases="NOT SCANNING: the test file passed"
  fi
  # A host that cannot run the i386 program refuses it ("Exec format error",
  # status 126); scripts/run-program then started it under qemu-i386.
  rc=0
  "$vantord" --version >/dev/null 2>&1 || rc=$?
  if [ "$rc" = 126 ]; then how="under qemu-i386"; else how="natively"; fi
  printf 'vantord i386 product %s, every body scanned (%s)\n' "$how" "$bases"
  scenarios=("whole 1024 whole-1KiB" "whole 65536 whole-64KiB" "whole 1048576 whole-1MiB")
else
  scenarios=("preview 512 preview-204-512B" "whole 1024 whole-1KiB" "whole 102400 whole-100KiB"
             "whole 5242880 whole-5MiB")
fi
printf '%s connections, %s s per run\n\n' "$connections" "$seconds"
printf '| %-18s | %12s | %12s | %6s | %10s | %10s | %-17s | %-17s |\n' \
  "RESPMOD" "vantord r/s" "c-icap r/s" "ratio" "vantord MB/s" "c-icap MB/s" "vantord p50/p99 ms" "c-icap p50/p99 ms"
printf '|%s|\n' "--------------------|--------------|--------------|--------|------------|------------|-------------------|-------------------"
for scenario in "${scenarios[@]}"; do
  set -- $scenario
  read -r v_rps v_mbs v_p50 _ v_p99 v_fail <<<"$(run "$vport" /av/respmod "$connections" "$seconds" "$1" "$2")"
  read -r c_rps c_mbs c_p50 _ c_p99 c_fail <<<"$(run "$cport" /echo "$connections" "$seconds" "$1" "$2")"
  ratio=$(awk -v a="$v_rps" -v b="$c_rps" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "-" }')
  printf '| %-18s | %12s | %12s | %6s | %10s | %10s | %-17s | %-17s |\n' "$3" "$v_rps" "$c_rps" "$ratio" \
    "$v_mbs" "$c_mbs" "$v_p50/$v_p99" "$c_p50/$c_p99"
  if [ "$v_fail" != 0 ] || [ "$c_fail" != 0 ]; then
    echo "  failed requests: vantord $v_fail, c-icap $c_fail"
  fi
done
