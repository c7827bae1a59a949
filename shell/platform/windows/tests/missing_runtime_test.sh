#!/usr/bin/env bash
# The program under wine, where no WebView2 runtime exists:
#   missing_runtime_test.sh WINE-RUN PREFIX TOVIK.exe SCREENSHOT.png
# The dialog appears; dismissing it ends the process with 101 and the start-up
# text on standard error. Needs a display (it starts Xvfb when there is none).
set -euo pipefail
. "$(dirname "$0")/../../../tests/window.sh"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
wine_run=$1 prefix=$2 program=$3 screenshot=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

"$wine_run" "$prefix" "$program" >"$out/stdout" 2>"$out/stderr" &
pid=$!
dialog=$(wait_for_window "$pid" '^TOVIK$')
if [ -z "$dialog" ]; then
  echo "FAILED: no dialog appeared"
  kill "$pid" 2>/dev/null || true
  cat "$out/stderr"
  exit 1
fi
echo "ok: the dialog appeared"
sleep 0.5  # let it finish drawing
mkdir -p "$(dirname "$screenshot")"
import -window root "$screenshot"
eval "$(xdotool getwindowgeometry --shell "$dialog")"
echo "dialog: ${WIDTH}x${HEIGHT}; screenshot: $screenshot"
if kill -0 "$pid" 2>/dev/null; then echo "ok: the program waits for the dialog"; else
  echo "FAILED: the program ended with the dialog open"; exit 1; fi

xdotool key --window "$dialog" Return 2>/dev/null
set +e
wait "$pid"
status=$?
set -e
failures=0
if [ "$status" -eq 101 ]; then echo "ok: exit status 101"; else
  echo "FAILED: exit status $status, expected 101"; failures=1; fi
text=$(tr -d '\r' <"$out/stderr")
expected="TOVIK could not start: the WebView2 runtime was not found"
if [ "$text" = "$expected" ]; then echo "ok: standard error says: $text"; else
  echo "FAILED: standard error said: $text"; echo "expected: $expected"; failures=1; fi
exit "$failures"
