#!/usr/bin/env bash
# The caption's dark mode under wine, seen through a stand-in dwmapi.dll:
#   caption_test.sh WINE-RUN PREFIX TOVIK.exe FAKE-LOADER.dll FAKE-DWMAPI.dll PROBE.exe
# The caption follows the user's app mode when the window is made (light),
# and again when Windows says the mode changed (dark). Needs a display.
set -euo pipefail
trap 'status=$?; [[ $- == *e* ]] && echo "FAILED: the test stopped at line $LINENO: $BASH_COMMAND (status $status)"' ERR
. "$(dirname "$0")/../../../tests/window.sh"
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
wine_run=$1 prefix=$2 program=$3 loader=$4 dwmapi=$5 probe=$6
out=$(mktemp -d)
personalize='HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize'
trap '"$wine_run" "$prefix" reg add "$personalize" /v AppsUseLightTheme /t REG_DWORD /d 1 /f >/dev/null 2>&1; rm -rf "$out"' EXIT
cp "$program" "$out/tovik.exe"
cp "$loader" "$out/WebView2Loader.dll"
cp "$dwmapi" "$out/dwmapi.dll"
"$wine_run" "$prefix" reg add "$personalize" /v AppsUseLightTheme /t REG_DWORD /d 1 /f >/dev/null

WINEDLLOVERRIDES=dwmapi=n "$wine_run" "$prefix" "$out/tovik.exe" >"$out/stdout" 2>"$out/stderr" &
pid=$!
failures=0
if [ -z "$(wait_for_window "$pid" '^TOVIK$')" ]; then
  echo "FAILED: no window appeared"; cat "$out/stderr"; kill "$pid" 2>/dev/null || true; exit 1
fi
# Windows switches to dark apps and says so.
"$wine_run" "$prefix" reg add "$personalize" /v AppsUseLightTheme /t REG_DWORD /d 0 /f >/dev/null
"$wine_run" "$prefix" "$probe" colours >/dev/null
"$wine_run" "$prefix" "$probe" close >/dev/null
set +e
wait "$pid"
status=$?
set -e
tr -d '\r' <"$out/stdout" >"$out/log"
sed 's/^/caption: /' "$out/log"
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
check "the program ends with 0 (was $status)" test "$status" -eq 0
check "the caption is light in light mode, then dark after the switch" \
  test "$(grep '^caption dark' "$out/log" | uniq | tr '\n' ' ')" = "caption dark 0 caption dark 1 "
exit "$failures"
