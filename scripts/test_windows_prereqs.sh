#!/usr/bin/env bash
# The Windows stage fails at once, naming what is missing, when the machine lacks the WebView2
# SDK (no `dotnet` client to restore it) or makensis, and goes on without them only when
# TARSK_WIN_ALLOW_MISSING_TOOLS=1 says so. Runs the stage's script with a PATH that holds only
# the ordinary tools it needs, and an empty SDK cache.
#
#   bash scripts/test_windows_prereqs.sh
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-prereqs.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0
check() {  # <description> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

mkdir -p "$scratch/bin"
for tool in bash sh env dirname cat tail head sed grep mkdir mktemp rm mv nproc flock tr; do
  ln -s "$(command -v "$tool")" "$scratch/bin/$tool"
done
export TARSK_WEBVIEW2_CACHE="$scratch/webview2"
bare_path="$scratch/bin"

# The whole stage, with neither tool: it fails before building anything.
out="$(cd "$here" && env -u TARSK_WIN_ALLOW_MISSING_TOOLS PATH="$bare_path" \
  bash scripts/run-tests-windows.sh "$scratch/build-win" "$scratch/build" 2>&1)"
code=$?
check "the stage fails without the dotnet client and makensis (exit code $code)" test "$code" != 0
check "it names the WebView2 SDK" grep -q "missing the WebView2 SDK (webview2-sdk: no dotnet client" <<<"$out"
check "it names makensis" grep -q "missing makensis (Debian package nsis)" <<<"$out"
check "it names the way out" grep -q "TARSK_WIN_ALLOW_MISSING_TOOLS=1" <<<"$out"
check "nothing was built" test ! -e "$scratch/build-win" -a ! -e "$scratch/build"

# Allowed explicitly: the check passes, and says what the stage leaves out.
out="$(PATH="$bare_path" TARSK_WIN_ALLOW_MISSING_TOOLS=1 bash "$here/scripts/windows-prereqs.sh" 2>&1)"
check "with TARSK_WIN_ALLOW_MISSING_TOOLS=1 the check passes" test $? = 0
check "and says the window and the installer are left out" \
  test "$(grep -c '^windows stage: left out, as TARSK_WIN_ALLOW_MISSING_TOOLS=1 allows: no ' <<<"$out")" = 2
check "and hands on no SDK" test "$(tail -n1 <<<"$out")" = "webview2-sdk="

# One missing alone fails too: the SDK restored, no makensis.
version="$(sed -n 's/^version=//p' "$here/scripts/webview2-sdk.sh")"
pkg="$TARSK_WEBVIEW2_CACHE/$version/microsoft.web.webview2/$version"
mkdir -p "$pkg/build/native/include" "$pkg/build/native/x64"
: >"$pkg/build/native/include/WebView2.h"
: >"$pkg/build/native/x64/WebView2Loader.dll"
out="$(env -u TARSK_WIN_ALLOW_MISSING_TOOLS PATH="$bare_path" bash "$here/scripts/windows-prereqs.sh" 2>&1)"
check "without makensis alone the check fails" test $? != 0
check "naming makensis only" test "$(grep -c '^windows stage: missing ' <<<"$out")" = 1

# Both there: the SDK's folder is handed on.
printf '#!/bin/sh\n' >"$scratch/bin/makensis"
chmod +x "$scratch/bin/makensis"
out="$(env -u TARSK_WIN_ALLOW_MISSING_TOOLS PATH="$bare_path" bash "$here/scripts/windows-prereqs.sh" 2>&1)"
check "with both the check passes" test $? = 0
check "silently, handing on the SDK's folder" test "$out" = "webview2-sdk=$pkg"

echo "windows prerequisites: $failures failure(s)"
exit $((failures > 0))
