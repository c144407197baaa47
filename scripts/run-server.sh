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
mkdir -p "$run/tmp" "$run/log" "$run/bases" "$run/notify"
cp etc/notify/* "$run/notify/"
scripts/sample-bases.sh build/product "$run/bases" "$run/eicar.com"
sed -e "s#@RUNDIR@#$run#g" -e "s#@USER@#$user#g" -e "s#@GROUP@#$group#g" etc/vantord.conf >"$run/vantord.conf"
if [ "$(id -u)" = 0 ]; then chown -R "$user:$group" "$run"; fi

scripts/run-program build/product/icapserver/server/vantord -c "$run/vantord.conf"
for _ in $(seq 1 100); do
  [ -s "$run/vantord.pid" ] && break
  sleep 0.1
done
if [ ! -s "$run/vantord.pid" ]; then
  echo "vantord did not start; see $run/log/vantord.log"
  exit 1
fi
cat <<EOF
vantord is running on 127.0.0.1:1344 (pid $(cat "$run/vantord.pid")); report log: $run/log/vantord.log

Try it:
  c-icap-client -i 127.0.0.1 -p 1344 -s av/respmod                # OPTIONS
  c-icap-client -i 127.0.0.1 -p 1344 -s av/respmod -f README.md \\
                -resp http://origin.test/README.md -v              # RESPMOD: clean, 204
  c-icap-client -i 127.0.0.1 -p 1344 -s av/respmod -f $run/eicar.com \\
                -resp http://origin.test/eicar.com -v              # the test file: 403 page
Counters:  kill -USR2 \$(cat $run/vantord.pid); cat $run/log/counters.txt
Restart:   kill -HUP \$(cat $run/vantord.pid)
Stop:      kill \$(cat $run/vantord.pid)
EOF
