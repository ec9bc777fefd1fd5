#!/usr/bin/env bash
# The Windows installer under wine, in a wine prefix of its own (so that `wineserver -w` can wait
# for the installer's and uninstaller's processes, and nothing leaks into the shared prefix):
# silent install, the installed files, version and shortcut, the DLLs the installed program
# imports, the installed program ending with exit code 101 (there is no WebView2 Runtime under
# wine), and a silent uninstall that leaves nothing behind. WINEPATH is cleared, so the installed
# program finds only what is installed beside it and what the system has.
#
#   installer_test.sh <setup exe> <the tarsk-orvel.exe that was packed>
set -uo pipefail
setup="$1"
packed="$2"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-installer.XXXXXX")"
unset WINEPATH
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d" WINEARCH=win64
cleanup() {
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$WINEPREFIX"
failures=0
check() {  # <description> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

wine wineboot -i >/dev/null 2>&1
wineserver -w

dir="$WINEPREFIX/drive_c/Program Files/Tarsk Orvel"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarsk Orvel.lnk"
key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\pro.tessolvane.sync'

wine "$setup" /S
check "the silent install ends with exit code 0" test $? = 0
wineserver -w

check "the program is installed" cmp -s "$packed" "$dir/tarsk-orvel.exe"
check "the WebView2 loader is installed beside it" test -s "$dir/WebView2Loader.dll"
check "the uninstaller is installed" test -s "$dir/uninstall.exe"
check "the Start-menu shortcut exists" test -s "$shortcut"
check "the shortcut points at the program" grep -qa 'tarsk-orvel.exe' "$shortcut"
# Every DLL the installed program imports, and those imports import in turn, is either installed
# beside it as the very file the build put beside the program, or one of the system's; and every
# DLL installed beside it is imported (but the WebView2 loader, which the program loads itself).
imports_of() { x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p'; }
built="$(dirname "$packed")"
todo=("$dir/tarsk-orvel.exe")
seen=" "
while [ ${#todo[@]} -gt 0 ]; do
  for name in $(imports_of "${todo[0]}"); do
    [[ "$seen" == *" ${name,,} "* ]] && continue
    seen+="${name,,} "
    installed="$(find "$dir" -maxdepth 1 -iname "$name" | head -n1)"
    if [ -n "$installed" ]; then
      check "the imported $name is installed as built" cmp -s "$built/$(basename "$installed")" "$installed"
      todo+=("$installed")
    else
      check "the imported $name is the system's" test -n "$(find "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$name")"
    fi
  done
  todo=("${todo[@]:1}")
done
for f in "$dir"/*.dll; do
  name="$(basename "$f")"
  [ "$name" = WebView2Loader.dll ] || check "the installed $name is imported" test -n "$(grep -F " ${name,,} " <<<"$seen")"
done
version="$(wine reg query "$key" /v DisplayVersion 2>/dev/null | tr -d '\r' | awk '/DisplayVersion/ {print $NF}')"
check "the installed version is 0.0.5 (got '$version')" test "$version" = 0.0.5
wineserver -w

out="$(wine 'C:\Program Files\Tarsk Orvel\tarsk-orvel.exe' 2>&1 >/dev/null)"
code=$?
check "the installed program ends with exit code 101 without the WebView2 Runtime (got $code)" test "$code" = 101
check "and says the WebView2 Runtime is missing" grep -qF "WebView2 Runtime is not installed" <<<"$out"
wineserver -w

wine "$dir/uninstall.exe" /S
wineserver -w  # the uninstaller runs on from a copy of itself after the first process returns
check "the program folder is gone" test ! -e "$dir"
check "the shortcut is gone" test ! -e "$shortcut"
check "the uninstall entry is gone" bash -c "! wine reg query '$key' >/dev/null 2>&1"
wineserver -w
leftovers="$(find "$WINEPREFIX/drive_c" -iname '*tarsk*' 2>/dev/null)"
check "nothing named after the program is left in the prefix${leftovers:+: $leftovers}" test -z "$leftovers"

echo "installer: $failures failure(s)"
exit $((failures > 0))
