#!/usr/bin/env bash
# The window under wine, with a stand-in loader whose web view never arrives:
#   window_test.sh WINE-RUN PREFIX TOVIK.exe FAKE-LOADER.dll PROBE.exe DPI SCREENSHOT.png [SCREEN]
# At DPI (96 for 100 %, 120 for 125 %, 192 for 200 %) on a screen of SCREEN
# (WIDTHxHEIGHT, a 4K one when not given) the window lies inside its monitor's
# work area; where 1340x880 logical pixels fit, that is its inner size, else
# it keeps the width and fits the height. It cannot be made smaller than
# 760x580, it carries the program's icon at the system's large-icon size, and
# closing it ends the program with status 0. Before the page, the window shows
# the page's background in the user's app mode (light at 100 %, dark above);
# the per-user lock (named with the user's SID) is held; a second start, with
# the window minimised, restores it and brings it to the front, opens no other
# window while it runs and ends with 0.
set -euo pipefail
. "$(dirname "$0")/../../../tests/window.sh"
# A screen of its own, by default as large as a 4K monitor, where the window
# fits: at 200 % it is 2680x1760.
screen=${8:-3840x2160}
if [ -z "${TOVIK_WINDOW_TEST_SCREEN:-}" ]; then
  export TOVIK_WINDOW_TEST_SCREEN=1
  exec xvfb-run -a -s "-screen 0 ${screen}x24" "$0" "$@"
fi
wine_run=$1 prefix=$2 program=$3 loader=$4 probe=$5 dpi=$6 screenshot=$7
out=$(mktemp -d)
# The prefix's server and desktop process are started below on this test's own
# screen, which goes with it: they go too, so that the next program under
# this prefix does not meet a desktop whose display is gone.
trap 'WINEPREFIX=$prefix wineserver -k 2>/dev/null; WINEPREFIX=$prefix wineserver -w 2>/dev/null; rm -rf "$out"' EXIT
cp "$program" "$out/tovik.exe"
cp "$loader" "$out/WebView2Loader.dll"

# The display's scale is a setting of the prefix. Wine's desktop process reads
# it, and the screen's size, when it starts, so the prefix is restarted here,
# on this screen, after the setting.
"$wine_run" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
if [ "$dpi" -gt 96 ]; then light=0 background=141414; else light=1 background=f7f7f5; fi
"$wine_run" "$prefix" reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Themes\Personalize' \
  /v AppsUseLightTheme /t REG_DWORD /d "$light" /f >/dev/null
