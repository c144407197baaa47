#!/usr/bin/env bash
# Builds the sample bases (etc/bases/: a record that finds the standard
# anti-virus test file and its kernel module) into a folder, signed with the
# key of a build tree, and writes the test file itself beside them.
#   scripts/sample-bases.sh TREE BASES_FOLDER TEST_FILE
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tree=$1 bases=$2 test_file=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/vantor-bases-XXXXXX")
trap 'rm -rf "$work"' EXIT
"$top/engine/modkit/compile-module" i686-w64-mingw32-gcc i686-w64-mingw32-nm i686-w64-mingw32-objcopy kernel \
  "$top/etc/bases/kernel.c" "$work/kernel.obj" "-I$top/engine/modkit"
sed -e "s#@MODULE@#$work/kernel.obj#" "$top/etc/bases/eicar-bases.txt" >"$work/eicar-bases.txt"
mkdir -p "$bases"
"$top/scripts/run-program" "$tree/engine/tools/vantor-basebuild" -k "$tree/keys/project-signing.key" \
  "$work/eicar-bases.txt" "$bases"
# The test file, assembled here (a reversed copy, each byte masked with
# 0x22) so that no file of the project holds it.
/usr/bin/python3 -c 'import sys; m = bytes.fromhex(sys.argv[1]); sys.stdout.write(bytes(b ^ 0x22 for b in reversed(m)).decode())' \
  086a096a0603676e6b640f767167760f7177706b746b766c630f667063666c6376710f7063616b67065f150b6161150b7c720a16177a78727e16797263620772036d177a \
  >"$test_file"
