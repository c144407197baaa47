#!/usr/bin/env bash
# Engine client benchmark: scans per second of clean 1 KiB files through the
# engine client, the engine-manager daemon and the local scan server, with 1
# and 10 scans in flight, then the milliseconds per call of the daemon's
# calls that follow a reload (with IDLE_PROCESSES idle processes on the
# host), in the i386 tree (the product), started through
# scripts/run-program (qemu-i386 where the host cannot run i386 programs).
#   scripts/bench-engine-client.sh [SECONDS_PER_RUN] [IDLE_PROCESSES]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-3}
idle=${2:-0}
cmake -S . -B build/i386 -G Ninja -DVANTOR_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake >/dev/null
cmake --build build/i386 --target bench_engine_client >/dev/null
exec scripts/run-program build/i386/tests/benchmarks/engineservice/bench_engine_client "$seconds" "$idle"
