#!/usr/bin/env bash
# Makes a picture of the sample model's trace opened in GTKWave, on a
# virtual X display (docs/gtkwave-counter.png is made this way).
#   scripts/gtkwave-screenshot.sh OUTPUT.png [BUILD-DIR]
# OUTPUT.png is written only when the whole run succeeds (it is replaced
# then); BUILD-DIR (default: build) is where ozra-sample is, or is built.
# Needs gtkwave, xvfb, xauth, x11-utils and imagemagick:
#   apt-get install -y --no-install-recommends gtkwave xvfb xauth x11-utils imagemagick
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
usage="usage: $0 OUTPUT.png [BUILD-DIR]"
if [ $# -lt 1 ] || [ $# -gt 2 ] || [ -z "$1" ]; then
  echo "$usage" >&2
  exit 2
fi
case "$1" in -h | --help) echo "$usage"; exit 0 ;; esac
out="$1"
build="${2:-$root/build}"

# Every tool, before anything is done: a missing one is an error and
# nothing is written.
declare -A package=([gtkwave]=gtkwave [xvfb-run]=xvfb [Xvfb]=xvfb
  [xauth]=xauth [xwininfo]=x11-utils [import]=imagemagick
  [identify]=imagemagick)
missing=()
for tool in gtkwave xvfb-run Xvfb xauth xwininfo import identify; do
  command -v "$tool" >/dev/null || missing+=("$tool (Debian package ${package[$tool]})")
done
if [ ! -x "$build/examples/ozra-sample" ] && ! command -v cmake >/dev/null; then
  missing+=("cmake, to build $build/examples/ozra-sample")
fi
if ((${#missing[@]})); then
  printf '%s: missing: %s\n' "$0" "${missing[@]}" >&2
  exit 1
fi
outdir="$(dirname "$out")"
[ -d "$outdir" ] && [ -w "$outdir" ] || {
  echo "$0: cannot write into the directory of $out" >&2
  exit 1
}

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
if [ ! -x "$build/examples/ozra-sample" ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j --target ozra-sample >/dev/null
fi
"$build/examples/ozra-sample" 24 "vcd;traceFile=$work/counter.vcd" >/dev/null

# Signals to show, then fit the whole run into the window; the file "ready"
# says that the script has run.
cat >"$work/show.tcl" <<TCL
gtkwave::addSignalsFromList {Counter.clk Counter.core.count Counter.count_out Counter.core.sub.en Counter.core.sub.ctrl.state Counter.core.data.bus}
gtkwave::/Time/Zoom/Zoom_Best_Fit
close [open "$work/ready" w]
TCL

# On the virtual display: start GTKWave, wait (at most 60 s) until its
# window is shown and the script has run, take the picture, stop GTKWave.
cat >"$work/shoot.sh" <<'SH'
set -euo pipefail
work="$1"
gtkwave -S "$work/show.tcl" "$work/counter.vcd" >"$work/gtkwave.log" 2>&1 &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT
window=
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || { echo "GTKWave ended early:" >&2; cat "$work/gtkwave.log" >&2; exit 1; }
  if [ -z "$window" ]; then
    window="$(xwininfo -root -tree 2>/dev/null |
      awk '/"GTKWave - / && / [0-9]+x[0-9]+\+/ {print $1; exit}')"
  fi
  if [ -n "$window" ] && [ -e "$work/ready" ] &&
    xwininfo -id "$window" | grep -q 'Map State: IsViewable'; then
    import -window root -crop 1010x656+0+0 +repage "$work/shot.png"
    exit 0
  fi
  sleep 0.1
done
echo "GTKWave's window did not come up within 60 s" >&2
exit 1
SH
export HOME="$work"
xvfb-run -a -s "-screen 0 1280x720x24" bash "$work/shoot.sh" "$work"
identify "$work/shot.png" >/dev/null
mv -f "$work/shot.png" "$out"
echo "wrote $out"
