#!/usr/bin/env bash
# Engine scan throughput in the i386 product tree (optimised, RelWithDebInfo):
# a clean file of MIB MiB (100 by default) matched by its header and with the
# redundancy scan, and a store archive of 1,000 members of 1 KiB extracted and
# walked. Runs through qemu-i386 where the host cannot run i386 programs.
#   scripts/bench-engine.sh [MIB]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
cmake -S . -B build/i386 -G Ninja -DVANTOR_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake >/dev/null
cmake --build build/i386 --target bench_engine_scan >/dev/null
exec scripts/run-program build/i386/tests/benchmarks/engine/bench_engine_scan "$@"
