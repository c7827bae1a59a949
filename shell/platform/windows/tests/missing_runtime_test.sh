#!/usr/bin/env bash
# The program under wine, where no WebView2 runtime exists:
#   missing_runtime_test.sh WINE-RUN PREFIX TOVIK.exe SCREENSHOT.png [FAKE-LOADER.dll PROBE.exe]
# The dialog appears; dismissing it ends the process with 101 and the start-up
# text on standard error. With a stand-in loader and the window probe: a
# second start while the dialog is up is not lost, it opens its window (the
# copy with the dialog has none to raise). Needs a display (it starts Xvfb
# when there is none).
set -euo pipefail
. "$(dirname "$0")/../../../tests/window.sh"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi
wine_run=$1 prefix=$2 program=$3 screenshot=$4 loader=${5:-} probe=${6:-}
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

failures=0
if [ -n "$loader" ]; then
  # A second start, from a folder whose runtime is there (a stand-in whose
  # web view never arrives): its window opens; the probe closes it.
  mkdir "$out/second"
  cp "$program" "$out/second/tovik.exe"
  cp "$loader" "$out/second/WebView2Loader.dll"
  "$wine_run" "$prefix" "$out/second/tovik.exe" >"$out/second.stdout" 2>"$out/second.stderr" &
  second=$!
  "$wine_run" "$prefix" "$probe" | tr -d '\r' >"$out/probe" || true
  set +e
  wait "$second"
  second_status=$?
  set -e
  if grep -q '^inner ' "$out/probe"; then echo "ok: a second start while the dialog is up opens its window"; else
    echo "FAILED: a second start while the dialog is up opened no window ($(head -1 "$out/probe"))"
    failures=1
  fi
  if [ "$second_status" -eq 0 ]; then echo "ok: the second start ends with 0 when closed"; else
    echo "FAILED: the second start ended with $second_status"; failures=1; fi
fi

xdotool key --window "$dialog" Return 2>/dev/null
set +e
wait "$pid"
status=$?
set -e
if [ "$status" -eq 101 ]; then echo "ok: exit status 101"; else
  echo "FAILED: exit status $status, expected 101"; failures=1; fi
text=$(tr -d '\r' <"$out/stderr")
expected="TOVIK could not start: the WebView2 runtime was not found"
if [ "$text" = "$expected" ]; then echo "ok: standard error says: $text"; else
  echo "FAILED: standard error said: $text"; echo "expected: $expected"; failures=1; fi
exit "$failures"
