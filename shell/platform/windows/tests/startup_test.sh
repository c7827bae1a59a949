#!/usr/bin/env bash
# The start-up hook under wine with the real known folder:
#   startup_test.sh WINE-RUN PREFIX PROBE.exe
# A first start makes the folder and a migrated store; a file in place of the
# store, or of the folder, ends with 101 and the start-up text.
set -euo pipefail
wine_run=$1 prefix=$2 probe=$3
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failures=0
check() {  # description, then a command that must succeed
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
run() {  # runs the probe; sets status, stdout and stderr
  set +e
  "$wine_run" "$prefix" "$probe" >"$out/stdout" 2>"$out/stderr"
  status=$?
  set -e
  tr -d '\r' <"$out/stdout" >"$out/stdout.txt"
  tr -d '\r' <"$out/stderr" >"$out/stderr.txt"
}

run  # once, to learn where the known folder is
windows_folder=$(head -n1 "$out/stdout.txt")
check "the data folder is LocalAppData joined with app.tovik.desktop" \
  grep -qiE '^C:\\users\\[^\\]+\\AppData\\Local\\app\.tovik\.desktop$' <<<"$windows_folder"
folder=$("$wine_run" "$prefix" winepath -u "$windows_folder" 2>/dev/null | tr -d "\r")
[ -n "$folder" ] || { echo "FAILED: winepath gave nothing for $windows_folder"; exit 1; }
folder=${folder%/}

# First start: nothing there yet.
rm -rf "$folder"
run
check "first start exits 0" test "$status" -eq 0
check "the folder is created" test -d "$folder"
check "the store is created and migrated" \
  test "$(sqlite3 "$folder/workspace.sqlite3" 'SELECT count(*) FROM migrations WHERE success')" = 3
run
check "a second start uses the store as it is" test "$status" -eq 0

# Not a database where the store should be.
rm -rf "$folder" && mkdir -p "$folder"
head -c 4096 /dev/zero | tr '\0' x >"$folder/workspace.sqlite3"
run
check "a damaged store exits 101" test "$status" -eq 101
check "with the store's text" \
  test "$(cat "$out/stderr.txt")" = "TOVIK could not start: Could not open the local workspace database: not a database (the file holds something else)"
check "and leaves the file alone" test "$(head -c 4 "$folder/workspace.sqlite3")" = xxxx

# A file in place of the folder.
rm -rf "$folder" && echo "not a folder" >"$folder"
run
check "a file in place of the folder exits 101" test "$status" -eq 101
check "with the folder's text" grep -qF "TOVIK could not start: $windows_folder: " "$out/stderr.txt"
check "and touches nothing" test "$(cat "$folder")" = "not a folder"
rm -f "$folder"

[ "$failures" -eq 0 ] || { echo "$failures failed"; exit 1; }
