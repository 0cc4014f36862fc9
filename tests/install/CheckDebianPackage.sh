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
dpkg -i "$deb" >/dev/null
files="$(dpkg -L libdrovnozraruntime)"
grep -q 'libDROVNOzraRuntime.so.1$' <<<"$files"
grep -q 'drovn/OzraRuntime.h$' <<<"$files"

cmake -S "$src/examples" -B "$work/sample" >/dev/null
cmake --build "$work/sample" >/dev/null
ldd "$work/sample/ozra-sample" | grep -Eq 'libDROVNOzraRuntime.so.1 => /(usr/)?lib/libDROVNOzraRuntime'
"$work/sample/ozra-sample" 50 "vcd;traceFile=$work/t.vcd" >/dev/null
grep -q '^\$enddefinitions \$end$' "$work/t.vcd"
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
