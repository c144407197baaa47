#!/usr/bin/env bash
# System calls of vantord's ICAP children per request: the i386 product
# (optimised, as scripts/bench-icap.sh --scan builds it) with the sample
# configuration etc/vantord.conf and the sample bases, as
# scripts/run-server.sh starts it but on a free port with its runtime files
# in a temporary folder; icap_load keeps N connections sending RESPMOD
# requests of distinct whole bodies of SIZE bytes (every body scanned);
# `strace -c -f` counts the calls of every child of the manager during the
# timed run. Prints the calls per request, by name and in all.
#   scripts/bench-syscalls.sh [SIZE] [CONNECTIONS] [SECONDS]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
size=${1:-1024}
connections=${2:-8}
seconds=${3:-5}
command -v strace >/dev/null || { echo "strace is needed" >&2; exit 1; }

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=ON >/dev/null
cmake --build build/bench --target icap_load >/dev/null
cmake -S . -B build/bench-i386 -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTOR_TESTS=OFF \
  -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake >/dev/null
cmake --build build/bench-i386 --target vantord vantor-basebuild >/dev/null
load=build/bench/tests/benchmarks/icap/icap_load

work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-syscalls-XXXXXX")
manager=""
tracer=""
cleanup() {
  [ -n "$tracer" ] && kill "$tracer" 2>/dev/null || true
  [ -n "$manager" ] && kill "$manager" 2>/dev/null || true
  sleep 1
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/tmp" "$work/log" "$work/bases" "$work/notify"
cp etc/notify/* "$work/notify/"
scripts/sample-bases.sh build/bench-i386 "$work/bases" "$work/eicar.com" >/dev/null 2>&1
sed -e "s#@RUNDIR@#$work#g" -e "s#@USER@#$(id -un)#g" -e "s#@GROUP@#$(id -gn)#g" \
    -e "s#^listenaddress = .*#listenaddress = 127.0.0.1:$port#" etc/vantord.conf >"$work/vantord.conf"
scripts/run-program build/bench-i386/icapserver/server/vantord -c "$work/vantord.conf"
for _ in $(seq 1 100); do [ -s "$work/vantord.pid" ] && break; sleep 0.1; done
manager=$(cat "$work/vantord.pid")
# Every child serves bodies before the count (engine connection, first
# temporary file).
"$load" "$port" /av/respmod "$connections" 2 whole "$size" >/dev/null

children=()
for pid in $(pgrep -P "$manager"); do children+=(-p "$pid"); done
strace -c -f -o "$work/strace.txt" "${children[@]}" 2>/dev/null &
tracer=$!
sleep 1
result=$("$load" "$port" /av/respmod "$connections" "$seconds" whole "$size")
kill -INT "$tracer"
wait "$tracer" || true
tracer=""
requests=$(awk -v line="$result" -v s="$seconds" 'BEGIN { split(line, f, " "); printf "%d", f[1] * s + 0.5 }')
failed=$(awk -v line="$result" 'BEGIN { split(line, f, " "); print f[6] }')
printf '%s children, %s connections, %s-byte bodies, %s requests in %s s (%s failed)\n' \
  "$((${#children[@]} / 2))" "$connections" "$size" "$requests" "$seconds" "$failed"
# strace -c: "% time, seconds, usecs/call, calls, [errors,] syscall".
awk -v r="$requests" '
  $1 ~ /^[0-9.]+$/ && $NF != "total" && $4 ~ /^[0-9]+$/ { calls[$NF] = $4; sum += $4 }
  END {
    for (name in calls) printf "%-18s %9.1f\n", name, calls[name] / r
    printf "%-18s %9.1f\n", "ALL", sum / r
  }' "$work/strace.txt" | sort -k2 -n -r
