#!/usr/bin/env bash
# The Windows stage's own prerequisites, checked before anything is built: the WebView2 SDK
# (restored by scripts/webview2-sdk.sh with the `dotnet` client) for the window, the Windows
# executable and its tests and resources check, and `makensis` (Debian package nsis) for the
# installer. A missing one fails the stage with a message that names it, unless
# TARSK_WIN_ALLOW_MISSING_TOOLS=1 asks for the stage without what needs it.
#
#   bash scripts/windows-prereqs.sh    prints "webview2-sdk=<folder or nothing>" as its last line
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

missing=()
sdk_log="$(mktemp "${TMPDIR:-/tmp}/tarsk-webview2-sdk.XXXXXX")"
trap 'rm -f "$sdk_log"' EXIT
if sdk="$(bash "$here/scripts/webview2-sdk.sh" 2>"$sdk_log" | tail -n1)" && [ -n "$sdk" ]; then :; else
  sdk=""
  missing+=("the WebView2 SDK ($(tail -n1 "$sdk_log")): the WebView2 window, the Windows executable, their tests, the resources check and the installer")
fi
if ! command -v makensis >/dev/null 2>&1; then
  missing+=("makensis (Debian package nsis): the installer and its test")
fi

if [ "${#missing[@]}" -gt 0 ]; then
  if [ "${TARSK_WIN_ALLOW_MISSING_TOOLS:-}" = 1 ]; then
    for m in "${missing[@]}"; do echo "windows stage: left out, as TARSK_WIN_ALLOW_MISSING_TOOLS=1 allows: no $m" >&2; done
  else
    for m in "${missing[@]}"; do echo "windows stage: missing $m" >&2; done
    echo "windows stage: failed: install what is missing (scripts/install-deps.sh installs nsis; the dotnet client comes from Microsoft), or set TARSK_WIN_ALLOW_MISSING_TOOLS=1 to run the stage without it" >&2
    exit 1
  fi
fi
echo "webview2-sdk=$sdk"
