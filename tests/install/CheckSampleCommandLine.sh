#!/usr/bin/env bash
# The sample driver's command line: --help, the usage on a wrong argument
# count, and which numbers of cycles it takes. Each case runs the program
# once and checks its exit status and what it printed where.
#   CheckSampleCommandLine.sh <ozra-sample>
set -euo pipefail
sample="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0

# run <expected status> <stdout pattern> <stderr pattern> [arguments...]
# A pattern is an extended regular expression that some line must match;
# "-" means the stream must be empty.
run() {
  local status="$1" out="$2" err="$3" actual=0
  shift 3
  "$sample" "$@" >"$work/out" 2>"$work/err" || actual=$?
  local what="ozra-sample $(printf '[%s] ' "$@")"
  if [ "$actual" != "$status" ]; then
    echo "$what: exit status $actual, expected $status"
    failures=$((failures + 1))
  fi
  for stream in out err; do
    local pattern="$out"
    [ "$stream" = err ] && pattern="$err"
    if [ "$pattern" = - ]; then
      if [ -s "$work/$stream" ]; then
        echo "$what: std$stream should be empty, has:"
        cat "$work/$stream"
        failures=$((failures + 1))
      fi
    elif ! grep -Eq -- "$pattern" "$work/$stream"; then
      echo "$what: std$stream does not match /$pattern/, has:"
      cat "$work/$stream"
      failures=$((failures + 1))
    fi
  done
}

usage='^usage: .*ozra-sample CYCLES \[RUNTIME-ARGUMENTS\]$'
rejected='not a number of cycles: .* \(CYCLES takes decimal digits only'
run 0 "$usage" - --help
run 0 "$usage" - -h
run 0 'RUNTIME-ARGUMENTS  the runtime argument string' - --help
run 2 - "$usage"
run 2 - "$usage" 10 vcd extra
for bad in 1e7 10_000_000 -5 +5 ' 5' '5 ' 0x10 '' 12abc \
  9223372036854775808 18446744073709551616 --help=1; do
  run 2 - "$rejected" "$bad"
done
run 0 - - 0
run 0 - - 9
# Every hundred cycles the design prints one line: 250 cycles give two.
run 0 '^cycle 200: count = 188$' - 250
[ "$(wc -l <"$work/out")" = 2 ] || {
  echo "250 cycles printed $(wc -l <"$work/out") lines, expected 2"
  failures=$((failures + 1))
}
# Leading zeros are decimal, not octal: 0012 runs the 12 cycles of 12.
run 0 - - 0012 "vcd;traceFile=$work/a.vcd"
run 0 - - 12 "vcd;traceFile=$work/b.vcd"
cmp -s "$work/a.vcd" "$work/b.vcd" || {
  echo "the traces of 0012 and 12 cycles differ"
  failures=$((failures + 1))
}
run 0 - - 10 "vcd;traceFile=$work/c.vcd"
cmp -s "$work/a.vcd" "$work/c.vcd" && {
  echo "the traces of 12 and 10 cycles are the same"
  failures=$((failures + 1))
}

if ((failures)); then
  echo "$failures check(s) of the sample's command line failed"
  exit 1
fi
echo "the sample's command line: OK"
