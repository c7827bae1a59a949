#!/usr/bin/env bash
# The window layer against a stand-in web view that behaves like the runtime
# where it matters (completions later, one thread, filters by pattern and
# resource context, the runtime's events):
#   webview_test.sh WINE-RUN PREFIX TOVIK.exe FAKE-WEBVIEW.dll [AUTOMATION.exe]
# The page's play: the profile, the bridge before the first navigation, the
# page from memory, calls answered by id only from the application's origin,
# permissions denied, navigation kept home, the shipped menu and tools; then
# each kind of process failure, its dialog, refused calls and a new web view.
# Then each failure at start-up: its dialog and exit status 101. Needs a display.
set -euo pipefail
# A command that fails outside a check ends the test: say which.
# (Under set +e a failing command is expected.)
trap 'status=$?; [[ $- == *e* ]] && echo "FAILED: the test stopped at line $LINENO: $BASH_COMMAND (status $status)"' ERR
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
wine_run=$1 prefix=$2 program=$3 fake=$4 automation=${5:-}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp "$program" "$out/tovik.exe"
cp "$fake" "$out/WebView2Loader.dll"

# Links opened "in the browser" are written down instead of opened.
cat >"$out/browser" <<SCRIPT
#!/bin/sh
echo "\$1" >>"$out/opened"
SCRIPT
chmod +x "$out/browser"
touch "$out/opened"
"$wine_run" "$prefix" reg add 'HKCU\Software\Wine\WineBrowser' /v Browsers /t REG_SZ /d "$out/browser" /f >/dev/null
# So are files of a kind of the test's own, which the system would open with
# their program: a file: address handed to it would be written down.
opened_windows=$("$wine_run" "$prefix" winepath -w "$out/opened" 2>/dev/null | tr -d "\r")
"$wine_run" "$prefix" reg add 'HKCR\.tovikprobe' /ve /t REG_SZ /d TovikProbe /f >/dev/null
"$wine_run" "$prefix" reg add 'HKCR\TovikProbe\shell\open\command' /ve /t REG_SZ \
  /d "C:\\windows\\system32\\cmd.exe /c echo %1>>\"$opened_windows\"" /f >/dev/null
touch "$out/page.tovikprobe"
file_url="file:///$("$wine_run" "$prefix" winepath -w "$out/page.tovikprobe" 2>/dev/null | tr -d "\r" | tr '\\' /)"
export TOVIK_FAKE_FILE_URL=$file_url

# A first start: no data folder yet.
local_app_data=$("$wine_run" "$prefix" winepath -u 'C:\users' 2>/dev/null | tr -d "\r")
rm -rf "$local_app_data"/*/AppData/Local/app.tovik.desktop

set +e
"$wine_run" "$prefix" "$out/tovik.exe" >"$out/stdout" 2>"$out/stderr"
status=$?
set -e
tr -d '\r' <"$out/stdout" >"$out/log"
sed 's/^/web view: /' "$out/log"
if [ "$status" -ne 0 ] || [ ! -s "$out/log" ]; then
  echo "the program ended with $status; its standard error:"
  tr -d '\r' <"$out/stderr"
fi

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has() { grep -qE "$1" "$out/log"; }
hasnt() { ! grep -qE "$1" "$out/log"; }
count() { grep -cE "$1" "$out/log" || true; }
check "exit status 0 when the page-stopped dialog's Close is chosen (was $status)" test "$status" -eq 0
check "nothing on standard error" test ! -s "$out/stderr"
check "every call on the thread that made the environment" hasnt '^wrong thread'
check "the profile is webview in the data folder" has '^environment 1 profile C:\\users\\[^\\]+\\AppData\\Local\\app\.tovik\.desktop\\webview$'
check "host objects off, web messages on" bash -c "grep -q '^host objects off$' '$out/log' && grep -q '^web messages on$' '$out/log'"
check "developer tools off in the shipped program" has '^developer tools off$'
check "browser keys off in the shipped program" has '^browser keys off$'
check "no status bar in the shipped program" has '^status bar off$'
check "no step of the page's play timed out" hasnt '^TIMED OUT'
check "the start-up hook runs after the bridge is added" has '^store before the bridge: no$'
check "the start-up hook runs after the page starts loading" has '^store before the page loads: no$'
check "every resource of the origin is filtered" has '^filter https://app\.tovik\.localhost/\* all resources$'
check "no other address is filtered" has '^elsewhere: left to the web$'
check "the bridge is added before the page loads" has '^document script with the bridge$'
check "each view loads the origin's root after its bridge" \
  test "$(count '^navigate view [0-9] https://app\.tovik\.localhost/ after the script$')" -eq 3
check "no view loads before its bridge" hasnt 'before the script$'
check "the store was made at start-up" test -n "$(find "$local_app_data" -path '*/AppData/Local/app.tovik.desktop/workspace.sqlite3')"
check "the root is the page, with the policy" \
  has "^resource / 200 text/html; charset=utf-8 csp=.*script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'.*object-src 'none'"
