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
# install, policy-rc.d forbids their start (an existing policy, as in
# container images, is kept instead), and afterwards they are disabled at
# boot (not stopped). A service whose package was installed before is left
# as it was, at boot and running, and so is every other server of the host.
# The package that holds each service's unit and init script:
declare -A service_package=([squid]=squid [c-icap]=c-icap [nginx]=nginx-common)
new_services=()
for svc in squid c-icap nginx; do
  if [ "$(dpkg-query -W -f='${db:Status-Status}' "${service_package[$svc]}" 2>/dev/null)" != installed ]; then
    new_services+=("$svc")
  fi
done
policy=/usr/sbin/policy-rc.d
# The policy's second line marks it as this script's own. One that a run
# killed while apt-get ran left behind (a SIGKILL runs no trap) is removed
# here, not kept as the host's: any other policy is the host's and stays.
marker="# install-deps.sh: the services it installs do not start."
if [ -f "$policy" ] && [ "$(sed -n 2p "$policy" 2>/dev/null)" = "$marker" ]; then
  rm -f "$policy"
  echo "install-deps.sh: removed the $policy that an earlier run left"
fi
own_policy=no
if [ ${#new_services[@]} -gt 0 ] && [ ! -e "$policy" ]; then
  own_policy=yes
  trap 'rm -f "$policy"' EXIT
  # invoke-rc.d asks with the service's name ([--quiet] NAME ACTION
  # [RUNLEVEL]), deb-systemd-invoke on a systemd host with its unit's
  # (NAME.service ACTION): both are refused.
  names=()
  for svc in "${new_services[@]}"; do names+=("$svc" "$svc.service"); done
  # shellcheck disable=SC2016 # the policy's own arguments
  printf '#!/bin/sh\n%s\nwhile [ $# -gt 0 ]; do case $1 in --*) shift ;; *) break ;; esac; done\ncase ${1:-} in %s) exit 101 ;; esac\nexit 0\n' \
    "$marker" "$(IFS='|' && echo "${names[*]}")" >"$policy"
  chmod 755 "$policy"
fi
apt-get install -y -q --no-install-recommends "${packages[@]}"
if [ "$own_policy" = yes ]; then
  rm -f "$policy"
  trap - EXIT
fi

for svc in "${new_services[@]}"; do
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    systemctl disable "$svc" >/dev/null 2>&1 || true
  fi
  if command -v update-rc.d >/dev/null 2>&1 && [ -e "/etc/init.d/$svc" ]; then
    update-rc.d "$svc" disable >/dev/null 2>&1 || true
  fi
done
if [ ${#new_services[@]} -gt 0 ]; then
  echo "install-deps.sh: installed here, kept from starting and disabled at boot (the tests start their own): ${new_services[*]}"
fi
