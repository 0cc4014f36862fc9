#!/usr/bin/env bash
# scripts/gtkwave-screenshot.sh fails when it cannot make its picture: with
# any one of its tools missing from PATH, or with an ImageMagick `import`
# that fails, it exits non-zero and leaves no output file behind.
#   CheckScreenshotScript.sh <source dir> <build dir>
set -euo pipefail
src="$1" build="$2"
script="$src/scripts/gtkwave-screenshot.sh"
bash="$(command -v bash)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# A directory of links to every program on PATH but the ones named.
all="$work/path-all"
mkdir -p "$all"
IFS=: read -ra dirs <<<"$PATH"
for d in "${dirs[@]}"; do
  [ -d "$d" ] && find "$d" -maxdepth 1 ! -type d -perm -u+x -print0 |
    xargs -0r ln -s -t "$all" 2>/dev/null || true
done
path_without() {
  local dir="$work/path-$1"
  rm -rf "$dir"
  cp -a "$all" "$dir"
  for tool in "$@"; do rm -f "$dir/$tool"; done
  echo "$dir"
}

# expect_failure <description> <PATH> [arguments...]
expect_failure() {
  local what="$1" path="$2" status=0
  shift 2
  PATH="$path" "$bash" "$script" "$@" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" = 0 ]; then
    echo "$what: exit status 0"
    cat "$work/out" "$work/err"
    failures=$((failures + 1))
  fi
  if [ -e "$work/picture.png" ]; then
    echo "$what: wrote $work/picture.png"
    failures=$((failures + 1))
    rm -f "$work/picture.png"
  fi
}

expect_failure "no output path" "$PATH"
for tools in "import identify" gtkwave "xvfb-run Xvfb" xauth xwininfo; do
  # shellcheck disable=SC2086
  path="$(path_without $tools)"
  expect_failure "without $tools" "$path" "$work/picture.png" "$build"
  first="${tools%% *}"
  grep -q "missing: $first" "$work/err" || {
    echo "without $tools: the message does not name $first:"
    cat "$work/err"
    failures=$((failures + 1))
  }
done

# Every tool there, but the picture cannot be taken.
if command -v xvfb-run >/dev/null && command -v gtkwave >/dev/null &&
  command -v xwininfo >/dev/null && command -v xauth >/dev/null &&
  command -v identify >/dev/null; then
  path="$(path_without import)"
  printf '#!/bin/sh\necho "import: unable to grab" >&2\nexit 1\n' >"$path/import"
  chmod +x "$path/import"
  expect_failure "with a failing import" "$path" "$work/picture.png" "$build"
else
  echo "no virtual display or GTKWave here: the failing import is not tried"
fi

if ((failures)); then
  echo "$failures check(s) of the screenshot script failed"
  exit 1
fi
echo "the screenshot script fails when it fails: OK"
