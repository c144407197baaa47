#!/bin/bash
# Captures what Debian's squid sends to its ICAP services when curl fetches
# and uploads files through it (small bodies that squid lets the ICAP server
# answer with 204, and 3 MB ones that it streams through), as the parser's
# fixtures:
#   bash make-squid-captures.sh <output folder>
# Each capture is one ICAP connection's bytes, compressed with xz. Everything
# runs on 127.0.0.1 with ports chosen at run time and stops by its pid.
set -euo pipefail
out=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
conf_in=${SQUID_CONF_IN:-/work/shared/peers/squid-icap.conf.in}
work=$(mktemp -d)
chmod 755 "$work"  # squid runs as user proxy
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
mkdir -p www squid
/usr/bin/python3 - <<'PY'
n = 3 * 1024 * 1024 + 123
open('www/big.bin', 'wb').write(bytes(ord('a') + (i * 7 + i // 251) % 26 for i in range(n)))
open('www/small.txt', 'wb').write(b'hello from a real client\n')
open('www/mid.bin', 'wb').write(bytes(ord('a') + (i * 7 + i // 251) % 26 for i in range(20000)))
PY
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

origin=$(free_port)
# The origin serves the files and takes uploads whole.
cat > origin.py <<'PY'
import http.server, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()
http.server.test(HandlerClass=Handler, port=int(sys.argv[1]), bind="127.0.0.1")
PY
(cd www && exec /usr/bin/python3 ../origin.py "$origin" > /dev/null 2>&1) &
pids+=($!)
/usr/bin/python3 "$here/capture-icap.py" "$work/cap" 1000 > icap.port &
pids+=($!)
capture_pid=$!
wait_port "$origin"
for _ in $(seq 50); do [ -s icap.port ] && break; sleep 0.1; done
icap=$(head -1 icap.port)

proxy=$(free_port)
sed -e "s#@DIR@#$work/squid#g" -e "s#@PORT@#$proxy#g" -e "s#@ICAP@#127.0.0.1:$icap#g" "$conf_in" > squid.conf
chown -R proxy:proxy squid
squid -N -f squid.conf &
pids+=($!)
wait_port "$proxy"
sleep 1  # squid asks its services for OPTIONS first

fetch() { curl -s -o /dev/null -w "%{http_code} $*\n" -x "http://127.0.0.1:$proxy" "$@" || echo "curl failed: $*"; }
fetch "http://127.0.0.1:$origin/small.txt"
fetch "http://127.0.0.1:$origin/mid.bin"
fetch "http://127.0.0.1:$origin/big.bin"
fetch --data-binary @www/mid.bin "http://127.0.0.1:$origin/upload"
fetch --data-binary @www/big.bin "http://127.0.0.1:$origin/upload"
sleep 1
kill "$capture_pid"
wait "$capture_pid" 2>/dev/null || true

# Keep the connections that carried requests with bodies, by their method.
for f in cap.*.icap; do
  [ -s "$f" ] || continue
  if grep -aq '^RESPMOD ' "$f"; then name=squid-respmod; elif grep -aq '^REQMOD ' "$f"; then name=squid-reqmod; else continue; fi
  if grep -aq 'req-body=' "$f"; then name=$name-body; fi
  n=$(grep -ac '^\(RESPMOD\|REQMOD\) ' "$f")
  xz -9 -c "$f" > "$out/$name-$n-messages.icap.xz"
done