root=$(grep '^resource / ' "$out/log" | sed 's/^resource \/ //' || true)
check "an unknown path is the page too" \
  test "$(grep '^resource /no/such/page' "$out/log" | sed 's/^resource [^ ]* //')" = "$root"
check "the script bundle, without the policy" has '^resource /assets/[^ ]+\.js 200 text/javascript(; charset=utf-8)? csp=no bytes=[1-9]'
bundle=$(grep -E '^resource /assets/[^ ?#]+\.js ' "$out/log" | sed 's/^resource [^ ]* //' || true)
check "a query names the same asset" test "$(grep '^query: ' "$out/log" | sed 's/^query: resource [^ ]* //')" = "$bundle"
check "a fragment names the same asset" test "$(grep '^fragment: ' "$out/log" | sed 's/^fragment: resource [^ ]* //')" = "$bundle"
check "an image request reaches the program" has '^resource /favicon.ico [0-9]'
check "current answers null" has '^view 1 reply \{"id":17,"ok":true,"value":null\}$'
check "an empty argument object is refused" \
  has '^view 1 reply \{"id":28,"ok":false,"error":"invalid args `action` for command `workspace`: command workspace missing required key action"\}$'
check "another command is refused" has '^view 1 reply \{"id":39,"ok":false,"error":"command workspaces not found"\}$'
check "another origin gets nothing" hasnt '^view 1 reply \{"id":4,'
check "a look-alike origin gets nothing" hasnt '^view 1 reply \{"id":5,'
check "a call without an id gets no answer" hasnt '^view 1 reply \{"id":-1'
check "the window takes the theme the page shows" has '^view background #141414$'
check "a page that follows the system keeps \"system\" for the next start" has '^kept theme system$'
check "a page's own choice is kept for the next start" has '^kept theme dark$'
check "the first view's colour scheme is the system's before the page says its theme" \
  has '^view 1 colour scheme auto$'
check "the colour scheme follows the page's theme" \
  bash -c "grep -q '^view 1 colour scheme light$' '$out/log' && grep -q '^view 1 colour scheme dark$' '$out/log'"
check "a new view starts with the page's theme" has '^view 2 colour scheme dark$'
between() { sed -n "/^$1\$/,/^$2\$/p" "$out/log"; }
check "a moved window tells the web view" grep -q '^position changed$' <<<"$(between 'moving the window' 'minimising the window')"
check "a minimised window hides the web view" grep -q '^view 1 visible off$' <<<"$(between 'minimising the window' 'restoring the window')"
check "a restored window shows it again" grep -q '^view 1 visible on$' <<<"$(between 'restoring the window' 'the window is back')"
# The keyboard's journeys: whatever takes the keyboard from the page, a key
# sent where it is then reaches the page.
journey() { sed -n "/^journey: $1\$/,/^journey: $1: /p" "$out/log"; }
for name in 'Tab past the last stop' 'Shift+Tab before the first stop' \
  'another window takes the keyboard, then the window is activated again' \
  'the window itself takes the keyboard' 'the window is minimised and restored'; do
  check "$name: typing reaches the page" grep -qxF "journey: $name: typing reaches the page" "$out/log"
done
check "Tab past the last stop goes round to the first, in the page" bash -c \
  "grep -qx 'view 1 focus next' <<<\"\$1\" && grep -qx 'focus request next handled' <<<\"\$1\"" _ \
  "$(journey 'Tab past the last stop')"
check "Shift+Tab before the first stop goes round to the last, in the page" bash -c \
  "grep -qx 'view 1 focus previous' <<<\"\$1\" && grep -qx 'focus request previous handled' <<<\"\$1\"" _ \
  "$(journey 'Shift+Tab before the first stop')"
check "the other window had the keyboard meanwhile" has '^the other window has the keyboard: yes$'
check "a closed view is never given the keyboard" hasnt 'focus [a-z]+ after its close$'
check "no reply while the view is on another origin (a look-alike)" has '^reply while on a look-alike origin: dropped$'
check "no reply to a document the view navigated away from" has '^reply to the document before the navigation: dropped$'
check "the theme is kept for the next start" \
  test "$(cat "$local_app_data"/*/AppData/Local/app.tovik.desktop/webview/window-theme 2>/dev/null)" = dark
