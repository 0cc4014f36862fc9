#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix and builds
# the sample model from examples/ as an outside project, once through the
# CMake package and once through pkg-config. Both builds must produce the
# very trace that the in-tree sample produces, the installed header must
# compile on its own, pedantically, from C and C++ without LLVM, and the
# run-time component must hold the shared library and nothing to build with.
#   CheckInstall.sh <source dir> <build dir> <in-tree ozra-sample>
set -euo pipefail
src="$1" build="$2" sample="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir="$(grep -E '^CMAKE_INSTALL_LIBDIR:' "$build/CMakeCache.txt" | cut -d= -f2)"
for f in include/drovn/OzraRuntime.h "$libdir"/libDROVNOzraRuntime.so \
         "$libdir"/libDROVNOzraRuntime.so.1 \
         "$libdir"/cmake/DROVNOzraRuntime/DROVNOzraRuntimeConfig.cmake \
         "$libdir"/cmake/DROVNOzraRuntime/DROVNOzraRuntimeConfigVersion.cmake \
         "$libdir"/pkgconfig/DROVNOzraRuntime.pc; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; exit 1; }
done
# The licence is named in both metadata files.
grep -qx '# SPDX-License-Identifier: MIT' "$prefix/$libdir/pkgconfig/DROVNOzraRuntime.pc"
grep -qx '# SPDX-License-Identifier: MIT' \
  "$prefix/$libdir/cmake/DROVNOzraRuntime/DROVNOzraRuntimeConfig.cmake"

# The run-time component alone is the shared library, its SONAME link and
# the documentation; everything a build needs is in the development one.
cmake --install "$build" --prefix "$work/runtime" --component runtime >/dev/null
(cd "$work/runtime" && find . ! -type d | sort) >"$work/runtime.files"
real="$(readlink "$prefix/$libdir/libDROVNOzraRuntime.so.1")"
printf '%s\n' "./$libdir/$real" "./$libdir/libDROVNOzraRuntime.so.1" \
  ./share/doc/libdrovnozraruntime1/changelog.gz \
  ./share/doc/libdrovnozraruntime1/copyright | sort >"$work/runtime.expected"
diff -u "$work/runtime.expected" "$work/runtime.files"

# The header on its own, as C and as C++.
printf '#include <drovn/OzraRuntime.h>\nint main(void){return (int)ozraRuntimeGetAPIVersion()-1;}\n' >"$work/h.c"
cp "$work/h.c" "$work/h.cpp"
pcdir="$prefix/$libdir/pkgconfig"
flags="$(PKG_CONFIG_PATH="$pcdir" pkg-config --cflags --libs DROVNOzraRuntime)"
cc -std=c11 -Wall -Wextra -Werror -pedantic "$work/h.c" $flags -o "$work/hc"
c++ -std=c++17 -Wall -Wextra -Werror -pedantic "$work/h.cpp" $flags -o "$work/hcpp"
LD_LIBRARY_PATH="$prefix/$libdir" "$work/hc"
LD_LIBRARY_PATH="$prefix/$libdir" "$work/hcpp"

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
  # The outside build must run against the installed library. (The whole
  # list is read first: grep -q leaving early would make ldd fail on a
  # closed pipe, and pipefail would count that.)
  libs="$(ldd "$exe")"
  [[ $libs == *"$prefix"* ]] || { echo "$kind: not linked to $prefix"; exit 1; }
  "$exe" 300 "vcd;traceFile=$work/$kind.vcd" >"$work/$kind.out"
  cmp "$work/reference.vcd" "$work/$kind.vcd"
  cmp "$work/reference.out" "$work/$kind.out"
done
grep -q '^\$enddefinitions \$end$' "$work/reference.vcd"
echo "installed package builds and runs the sample: OK"
