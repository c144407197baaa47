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
# root): the system's folders are not written. Where no such namespace can
# be made (an ordinary account), this script and run/updater/tidewell make
# and change nothing, say that they need root and exit with status 77,
# which tidewell itself never gives.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
run="$top/run"
trial="$run/updater"
tree="$top/build/product"
info=/var/opt/velmora/applications.setup

needs_root() {
  if ! unshare --mount --propagation private true 2>/dev/null; then
    echo "$1: needs root: tidewell runs in a mount namespace of its own, which this account cannot make" >&2
    exit 77
  fi
}

# In the namespace: shows the file $1 at $info and leaves every other path
# as it was. An installed file is covered by the trial's alone. Otherwise the
# nearest folder that exists on the way to $info gets a tmpfs that holds the
# missing folders and the file, and every entry of the folder underneath is
# shown in it again (bound from there, reached through the working folder,
# which stays on the covered one), so that a checkout or anything else there
# stays in reach. tidewell then starts in the folder the line ran in.
show_install_info() {
  if [ -e "$info" ]; then
    mount --bind "$1" "$info"
    return
  fi
  local here=$PWD cover=${info%/*} entry
  while [ -n "$cover" ] && [ ! -d "$cover" ]; do cover=${cover%/*}; done
  [ -n "$cover" ] && cd "$cover" || return 1
  # root's own, 0755: no owner or mode is taken from the covered folder,
  # whose account would otherwise write where tidewell reads as root.
  mount -t tmpfs -o mode=0755,uid=0,gid=0 vantor-trial "$cover" || return 1
  shopt -s dotglob nullglob
  for entry in *; do
    if [ -L "$entry" ]; then
      ln -s -- "$(readlink -- "$entry")" "$cover/$entry" || return 1
    elif [ -d "$entry" ]; then
      mkdir "$cover/$entry" && mount --no-canonicalize --rbind "./$entry" "$cover/$entry" || return 1
    else
      : >"$cover/$entry" && mount --no-canonicalize --bind "./$entry" "$cover/$entry" || return 1
    fi
  done
  mkdir -p "${info%/*}" && cp "$1" "$info" && cd "$here"
}

case ${1:-} in
  --tidewell)
    # run/updater/tidewell: this script again, in a mount namespace of its
    # own.
    shift
    needs_root run/updater/tidewell
    exec unshare --mount --propagation private bash "$top/scripts/try-updater.sh" --in-namespace "$@"
    ;;
  --in-namespace)
    shift
    umask 022
    if ! show_install_info "$trial/applications.setup"; then
      echo "run/updater/tidewell: cannot show run/updater/applications.setup at $info" >&2
      exit 77
    fi
    exec "$top/scripts/run-program" "$tree/updater/frontend/tidewell" "$@"
    ;;
esac

needs_root try-updater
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
