#!/usr/bin/env bash
# Installs every Debian package that the build, the tests and the real peers
# need. Safe to run more than once.
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps.sh: run as root" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
apt-get update -q

packages=(
  # toolchain
  cmake ninja-build g++ g++-multilib ccache pkg-config clang libclang-rt-14-dev lld
  # native libraries
  libboost-dev liblzma-dev libgtest-dev libgmock-dev libbenchmark-dev
  # i386 product build and its emulator
  qemu-user libgtest-dev:i386 libgmock-dev:i386 liblzma-dev:i386
  # the sanitizers of the i386 tree that runs the module-running tests
  lib32asan8 lib32ubsan1
  # code modules of the bases made by the tests
  gcc-mingw-w64-i686 binutils-mingw-w64-i686
  # real peers and tools used by the tests
  c-icap squid curl python3 python3-pyftpdlib procps iproute2 util-linux nginx
  openssl xz-utils coreutils
  # kills the updater at chosen file operations in its kill tests
  strace
  # holds the engine service's daemon alive and silent in its process tests
  gdb
)
# The packaged squid, c-icap and nginx services are not wanted: tests start
# their own. Those that this script installs itself (their package was not
# installed before it ran) are kept from starting: while the packages
# install, policy-rc.d forbids their start (an existing policy of the host,
# as in container images, is kept instead), and afterwards they are disabled
# at boot (not stopped). A service whose package was installed before is
# left as it was, at boot and running, and so is every other server of the
# host.
#
# A run may be killed at any moment (a SIGKILL runs no trap); the next run
# finishes what it began. Besides what dpkg and apt-get change and the
# services' boot state, the script writes only these files, each whole or
# not at all (a temporary file in the same folder, renamed into place):
#   /var/lib/vantor-install-deps/to-disable  the services still to be
#     disabled at boot, written before apt-get installs them and removed
#     (with its folder) once they are disabled; a killed run leaves it, and
#     the next run disables them too, whatever a host policy did meanwhile.
#   /usr/sbin/policy-rc.d  the script's policy (its second line is the
#     marker below, naming the services it refuses), only where the host has
#     none, while apt-get runs; a killed run leaves it, and the next run
#     replaces or removes it.
#   /usr/sbin/policy-rc.d.install-deps.* and
#   /var/lib/vantor-install-deps/to-disable.*  their temporary files, which
#     a run killed while writing them leaves; the next run removes them.
# A policy that an older version of the script left (its second line is the
# marker without names), and an empty policy file (an older version killed
# between creating its policy and writing it; an empty file refuses
# nothing), are removed as the script's own; any other policy is the host's
# and stays untouched.
services=(squid c-icap nginx)
# The package that holds each service's unit and init script:
declare -A service_package=([squid]=squid [c-icap]=c-icap [nginx]=nginx-common)
policy=/usr/sbin/policy-rc.d
marker="# install-deps.sh: the services it installs do not start"
record_dir=/var/lib/vantor-install-deps
record=$record_dir/to-disable

# Writes the standard input to $1 whole or not at all, with mode $2.
write_whole() {
  local tmp
  tmp=$(mktemp "$1.$3XXXXXX")
  cat >"$tmp"
  chmod "$2" "$tmp"
  sync -- "$tmp"
  mv -f -- "$tmp" "$1"
}

# The services, of those named in $@, in the fixed order of ${services[@]}.
in_order() {
  local svc out=() wanted=" $* "
  for svc in "${services[@]}"; do
    case $wanted in *" $svc "*) out+=("$svc") ;; esac
  done
  echo "${out[*]}"
}

rm -f -- "$policy".install-deps.* "$record".*
new_services=()
for svc in "${services[@]}"; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "${service_package[$svc]}" 2>/dev/null)" != installed ]; then
    new_services+=("$svc")
  fi
done
# What a killed run left to disable; only the names of our services count.
left_services=()
if [ -f "$record" ]; then
  read -r -a left_services < <(in_order "$(tr -s '\n' ' ' <"$record")")
fi
read -r -a to_disable < <(in_order "${new_services[@]}" "${left_services[@]}")

ours=no
if [ -f "$policy" ] && [ ! -L "$policy" ]; then
  if [ ! -s "$policy" ]; then
    ours=yes
  else
    case $(sed -n 2p "$policy") in "$marker"*) ours=yes ;; esac
  fi
fi
own_policy=no
if [ ${#to_disable[@]} -gt 0 ]; then
  mkdir -p "$record_dir"
  printf '%s\n' "${to_disable[@]}" | write_whole "$record" 644 ""
  if [ "$ours" = yes ] || { [ ! -e "$policy" ] && [ ! -L "$policy" ]; }; then
    own_policy=yes
    trap 'rm -f -- "$policy" "$policy".install-deps.*' EXIT
    # invoke-rc.d asks with the service's name ([--quiet] NAME ACTION
    # [RUNLEVEL]), deb-systemd-invoke on a systemd host with its unit's
    # (NAME.service ACTION): both are refused.
    names=()
    for svc in "${to_disable[@]}"; do names+=("$svc" "$svc.service"); done
    # shellcheck disable=SC2016 # the policy's own arguments
    printf '#!/bin/sh\n%s: %s\nwhile [ $# -gt 0 ]; do case $1 in --*) shift ;; *) break ;; esac; done\ncase ${1:-} in %s) exit 101 ;; esac\nexit 0\n' \
      "$marker" "${to_disable[*]}" "$(IFS='|' && echo "${names[*]}")" | write_whole "$policy" 755 install-deps.
  fi
elif [ "$ours" = yes ]; then
  rm -f -- "$policy"
  echo "install-deps.sh: removed the $policy that an earlier run left"
fi
if [ ${#left_services[@]} -gt 0 ]; then
  echo "install-deps.sh: an earlier run did not finish disabling these at boot: ${left_services[*]}"
fi

if ! apt-get install -y -q --no-install-recommends "${packages[@]}"; then
  if [ ${#to_disable[@]} -gt 0 ]; then
    echo "install-deps.sh: apt-get install failed; not yet disabled at boot (the next run does it): ${to_disable[*]}" >&2
  fi
  exit 1
fi
if [ "$own_policy" = yes ]; then
  rm -f -- "$policy"
  trap - EXIT
fi
if [ ${#to_disable[@]} -eq 0 ]; then
  exit 0
fi
if [ "$own_policy" = yes ]; then
  echo "install-deps.sh: kept from starting by its own $policy while the packages installed: ${to_disable[*]}"
else
  echo "install-deps.sh: the host's $policy decided whether these started while the packages installed: ${to_disable[*]}"
fi

failed=()
for svc in "${to_disable[@]}"; do
  ok=yes
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    systemctl disable "$svc" >/dev/null 2>&1 || ok=no
  fi
  if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/$svc" ]; then
    update-rc.d "$svc" disable >/dev/null 2>&1 || ok=no
  fi
  [ "$ok" = yes ] || failed+=("$svc")
done
if [ ${#failed[@]} -gt 0 ]; then
  printf '%s\n' "${failed[@]}" | write_whole "$record" 644 ""
  echo "install-deps.sh: could not disable at boot (the next run tries again): ${failed[*]}" >&2
  exit 1
fi
rm -f -- "$record"
rmdir -- "$record_dir" 2>/dev/null || true
echo "install-deps.sh: disabled at boot (the tests start their own): ${to_disable[*]}"
