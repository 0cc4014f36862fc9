#!/usr/bin/env bash
# Makes the Debian packages from a build tree and checks them as a
# distribution would: the split into the run-time package (the versioned
# shared library and its SONAME link) and the development package (header,
# unversioned link, CMake package, pkg-config file, interface document), the
# copyright file of each, Depends that cover what dpkg-shlibdeps finds and
# no more, no error from lintian; then installs both with dpkg into a
# scratch root, builds the sample against them there, through the CMake
# package and through pkg-config, runs it, and purges both again, checking
# that nothing of them is left. Leaves the system as it is; needs dpkg-dev,
# binutils, lintian, pkg-config, cmake and a C compiler.
#   CheckDebianPackage.sh <source dir> <build dir>
set -euo pipefail
src="$(cd "$1" && pwd)" build="$(cd "$2" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for tool in cpack dpkg dpkg-deb dpkg-shlibdeps lintian pkg-config cc; do
  command -v "$tool" >/dev/null || { echo "CheckDebianPackage.sh needs $tool"; exit 1; }
done
fail() { echo "$*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pkg" >/dev/null)
version="$(grep -E '^CMAKE_PROJECT_VERSION:' "$build/CMakeCache.txt" | cut -d= -f2)"
major="${version%%.*}"
runtime=libdrovnozraruntime$major dev=libdrovnozraruntime-dev
arch="$(dpkg --print-architecture)"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
rdeb="$work/pkg/${runtime}_${version}_$arch.deb"
ddeb="$work/pkg/${dev}_${version}_$arch.deb"
[ -f "$rdeb" ] && [ -f "$ddeb" ] || fail "packages missing: $(ls "$work/pkg")"

# The split: exactly these files (not directories) in each package.
lib="./usr/lib/$multiarch"
files() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sort; }
files "$rdeb" >"$work/runtime.files"
files "$ddeb" >"$work/dev.files"
printf '%s\n' "$lib/libDROVNOzraRuntime.so.$major" \
  "$lib/libDROVNOzraRuntime.so.$version" \
  "./usr/share/doc/$runtime/changelog.gz" \
  "./usr/share/doc/$runtime/copyright" | sort >"$work/runtime.expected"
diff -u "$work/runtime.expected" "$work/runtime.files" ||
  fail "the run-time package does not hold what it should"
printf '%s\n' ./usr/include/drovn/OzraRuntime.h "$lib/libDROVNOzraRuntime.so" \
  "$lib/pkgconfig/DROVNOzraRuntime.pc" \
  "./usr/share/doc/$dev/CompilerInterface.md" \
  "./usr/share/doc/$dev/changelog.gz" "./usr/share/doc/$dev/copyright" \
  | sort >"$work/dev.expected"
grep -v "^$lib/cmake/DROVNOzraRuntime/" "$work/dev.files" | diff -u "$work/dev.expected" - ||
  fail "the development package does not hold what it should"
for f in DROVNOzraRuntimeConfig.cmake DROVNOzraRuntimeConfigVersion.cmake \
  DROVNOzraRuntimeTargets.cmake; do
  grep -qx "$lib/cmake/DROVNOzraRuntime/$f" "$work/dev.files" ||
    fail "the development package lacks the CMake package's $f"
done
dpkg-deb -c "$ddeb" | grep -Eq "libDROVNOzraRuntime\.so -> libDROVNOzraRuntime\.so\.$major\$" ||
  fail "the unversioned link does not point to the SONAME link"

# Both carry the licence in Debian's copyright format.
for deb in "$rdeb" "$ddeb"; do
  name="$(dpkg-deb -f "$deb" Package)"
  dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/share/doc/$name/copyright" >"$work/copyright"
  grep -qx 'License: Expat' "$work/copyright" || fail "$name: copyright without License: Expat"
done

# Depends. The development package needs its own run-time package; the
# run-time package states the packages of the shared objects the library
# needs, at versions no lower than dpkg-shlibdeps works out, and nothing else.
[ "$(dpkg-deb -f "$ddeb" Depends)" = "$runtime (= $version)" ] ||
  fail "$dev: Depends is '$(dpkg-deb -f "$ddeb" Depends)'"
stated="$(dpkg-deb -f "$rdeb" Depends)"
mkdir -p "$work/shlibdeps/debian" "$work/extract"
dpkg-deb -x "$rdeb" "$work/extract"
printf 'Source: s\n\nPackage: %s\nArchitecture: any\n' "$runtime" >"$work/shlibdeps/debian/control"
computed="$(cd "$work/shlibdeps" && dpkg-shlibdeps -O \
  "$work/extract/usr/lib/$multiarch/libDROVNOzraRuntime.so.$version" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