# No theme kept from a page of an earlier run.
users=$("$wine_run" "$prefix" winepath -u 'C:\users' 2>/dev/null | tr -d "\r")
rm -f "$users"/*/AppData/Local/app.tovik.desktop/webview/window-theme
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
WINEPREFIX=$prefix wineserver -w 2>/dev/null || true

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
scaled() { echo $(($1 * dpi / 96)); }

"$wine_run" "$prefix" "$out/tovik.exe" >"$out/stdout" 2>"$out/stderr" &
pid=$!
window=$(wait_for_window "$pid" '^TOVIK$')
if [ -z "$window" ]; then
  echo "FAILED: no window appeared"; cat "$out/stderr"; kill "$pid" 2>/dev/null || true; exit 1
fi
sleep 0.5

# The X window is the client area: its size is the inner size in physical pixels.
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "X window: ${WIDTH}x${HEIGHT} (dpi $dpi, screen $screen)"
mkdir -p "$(dirname "$screenshot")"
import -window root "$screenshot"
fits=0
[ "$screen" = 3840x2160 ] && fits=1
if [ "$fits" = 1 ]; then
  check "inner size $(scaled 1340)x$(scaled 880) on the display" \
    test "${WIDTH}x${HEIGHT}" = "$(scaled 1340)x$(scaled 880)"
fi

pixel=$(import -window "$window" -crop 1x1+40+40 -depth 8 txt:- | grep -o '#[0-9A-Fa-f]\{6\}' | head -1 || true)
check "the page's background before the page: #$background (is $pixel)" \
  test "$(tr 'A-F' 'a-f' <<<"$pixel")" = "#$background"

"$wine_run" "$prefix" "$probe" lock | tr -d '\r' >"$out/lock"
check "the lock is named with the user's SID ($(cat "$out/lock"))" grep -qx 'lock held' "$out/lock"

# A second start with the window minimised: the running window comes back, in
# front, and no other is opened while the second start runs.
"$wine_run" "$prefix" "$probe" minimise | tr -d '\r' >"$out/minimised"
check "the window could be minimised ($(cat "$out/minimised"))" grep -qx 'iconic 1' "$out/minimised"
# Another program's window in front.
"$wine_run" "$prefix" "$probe" cover >"$out/cover" &
cover_pid=$!
if [ -z "$(wait_for_window "$cover_pid" '^cover$')" ]; then
  echo "FAILED: the covering window did not appear"
  failures=$((failures + 1))
fi
"$wine_run" "$prefix" "$out/tovik.exe" >"$out/second.stdout" 2>"$out/second.stderr" &
second_pid=$!
most=0
for _ in $(seq 600); do
  windows=$(xdotool search --onlyvisible --name '^TOVIK$' 2>/dev/null | wc -l)
  [ "$windows" -gt "$most" ] && most=$windows
  kill -0 "$second_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$second_pid" 2>/dev/null; then
  echo "FAILED: the second start still runs after 60 s"
  failures=$((failures + 1))
  kill "$second_pid" 2>/dev/null || true
fi
set +e
wait "$second_pid"
second=$?
set -e
check "a second start ends with 0 (was $second)" test "$second" -eq 0
check "a second start says nothing" test ! -s "$out/second.stderr"
check "one window while the second start ran (found at most $most)" test "$most" -eq 1
"$wine_run" "$prefix" "$probe" state | tr -d '\r' >"$out/state"
sed 's/^/after the second start: /' "$out/state"
check "the second start restored the window" grep -qx 'iconic 0' "$out/state"
check "the second start brought it to the front" grep -qx 'front 1' "$out/state"
"$wine_run" "$prefix" "$probe" uncover
wait "$cover_pid" 2>/dev/null || true
# (wine-run gives a program's output once it has ended.)
check "another window was in front before the second start ($(tr -d '\r' <"$out/cover"))" \
  grep -q '^covered' "$out/cover"

# The same through Win32, then the least size, then closing it.
"$wine_run" "$prefix" "$probe" | tr -d '\r' >"$out/probe"
sed 's/^/probe: /' "$out/probe"
value() { sed -n "s/^$1 //p" "$out/probe"; }
check "the window's DPI is $dpi" test "$(value dpi)" = "$dpi"
read -r left top right bottom <<<"$(value frame)"
read -r work_left work_top work_right work_bottom <<<"$(value work)"
echo "frame $((right - left))x$((bottom - top)) at $left,$top; work area $((work_right - work_left))x$((work_bottom - work_top)) at $work_left,$work_top"
check "the window lies inside the work area" \
  test "$left" -ge "$work_left" -a "$top" -ge "$work_top" -a "$right" -le "$work_right" -a "$bottom" -le "$work_bottom"
inner=$(value inner)
if [ "$fits" = 1 ]; then
  check "inner size $(scaled 1340)x$(scaled 880) in Win32" test "$inner" = "$(scaled 1340)x$(scaled 880)"
else
  # Each side keeps its set size where that and the frame fit the work area,
  # else the frame takes the work area's whole side (1366x768 at 125 %).
  frame_width=$((right - left)) frame_height=$((bottom - top))
  for side in "width ${inner%x*} $frame_width $((work_right - work_left)) 1340" \
    "height ${inner#*x} $frame_height $((work_bottom - work_top)) 880"; do
    read -r name got frame work set <<<"$side"
    if [ $((scaled_set = $(scaled "$set"), scaled_set + frame - got)) -le "$work" ]; then
      check "the inner $name $scaled_set is kept where it fits (is $got)" test "$got" = "$scaled_set"
    else
      check "the frame's $name is the work area's $work where $scaled_set does not fit (is $frame)" \
        test "$frame" = "$work"
    fi
  done
fi
system_icon=$(value 'system icon')
icons=$(xprop -id "$window" _NET_WM_ICON | grep -o 'Icon ([0-9]* x [0-9]*)' | tr '\n' ' ' || true)
check "the window's icon comes at the system's large-icon size, ${system_icon:-?} (has: $icons)" \
  grep -qF "Icon (${system_icon} x ${system_icon})" <<<"$icons"
shrunk=$(value shrunk)
check "no smaller than $(scaled 760)x$(scaled 580) (became $shrunk)" \
  test "${shrunk%x*}" -ge "$(scaled 760)" -a "${shrunk#*x}" -ge "$(scaled 580)"

set +e
wait "$pid"
status=$?
set -e
check "closing the window ends the program with 0 (was $status)" test "$status" -eq 0
exit "$failures"
