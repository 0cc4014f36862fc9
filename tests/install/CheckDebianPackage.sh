#!/usr/bin/env bash
# Builds the Debian package from a build tree, installs it with dpkg, builds
# and runs the sample model against the system-wide installation, and removes
# the package again, checking that nothing of it is left. Changes the system:
# meant for CI machines (run as root).
#   CheckDebianPackage.sh <source dir> <build dir>
set -euo pipefail
src="$1" build="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
deb="$(compgen -G "$work/pkg/libdrovnozraruntime_*.deb")"

# The package depends on the packages of the shared libraries it links.
depends="$(dpkg-deb -f "$deb" Depends)"
needed="$(objdump -p "$build"/lib/libDROVNOzraRuntime.so.1 | awk '$1 == "NEEDED" {print $2}')"
for pair in libz.so.1:zlib1g liblz4.so.1:liblz4-1; do
  lib="${pair%%:*}" pkg="${pair#*:}"
  if grep -qx "$lib" <<<"$needed" && ! grep -q "\b$pkg\b" <<<"$depends"; then
    echo "the library needs $lib but the package does not depend on $pkg: $depends"
    exit 1
  fi
done

dpkg -i "$deb" >/dev/null
files="$(dpkg -L libdrovnozraruntime)"
grep -q 'libDROVNOzraRuntime.so.1$' <<<"$files"
grep -q 'drovn/OzraRuntime.h$' <<<"$files"

cmake -S "$src/examples" -B "$work/sample" >/dev/null
cmake --build "$work/sample" >/dev/null
ldd "$work/sample/ozra-sample" | grep -Eq 'libDROVNOzraRuntime.so.1 => /(usr/)?lib/libDROVNOzraRuntime'
"$work/sample/ozra-sample" 50 "vcd;traceFile=$work/t.vcd" >/dev/null
grep -q '^\$enddefinitions \$end$' "$work/t.vcd"
if grep -qx libz.so.1 <<<"$needed"; then
  "$work/sample/ozra-sample" 50 "fst;traceFile=$work/t.fst" >/dev/null
  [ "$(head -c 1 "$work/t.fst" | od -An -tu1 | tr -d ' ')" = 0 ]
fi
pkg-config --exists DROVNOzraRuntime

dpkg --purge libdrovnozraruntime >/dev/null
if dpkg -s libdrovnozraruntime >/dev/null 2>&1; then
  echo "package still known to dpkg after purge"
  exit 1
fi
while read -r f; do
  if [ -f "$f" ] || [ -L "$f" ]; then
    echo "left behind after removal: $f"
    exit 1
  fi
done <<<"$files"
echo "Debian package installs, works and removes cleanly: OK"