[ -n "$computed" ] || fail "dpkg-shlibdeps found no dependencies"
split() { tr ',' '\n' <<<"$1" | sed 's/^ *//; s/ *$//' | sort; }
names() { split "$1" | sed 's/ .*//'; }
diff -u <(names "$computed") <(names "$stated") ||
  fail "$runtime: Depends names other packages than dpkg-shlibdeps: stated '$stated', found '$computed'"
while read -r pkg op need; do
  [ -n "$op" ] || continue
  need="${need%)}"
  have="$(split "$stated" | awk -v p="$pkg" '$1 == p {print $3}' | tr -d ')')"
  [ -n "$have" ] && dpkg --compare-versions "$have" ge "$need" ||
    fail "$runtime: Depends on $pkg (>= ${have:-nothing}), but the library needs $pkg (>= $need)"
done < <(split "$computed" | tr -d '(')

# lintian: warnings are listed, errors fail.
lintian --no-tag-display-limit "$rdeb" "$ddeb" >"$work/lintian" 2>&1 || true
if grep -q '^E: ' "$work/lintian"; then
  cat "$work/lintian"
  fail "lintian reports errors"
fi
grep '^W: ' "$work/lintian" || true

# Both installed into a scratch root, with its own dpkg database. The
# packages of the Depends are not in that database, so they are not checked
# there (they are above); the maintainer scripts run without a chroot.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg() { command dpkg --root="$root" --force-not-root --force-script-chrootless "$@"; }
dpkg --force-depends -i "$rdeb" "$ddeb" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg could not install the packages"; }
for name in "$runtime" "$dev"; do
  [ "$(dpkg-query --admindir="$root/var/lib/dpkg" -W -f '${Status}' "$name")" = \
    "install ok installed" ] || fail "$name is not installed in the scratch root"
done
installed="$(dpkg -L "$runtime" "$dev")"

# A consumer built against the scratch root, both ways, must run against its
# library.
libdir="$root/usr/lib/$multiarch"
cmake -S "$src/examples" -B "$work/by-package" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF >/dev/null
grep -q "^DROVNOzraRuntime_DIR:PATH=$libdir/cmake/DROVNOzraRuntime\$" \
  "$work/by-package/CMakeCache.txt" || fail "the CMake package was not found in the scratch root"
PKG_CONFIG_LIBDIR="$libdir/pkgconfig" cmake -S "$src/examples" \
  -B "$work/by-pkgconfig" -DOZRA_SAMPLE_USE_PKGCONFIG=ON >/dev/null
for kind in by-package by-pkgconfig; do
  cmake --build "$work/$kind" >/dev/null
  exe="$work/$kind/ozra-sample"
  LD_LIBRARY_PATH="$libdir" ldd "$exe" |
    grep -q "libDROVNOzraRuntime.so.$major => $libdir/libDROVNOzraRuntime.so.$major" ||
    fail "$kind: the sample does not run against the scratch root's library"
  LD_LIBRARY_PATH="$libdir" "$exe" 50 "vcd;traceFile=$work/$kind.vcd" >/dev/null
  grep -q '^\$enddefinitions \$end$' "$work/$kind.vcd"
done
if objdump -p "$libdir/libDROVNOzraRuntime.so.$major" | grep 'NEEDED *libz\.so' >/dev/null; then
  LD_LIBRARY_PATH="$libdir" "$work/by-package/ozra-sample" 50 "fst;traceFile=$work/t.fst" >/dev/null
  [ "$(head -c 1 "$work/t.fst" | od -An -tu1 | tr -d ' ')" = 0 ] || fail "no FST file written"
fi

dpkg --purge "$dev" "$runtime" >"$work/dpkg.log" 2>&1 ||
  { cat "$work/dpkg.log"; fail "dpkg could not purge the packages"; }
for name in "$runtime" "$dev"; do
  if dpkg-query --admindir="$root/var/lib/dpkg" -W "$name" >/dev/null 2>&1; then
    fail "$name still known to dpkg after purge"
  fi
done
while read -r f; do
  [ -n "$f" ] || continue
  if [ -e "$root$f" ] || [ -L "$root$f" ]; then
    fail "left behind after purge: $f"
  fi
done <<<"$installed"
echo "Debian packages: split, Depends, lintian, install into a scratch root, consumer, purge: OK"
