#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix and builds
# the sample model from examples/ as an outside project, once through the
# CMake package and once through pkg-config. Both builds must produce the
# very trace that the in-tree sample produces, and the installed header must
# compile on its own from C and C++ without LLVM.
#   CheckInstall.sh <source dir> <build dir> <in-tree ozra-sample>
set -euo pipefail
src="$1" build="$2" sample="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
for f in include/drovn/OzraRuntime.h lib*/libDROVNOzraRuntime.so \
         lib*/libDROVNOzraRuntime.so.1 \
         lib*/cmake/DROVNOzraRuntime/DROVNOzraRuntimeConfig.cmake \
         lib*/cmake/DROVNOzraRuntime/DROVNOzraRuntimeConfigVersion.cmake \
         lib*/pkgconfig/DROVNOzraRuntime.pc; do
  compgen -G "$prefix/$f" >/dev/null || { echo "not installed: $f"; exit 1; }
done

# The header on its own, as C and as C++.
printf '#include <drovn/OzraRuntime.h>\nint main(void){return (int)ozraRuntimeGetAPIVersion()-1;}\n' >"$work/h.c"
cp "$work/h.c" "$work/h.cpp"
pcdir="$(dirname "$(compgen -G "$prefix/lib*/pkgconfig/DROVNOzraRuntime.pc")")"
flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs DROVNOzraRuntime)"
cc -std=c11 -Wall -Wextra -Werror -pedantic "$work/h.c" $flags -o "$work/hc"
c++ -std=c++17 -Wall -Wextra -Werror "$work/h.cpp" $flags -o "$work/hcpp"
LD_LIBRARY_PATH="$(dirname "$(compgen -G "$prefix/lib*/libDROVNOzraRuntime.so")")" \
  "$work/hc"
LD_LIBRARY_PATH="$(dirname "$(compgen -G "$prefix/lib*/libDROVNOzraRuntime.so")")" \
  "$work/hcpp"

# The reference trace from the in-tree build.
"$sample" 300 "vcd;traceFile=$work/reference.vcd" >"$work/reference.out"

cmake -S "$src/examples" -B "$work/by-package" \
  -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/by-package" >/dev/null
PKG_CONFIG_PATH="$pcdir" cmake -S "$src/examples" -B "$work/by-pkgconfig" \
  -DOZRA_SAMPLE_USE_PKGCONFIG=ON >/dev/null
cmake --build "$work/by-pkgconfig" >/dev/null

for kind in by-package by-pkgconfig; do
  exe="$work/$kind/ozra-sample"
  # The outside build must run against the installed library.
  ldd "$exe" | grep -q "$prefix" || { echo "$kind: not linked to $prefix"; exit 1; }
  "$exe" 300 "vcd;traceFile=$work/$kind.vcd" >"$work/$kind.out"
  cmp "$work/reference.vcd" "$work/$kind.vcd"
  cmp "$work/reference.out" "$work/$kind.out"
done
grep -q '^\$enddefinitions \$end$' "$work/reference.vcd"
echo "installed package builds and runs the sample: OK"
