#!/usr/bin/env bash
# The window layer against a stand-in web view that plays a page:
#   webview_test.sh WINE-RUN PREFIX TOVIK.exe FAKE-WEBVIEW.dll
# The profile lies in the data folder; the bridge is added before the first
# navigation; the page comes from memory with the policy on HTML, index.html
# for unknown paths; calls from the page are answered by id, and calls from
# another origin or for another command are refused. Needs a display.
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1920x1200x24" "$0" "$@"
fi
wine_run=$1 prefix=$2 program=$3 fake=$4
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cp "$program" "$out/tovik.exe"
cp "$fake" "$out/WebView2Loader.dll"

# A first start: no data folder yet.
local_app_data=$(WINEPREFIX=$prefix WINEDEBUG=-all winepath -u 'C:\users' 2>/dev/null)
rm -rf "$local_app_data"/*/AppData/Local/app.tovik.desktop

set +e
"$wine_run" "$prefix" "$out/tovik.exe" >"$out/stdout" 2>"$out/stderr"
status=$?
set -e
tr -d '\r' <"$out/stdout" >"$out/log"
sed 's/^/web view: /' "$out/log"

failures=0
check() {
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
has() { grep -qE "$1" "$out/log"; }
check "exit status 0 when the page closes the window (was $status)" test "$status" -eq 0
check "nothing on standard error" test ! -s "$out/stderr"
check "the profile is webview in the data folder" has '^profile C:\\users\\[^\\]+\\AppData\\Local\\app\.tovik\.desktop\\webview$'
check "host objects off, web messages on" bash -c "grep -q '^host objects off$' '$out/log' && grep -q '^web messages on$' '$out/log'"
check "requests of the origin are filtered" has '^filter https://app\.tovik\.localhost/\*$'
check "the bridge is added before the page loads" has '^document script with the bridge$'
check "the origin's root is loaded after it" has '^navigate https://app\.tovik\.localhost/ after the script$'
check "the store was made at start-up" test -n "$(find "$local_app_data" -path '*/AppData/Local/app.tovik.desktop/workspace.sqlite3')"
check "the root is the page, with the policy" \
  has "^resource / 200 text/html; charset=utf-8 csp=.*script-src 'self' 'sha256-[A-Za-z0-9+/]+=*'.*object-src 'none'"
root=$(grep '^resource / ' "$out/log" | sed 's/^resource \/ //')
check "an unknown path is the page too" \
  test "$(grep '^resource /no/such/page' "$out/log" | sed 's/^resource [^ ]* //')" = "$root"
check "the script bundle, without the policy" has '^resource /assets/[^ ]+\.js 200 text/javascript(; charset=utf-8)? csp=no bytes=[1-9]'
check "current answers null" has '^reply \{"id":1,"ok":true,"value":null\}$'
check "an empty argument object is refused" \
  has '^reply \{"id":2,"ok":false,"error":"invalid args `action` for command `workspace`: command workspace missing required key action"\}$'
check "another command is refused" has '^reply \{"id":3,"ok":false,"error":"command workspaces not found"\}$'
check "another origin is refused" \
  has '^reply \{"id":4,"ok":false,"error":"calls are accepted only from the application.s page"\}$'
check "a call without an id gets no answer" test "$(grep -c '^reply ' "$out/log")" -eq 4
exit "$failures"
