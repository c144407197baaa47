#!/usr/bin/env bash
# Prepares a trial of the updater, tidewell, after scripts/run-server.sh
# (which built build/product and the sample bases in run/bases). Everything
# it writes is under run/updater/, made anew at each call:
#   source-1/, source-2/ two versions of an update source in a folder: the
#                        sample bases, their indexes and site files, signed
#                        with the build's key (mkupdsource)
#   bases/               the trial's bases folder, empty: the update fills it
#   backup/              the trial's backup folder (the rollback list and the
#                        files an update replaced)
#   tidewell.conf        the updater's configuration for these folders
#   applications.setup   the install information that names tidewell.conf
#   tidewell             starts build/product's tidewell with that install
#                        information (its arguments are tidewell's)
# tidewell reads its install information only at its fixed path,
# /var/opt/velmora/applications.setup. run/updater/tidewell shows it the
# trial's file there in a mount namespace of its own (unshare, which needs
# root): the system's folders are not written.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
run="$top/run"
trial="$run/updater"
tree="$top/build/product"

if [ "${1:-}" = --tidewell ]; then
  # run/updater/tidewell: tidewell in a mount namespace of its own, where a
  # tmpfs over the nearest folder that exists on the way to the install
  # information's folder holds the trial's file.
  shift
  # shellcheck disable=SC2016 # the inner shell expands them
  exec unshare --mount --propagation private /bin/sh -c '
    info=/var/opt/velmora/applications.setup
    cover=${info%/*}
    while [ ! -d "$cover" ]; do cover=${cover%/*}; done
    if [ -z "$cover" ]; then echo "try-updater: no folder to cover for $info" >&2; exit 75; fi
    mount -t tmpfs -o mode=0755 trial "$cover" && mkdir -p "${info%/*}" && cp "$1" "$info" || exit 75
    shift
    exec "$@"' sh "$trial/applications.setup" "$top/scripts/run-program" "$tree/updater/frontend/tidewell" "$@"
fi

cd "$top"
if [ ! -s "$run/bases/orv.set" ] || [ ! -x "$tree/updater/frontend/tidewell" ]; then
  echo "try-updater: run scripts/run-server.sh first (it builds build/product and run/bases)" >&2
  exit 1
fi
user=${SUDO_USER:-$(id -un)}
group=$(id -gn "$user")
rm -rf "$trial"
mkdir -p "$trial/bases" "$trial/backup"
# Two versions of the source, each signed with the build's key (mkupdsource
# signs every file once more and lists the signature the updater checks):
# source-1 holds the sample bases of run/bases, dated a day ago; source-2
# holds source-1's files signed once more (so each of them differs), dated
# now.
make_source() {
  scripts/run-program "$tree/updater/tools/mkupdsource" --date "$(date -u -d "$1" '+%d%m%Y %H%M')" \
    --signer scripts/run-program --signer-arg "$tree/engine/tools/vantor-sign" --signer-arg -k \
    --signer-arg "$tree/keys/project-signing.key" "$2" "$3"
}
make_source '1 day ago' "$run/bases" "$trial/source-1"
make_source now "$trial/source-1/bases" "$trial/source-2"
cat >"$trial/tidewell.conf" <<EOF
[options]
User=$user
Group=$group
[path]
BasesPath=$trial/bases
[updater.path]
BackUpPath=$trial/backup
PidFile=$trial/tidewell.pid
[updater.report]
ReportFileName=$trial/tidewell.log
ReportLevel=4
Append=yes
EOF
printf '[Vantor]\nID=3827\nVERSION=5.5\nDEFAULTCONFIG=%s\nNAME=Vantor Bases\n' "$trial/tidewell.conf" \
  >"$trial/applications.setup"
printf '#!/bin/sh\nexec bash %q --tidewell "$@"\n' "$top/scripts/try-updater.sh" >"$trial/tidewell"
chmod 755 "$trial/tidewell"
if [ "$(id -u)" = 0 ]; then chown -R "$user:$group" "$trial"; fi
echo "run/updater/ is ready: the sources run/updater/source-1/ and source-2/, the bases folder run/updater/bases/."
