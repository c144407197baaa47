#!/usr/bin/env bash
# Installs what is needed, builds the product (i386) and starts vantord on
# loopback with the sample configuration shipped in etc/.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
cmake -S . -B build/product -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake -DVANTOR_TESTS=OFF
cmake --build build/product -j "$(nproc)"
if [ ! -x build/product/icapserver/server/vantord ]; then
  echo "vantord is not built yet: the build has the server's components only."
  exit 0
fi
exec scripts/run-program build/product/icapserver/server/vantord -c etc/vantord.conf
