#!/bin/bash
# Captures what Debian's c-icap-client sends, as the parser's fixtures:
#   bash make-captures.sh <output folder>
# Each capture is one connection's bytes, compressed with xz; the bodies the
# client sent are made here from a fixed pattern (the tests make them again).
set -euo pipefail
out=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
/usr/bin/python3 - <<'PY'
n = 3 * 1024 * 1024 + 123
body = bytes(ord('a') + (i * 7 + i // 251) % 26 for i in range(n))
open('big.bin', 'wb').write(body)
open('small.txt', 'wb').write(b'hello from a real client\n')
PY

capture() {  # name, c-icap-client arguments...
  local name=$1
  shift
  /usr/bin/python3 "$here/capture-icap.py" "$work/$name" 1 > "$work/$name.port" &
  local pid=$!
  for _ in $(seq 50); do [ -s "$work/$name.port" ] && break; sleep 0.1; done
  local port
  port=$(head -1 "$work/$name.port")
  timeout 30 c-icap-client -i 127.0.0.1 -p "$port" "$@" > /dev/null
  wait "$pid"
  xz -9 -c "$work/$name.0.icap" > "$out/$name.icap.xz"
}

capture c-icap-client-respmod-preview-3mb -s av/respmod -f big.bin -resp http://origin.test/big.bin \
  -x "X-Client-IP: 127.0.0.1"
capture c-icap-client-respmod-nopreview -s av/respmod -f small.txt -resp http://origin.test/small.txt -nopreview
capture c-icap-client-reqmod-preview -s av/reqmod -f small.txt -req http://origin.test/upload -method POST
capture c-icap-client-reqmod-nopreview-3mb -s av/reqmod -f big.bin -req http://origin.test/upload \
  -method POST -nopreview
