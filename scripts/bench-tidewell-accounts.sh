#!/usr/bin/env bash
# Time of root's tidewell runs (the i386 product tree, through qemu-i386
# where the host cannot run i386 programs) on a system of many accounts:
# ACCOUNTS accounts (20,000 by default), each with a private group, GROUPS
# groups (2,000 by default) of ten of them each, one group of BIG of them
# (5,000 by default: a line of some 35,000 characters), then six groups
# without members. Each run installs a small folder source into empty
# bases and backup folders with TMP five folders deep: once through five
# folders that only root may write (none of them group-writable, so no
# account database is read), once through five 2775 folders of one group
# without members (each asked about at every check of the way to TMP),
# once through five 2775 folders of five other groups without members, one
# each. RUNS runs of each (3 by default); it prints every time, the
# medians and the ratio of each group-writable way to the first.
#
# As root: the runs see a copy of /etc with the accounts added, bound over
# /etc in a private mount namespace (unshare -m), with the install
# information in a tmpfs there too; the system's own files are not changed.
#   scripts/bench-tidewell-accounts.sh [ACCOUNTS] [RUNS] [GROUPS] [BIG]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
accounts=${1:-20000}
runs=${2:-3}
groups=${3:-2000}
big=${4:-5000}
if [ "$(id -u)" != 0 ]; then
  echo "bench-tidewell-accounts: run as root (the runs see a copy of /etc bound over it)" >&2
  exit 1
fi
if [ ! -f build/i386/CMakeCache.txt ]; then
  cmake -S . -B build/i386 -G Ninja -DVANTOR_TESTS=ON -DCMAKE_TOOLCHAIN_FILE=cmake/i386-toolchain.cmake >/dev/null
fi
cmake --build build/i386 --target tidewell mkupdsource vantor-sign >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-bench-accounts-XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

# The copy of /etc: a user, its private group and their shadow entries per
# account, ids from 2,000,000 on; the groups of members from 1,000,000 on
# (the big one 1,999,990), each listing its members in both files, as
# gpasswd writes them; the groups of the folders, 1,999,991 to 1,999,995
# (one each) and 1,999,999 (all five).
cp -a /etc "$work/etc" 2>/dev/null || true
for file in passwd group gshadow; do
  [ -f "$work/etc/$file" ] || { echo "bench-tidewell-accounts: /etc/$file was not copied" >&2; exit 1; }
done
awk -v n="$accounts" -v groups="$groups" -v big="$big" \
  -v passwd="$work/etc/passwd" -v group="$work/etc/group" -v shadow="$work/etc/gshadow" '
  function members(first, count,    list, j) {
    list = ""
    for (j = 0; j < count; j++) list = list (j ? "," : "") "vb" ((first + j) % n + 1)
    return list
  }
  BEGIN {
    for (i = 1; i <= n; i++) {
      id = 2000000 + i
      printf "vb%d:x:%d:%d::/nonexistent:/usr/sbin/nologin\n", i, id, id >> passwd
      printf "vb%d:x:%d:\n", i, id >> group
      printf "vb%d:!::\n", i >> shadow
    }
    for (i = 1; i <= groups; i++) {
      list = members(i * 10, 10)
      printf "vbg%d:x:%d:%s\n", i, 1000000 + i, list >> group
      printf "vbg%d:!::%s\n", i, list >> shadow
    }
    if (big > 0) {
      list = members(0, big)
      printf "vbbig:x:1999990:%s\n", list >> group
      printf "vbbig:!::%s\n", list >> shadow
    }
    for (i = 1; i <= 5; i++) {
      printf "vbstaff%d:x:%d:\n", i, 1999990 + i >> group
      printf "vbstaff%d:!::\n", i >> shadow
    }
    print "vbstaff:x:1999999:" >> group
    print "vbstaff:!::" >> shadow
  }'

# The source, signed with this tree's key.
mkdir -p "$work/input" "$work/run"
printf 'version 1 of a' >"$work/input/a.avc"
printf 'version 1 of b' >"$work/input/b.avc"
scripts/run-program build/i386/updater/tools/mkupdsource --site http://127.0.0.1:9/ \
  --signer "$top/scripts/run-program" --signer-arg "$top/build/i386/engine/tools/vantor-sign" \
  --signer-arg -k --signer-arg "$top/build/i386/keys/project-signing.key" "$work/input" "$work/source" >/dev/null