check "permissions are denied (state 2)" has '^permission state 2$'
check "no second window" has '^new window handled$'
check "a navigation elsewhere is cancelled" has '^navigation https://elsewhere\.example/page cancelled$'
check "a look-alike origin is elsewhere" has '^navigation https://app\.tovik\.localhost\.evil\.example/ cancelled$'
check "a file is elsewhere" has '^navigation file:///C:/windows/win\.ini cancelled$'
check "a file of a kind with a program is elsewhere too" grep -qF "navigation $file_url cancelled" "$out/log"
check "a navigation inside the origin goes ahead" has '^navigation https://app\.tovik\.localhost/settings allowed$'
check "web addresses open in the browser, nothing else" \
  test "$(sort "$out/opened" | tr '\n' ' ')" = "https://app.tovik.localhost.evil.example/ https://elsewhere.example/new https://elsewhere.example/page "
check "the shipped menu keeps editing only" has '^context menu: cut copy paste - selectAll$'
check "a hanging page asks to wait, reload or close" \
  has '^dialog TOVIK \| The page stopped \| The page is not responding\..* \| Wait \| Reload \| Close TOVIK$'
check "a call made as the page hangs is answered while the dialog is up" \
  has '^view 1 reply \{"id":6,"ok":true,"value":null\}$'
check "one dialog however many reports come" has '^dialogs up after three reports: 1$'
check "Wait dismisses the dialog" has '^waited: the dialog is gone$'
check "after Wait the page has the keyboard again" has '^after the dialog the page has the keyboard: yes$'
check "its close box waits too" has '^closed: the dialog is gone$'
check "the dialog goes when the page answers again" has '^answered: the dialog is gone$'
check "each hang of the shown view asks once; a replaced view's report asks nothing" \
  test "$(count '^dialog TOVIK \| The page stopped \| The page is not responding')" -eq 3
check "a call in flight at Reload is refused, once" \
  test "$(grep -c '^view 1 reply {"id":7,' "$out/log" || true)" = 1 -a -n "$(grep '^view 1 reply {"id":7,"ok":false,"error":"the page stopped' "$out/log" || true)"
check "reload makes a new view in the same environment" \
  bash -c "grep -A1 '^view 1 closed$' '$out/log' | grep -q '^view 2 created$'"
check "the new view's calls are answered, and only its own" \
  test "$(grep '^view 2 reply ' "$out/log" | tr '\n' ' ')" = 'view 2 reply {"id":1,"ok":true,"value":null} '
check "an ended browser process gets a new environment" \
  bash -c "grep -A1 '^view 2 closed$' '$out/log' | grep -q '^environment 2 profile'"
check "an ended page process asks too" \
  test "$(count '^dialog TOVIK \| The page stopped \| The process that showed the page ended')" -eq 2

# The development build keeps the developer tools and the web view's own menu.
if [ -n "$automation" ]; then
  mkdir "$out/dev"
  cp "$automation" "$out/dev/tovik.exe"
  cp "$fake" "$out/dev/WebView2Loader.dll"
  "$wine_run" "$prefix" "$out/dev/tovik.exe" 2>/dev/null | tr -d '\r' >"$out/log" || true
  check "development build: developer tools on" has '^developer tools on$'
  check "development build: browser keys on" has '^browser keys on$'
  check "development build: status bar on" has '^status bar on$'
  check "development build: the web view's own menu" has "^context menu: the web view's own$"
fi

# Each failure of start-up: its dialog, then 101 and the start-up text.
for case in environment:'the web view could not be started \(0x80070005\)' \
  environment-call:'the web view could not be started \(0x80070005\)' \
  controller:'the web view could not be created \(0x80070005\)' \
  controller-not-found:'the web view could not be created \(0x80070002\)' \
  script:'the bridge could not be installed \(0x80070005\)' missing:''; do
  name=${case%%:*} why=${case#*:}
  set +e
  TOVIK_FAKE_WEBVIEW=$name "$wine_run" "$prefix" "$out/tovik.exe" >"$out/stdout" 2>"$out/stderr"
  status=$?
  set -e
  tr -d '\r' <"$out/stdout" >"$out/log"
  sed "s/^/$name fails: /" "$out/log"
  error=$(tr -d '\r' <"$out/stderr")
  check "$name fails: exit status 101 (was $status)" test "$status" -eq 101
  if [ "$name" = missing ]; then
    check "$name: the missing-runtime dialog" has '^dialog TOVIK \| The WebView2 runtime was not found \|'
    check "$name: standard error says so" test "$error" = "TOVIK could not start: the WebView2 runtime was not found"
  else
    check "$name fails: a dialog with the cause and its code" has "^dialog TOVIK \| TOVIK could not start its window \| .*$why"
    check "$name fails: standard error says the same" grep -qE "^TOVIK could not start: $why\$" <<<"$error"
  fi
  check "$name fails: every call on the thread that made the environment" hasnt '^wrong thread'
  check "$name fails: no step timed out" hasnt '^TIMED OUT'
  if [ "$name" = script ]; then
    check "a later start paints the kept theme before the page" has '^view background #141414$'
  fi
done
exit "$failures"
