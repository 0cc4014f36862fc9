#!/usr/bin/env bash
# Makes docs/gtkwave-counter.png: the sample model's trace opened in GTKWave,
# on a virtual X display. Needs gtkwave, xvfb and imagemagick:
#   apt-get install -y --no-install-recommends gtkwave xvfb xauth imagemagick
# Usage: scripts/gtkwave-screenshot.sh [build directory]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}"
out="$root/docs/gtkwave-counter.png"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

if [ ! -x "$build/examples/ozra-sample" ]; then
  cmake -S "$root" -B "$build" >/dev/null
  cmake --build "$build" -j --target ozra-sample >/dev/null
fi
"$build/examples/ozra-sample" 24 "vcd;traceFile=$work/counter.vcd" >/dev/null

# Signals to show, then fit the whole run into the window.
cat > "$work/show.tcl" <<'TCL'
set signals [list]
foreach name {Counter.clk Counter.core.count Counter.count_out Counter.core.sub.en Counter.core.sub.ctrl.state Counter.core.data.bus} {
  lappend signals $name
}
gtkwave::addSignalsFromList $signals
gtkwave::/Time/Zoom/Zoom_Best_Fit
TCL

export HOME="$work"
xvfb-run -a -s "-screen 0 1280x720x24" bash -c '
  gtkwave -S "'"$work"'/show.tcl" "'"$work"'/counter.vcd" >/dev/null 2>&1 &
  pid=$!
  sleep 6
  import -window root -crop 1010x656+0+0 +repage "'"$out"'"
  kill $pid
'
echo "wrote $out"