cat >"$work/tidewell.conf" <<EOF
[path]
BasesPath=$work/bases
[updater.path]
BackUpPath=$work/backup
PidFile=$work/run/tidewell.pid
[updater.report]
ReportFileName=$work/run/report.log
ReportLevel=4
EOF

# The three ways to TMP, five folders deep each.
for way in plain shared several; do
  folder="$work/$way"
  mkdir -p "$folder"
  at=0
  for piece in a b c d e; do
    folder="$folder/$piece"
    at=$((at + 1))
    mkdir "$folder"
    case $way in
    shared) chown root:1999999 "$folder" ;;
    several) chown root:$((1999990 + at)) "$folder" ;;
    esac
    if [ "$way" = plain ]; then
      chmod 755 "$folder"
    else
      chmod 2775 "$folder"
    fi
  done
  mkdir -m 700 "$folder/tmp"
done

export BENCH_WORK=$work BENCH_RUNS=$runs BENCH_TOP=$top
unshare -m bash -s <<'INNER'
set -euo pipefail
work=$BENCH_WORK
mount --make-rprivate /
mount --bind "$work/etc" /etc
# The install information at its fixed path, in a tmpfs over the nearest
# folder that exists.
info=/var/opt/velmora/applications.setup
cover=$(dirname "$info")
while [ ! -d "$cover" ]; do cover=$(dirname "$cover"); done
[ "$cover" != / ] || { echo "bench-tidewell-accounts: no folder to cover for $info" >&2; exit 1; }
mount -t tmpfs -o mode=0755 none "$cover"
mkdir -p "$(dirname "$info")"
printf '[Bench]\nID=3827\nVERSION=5.5\nDEFAULTCONFIG=%s\nNAME=Bench\n' "$work/tidewell.conf" >"$info"
echo "accounts: $(wc -l </etc/passwd) passwd, $(wc -l </etc/group) group, $(wc -l </etc/gshadow) gshadow lines;" \
  "longest group line $(awk '{ if (length($0) > n) n = length($0) } END { print n }' /etc/group) characters"
declare -A median cpuMedian
# The wall time and the processor time (user and system, of the launcher
# and the program) of each run: the latter does not grow with the load of
# the host.
TIMEFORMAT='%R %U %S'
for way in plain shared several; do
  times=()
  cpus=()
  for ((run = 1; run <= BENCH_RUNS; run++)); do
    rm -rf "$work/bases" "$work/backup"
    mkdir -p "$work/bases" "$work/backup/data"
    status=0
    measured=$({ time TMP="$work/$way/a/b/c/d/e/tmp" "$BENCH_TOP/scripts/run-program" \
      "$BENCH_TOP/build/i386/updater/frontend/tidewell" -q -g "$work/source/" >/dev/null 2>&1 || status=$?; } 2>&1
      exit "$status") || status=$?
    if [ "$status" != 1 ]; then
      echo "bench-tidewell-accounts: the run through '$way' ended with $status, not 1:" >&2
      tail -n 5 "$work/run/report.log" >&2 || true
      exit 1
    fi
    read -r wall user system <<<"$measured"
    times+=("$wall")
    cpus+=("$(awk -v a="$user" -v b="$system" 'BEGIN { printf "%.3f", a + b }')")
  done
  median[$way]=$(printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((BENCH_RUNS + 1) / 2))p")
  cpuMedian[$way]=$(printf '%s\n' "${cpus[@]}" | sort -n | sed -n "$(((BENCH_RUNS + 1) / 2))p")
  case $way in
  plain) label="five folders only root writes" ;;
  shared) label="five 2775 folders of a group" ;;
  several) label="five 2775 folders of five groups" ;;
  esac
  printf '%-36s wall %s s (median %.2f s), processor %s s (median %.2f s)\n' "$label:" \
    "$(printf '%.2f ' "${times[@]}")" "${median[$way]}" "$(printf '%.2f ' "${cpus[@]}")" "${cpuMedian[$way]}"
done
for way in shared several; do
  awk -v way="$way" -v a="${median[$way]}" -v b="${median[plain]}" -v c="${cpuMedian[$way]}" \
    -v d="${cpuMedian[plain]}" 'BEGIN { printf "ratio (%s group-writable / none): wall %.2f, processor %.2f\n", way, a / b, c / d }'
done
INNER
