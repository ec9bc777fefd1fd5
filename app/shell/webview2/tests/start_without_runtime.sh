#!/usr/bin/env bash
# Starts the built tarsk-orvel.exe under wine, where no WebView2 Runtime exists: it must end with
# exit code 101 and say what is missing, once with the loader DLL beside it (the runtime is
# missing) and once without it (the loader is missing).
#
#   start_without_runtime.sh <folder holding tarsk-orvel.exe and WebView2Loader.dll>
#
# Runs in the wine prefix of the calling test stage (WINEPREFIX).
set -uo pipefail
unset WINEPATH  # the program finds its DLLs beside itself
dir="$1"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-start.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
status=0

expect_101() {  # <label> <exe> <text the error must hold>
  local out code
  out="$(wine "$2" 2>&1 >/dev/null)"
  code=$?
  if [ "$code" != 101 ]; then
    echo "$1: exit code $code, expected 101; output: $out"
    status=1
  elif ! grep -qF "$3" <<<"$out"; then
    echo "$1: the error does not say \"$3\": $out"
    status=1
  else
    echo "$1: exit code 101: $(grep -F "$3" <<<"$out" | head -n1)"
  fi
}

expect_101 "with the loader, without the runtime" "$dir/tarsk-orvel.exe" \
  "error while running the application: the Microsoft Edge WebView2 Runtime is not installed"
cp "$dir/tarsk-orvel.exe" "$scratch/"
cp "$dir"/lib*.dll "$scratch/" 2>/dev/null  # the phone stack's DLLs, when the build has them
expect_101 "without the loader" "$scratch/tarsk-orvel.exe" "WebView2Loader.dll is missing beside the program"
exit $status
