#!/usr/bin/env bash
# The Windows installer under wine, in a wine prefix of its own (so that `wineserver -w` can wait
# for the installer's and uninstaller's processes, and nothing leaks into the shared prefix):
# - a silent install into a chosen folder: the files, version, shortcut and what Apps & features
#   shows; the DLLs the installed program imports; the installed program ends with exit code 101
#   (no WebView2 Runtime under wine);
# - installs over it, without a folder and with another one: still one copy, in the chosen
#   folder, and one uninstall entry;
# - while the program runs (a stand-in keeps its file in use, as a running program does), install
#   and uninstall refuse with exit code 2 and change nothing, also when it was started after they
#   had started (an installer built to hold right before its last check stands for that moment);
# - the chosen folder, outside Program Files, has Program Files' owner and access rules before
#   anything is written in it: a new folder is made with them, an existing one is given them in one
#   request. Seen in wine's trace of what the installer asks of the system (wine keeps no folder's
#   rules or owner: the API reads back wine's own, whatever was set, with the user as the owner);
# - a folder that holds files and whose owner is not Administrators or SYSTEM (one a user made) is
#   refused, and a failure of the call that secures the folder (stubbed by the test installer)
#   stops the install; either way with exit code 3, and nothing written or left behind;
# - the third-party notices and licence texts beside the program;
# - a silent uninstall that leaves nothing behind.
# WINEPATH is cleared, so the installed program finds only what is beside it and the system's.
#
# The test installer (the same script built with its test hooks) stands in for the shipped one
# where the test needs it to hold, to fail securing the folder, or to see the folder's owner as
# Windows would report it for the folder the first install made (Administrators).
#
#   installer_test.sh <setup exe> <the tarsk-orvel.exe that was packed> <running stand-in exe>
#                     <the setup exe built with HOLD_BEFORE_REPLACING=C:/installer-hold and
#                      SECURING_STUBS=C:/installer-test>
set -uo pipefail
setup="$1"
packed="$2"
stand_in="$3"
test_setup="$4"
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

chosen='C:\Apps\TarskOrvel'
dir="$WINEPREFIX/drive_c/Apps/TarskOrvel"
default_dir="$WINEPREFIX/drive_c/Program Files/Tarsk Orvel"
shortcut="$WINEPREFIX/drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Tarsk Orvel.lnk"
uninstall_root='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
key="$uninstall_root\\pro.tessolvane.sync"
value() {  # <name>: the entry's value as reg shows it
  wine reg query "$key" /v "$1" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$1 *REG_[A-Z_]* *//p"
}
entries() {  # how many uninstall entries name the program
  wine reg query "$uninstall_root" /s /v DisplayName 2>/dev/null | tr -d '\r' | grep -c 'REG_SZ *Tarsk Orvel$'
}

hold="$WINEPREFIX/drive_c/installer-hold"
hooks="$WINEPREFIX/drive_c/installer-test"
: >"$hold.go"  # the test installer holds only where the test asks it to
check_nothing_installed() {
  check "no uninstall entry" test "$(entries)" = 0
  check "no shortcut" test ! -e "$shortcut"
}
# What the installer asked of the system about the chosen folder, from wine's trace of the
# requests to its server: whether it was made with Program Files' owner and rules ("made") or
# given them in one request ("given"), or neither ("unsecured"); then whether that came before
# any file in it was written ("before files") or not.
securing_of() {  # <trace>
  python3 - "$1" "$chosen" <<'PY'
import re, sys
trace, folder = sys.argv[1], sys.argv[2]
name = 'name=L"\\\\??\\\\' + folder.replace('\\', '\\\\') + '"'
inside = 'name=L"\\\\??\\\\' + folder.replace('\\', '\\\\') + '\\\\'
# The rules asked for come first (wine's SetNamedSecurityInfoW adds the parent's inheritable ones
# after them, which Windows does not for a protected DACL: not looked at).
rules = ("dacl={{type=ACCESS_ALLOWED,flags=3,mask=1f01ff,sid=S-1-5-32-544},"
         "{type=ACCESS_ALLOWED,flags=3,mask=1f01ff,sid=S-1-5-18},"
         "{type=ACCESS_ALLOWED,flags=3,mask=1200a9,sid=S-1-5-32-545}")
opened = {}  # thread -> whether its last opened file is the folder
handles = set()
secured = None
first_file = None
for n, line in enumerate(open(trace, errors="replace")):
    m = re.match(r"([0-9a-f]+): (\w+)\((.*)", line)
    if not m:
        continue
    thread, call, rest = m.groups()
    if call == "create_file" and not rest.startswith(")"):
        low = rest.lower()
        opened[thread] = name.lower() in low
        # create=2: FILE_CREATE; control 1404: a protected DACL; the owner Administrators.
        if opened[thread] and "create=2," in rest and "control=00001404,owner=S-1-5-32-544," in rest and rules in rest:
            secured = secured or ("made", n)
        if inside.lower() in low and "create=5," in rest and first_file is None:
            first_file = n  # a file made or replaced in the folder (FILE_OVERWRITE_IF)
    elif call == "create_file" and opened.pop(thread, False):
        h = re.search(r"handle=([0-9a-f]+)", rest)
        if h:
            handles.add(h.group(1))
    elif call == "close_handle" and not rest.startswith(")"):
        h = re.search(r"handle=([0-9a-f]+)", rest)
        if h:
            handles.discard(h.group(1))
    elif call == "set_security_object" and not rest.startswith(")"):
        h = re.search(r"handle=([0-9a-f]+), security_info=([0-9a-f]+), sd=(.*)", rest)
        # 80000005: owner, DACL and its protection, in one request.
        if h and h.group(1) in handles and h.group(2) == "80000005" and "owner=S-1-5-32-544," in h.group(3) and rules in h.group(3):
            secured = secured or ("given", n)
if secured is None:
    print("unsecured")
else:
    print(secured[0], "before files" if first_file is None or secured[1] < first_file else "after files")
PY
}

# A folder a user made (wine reports the user as every file's owner, as Windows does for a folder
# a user made), holding a DLL the program would load: refused, before anything is written.
planted="$WINEPREFIX/drive_c/Planted"
mkdir -p "$planted"
printf 'planted' >"$planted/IPHLPAPI.DLL"
wine "$setup" /S '/D=C:\Planted'
code=$?
wineserver -w
check "a folder that holds files, not owned by Administrators or SYSTEM, is refused: exit code 3 (got $code)" test "$code" = 3
check "its files are untouched, nothing added" test "$(ls -A "$planted")" = IPHLPAPI.DLL -a "$(cat "$planted/IPHLPAPI.DLL")" = planted
check_nothing_installed
rm -rf "$planted"
# The call that secures the folder fails: the install stops with nothing written, for a new folder
# (its missing parent, made for it, is removed again) and for an existing empty one.
: >"$hooks.fail"
wine "$test_setup" /S "/D=$chosen"
code=$?
wineserver -w
check "when the new folder cannot be made with the rules, the install stops: exit code 3 (got $code)" test "$code" = 3
check "no folder is left behind" test ! -e "$WINEPREFIX/drive_c/Apps"
check_nothing_installed
mkdir -p "$dir"
wine "$test_setup" /S "/D=$chosen"
code=$?
wineserver -w
check "when an existing empty folder cannot be given the rules, the install stops: exit code 3 (got $code)" test "$code" = 3
check "the folder stays empty" test -z "$(ls -A "$dir")"
check_nothing_installed
rm -f "$hooks.fail"
rm -rf "$WINEPREFIX/drive_c/Apps"
wineserver -w

# NSIS takes the folder from /D=, the last argument, unquoted. This install runs with wine's trace
# of the requests to its server (a fresh server, which takes the trace setting from the first
# program).
WINEDEBUG=+server wine "$setup" /S "/D=$chosen" 2>"$scratch/server-trace"
check "the silent install ends with exit code 0" test $? = 0
wineserver -w
asked="$(securing_of "$scratch/server-trace")"
check "the new folder is made with Program Files' owner and rules, before anything is written in it (got '$asked')" \
  test "$asked" = "made before files"

check "the program is installed in the chosen folder" cmp -s "$packed" "$dir/tarsk-orvel.exe"
check "the WebView2 loader is installed beside it" test -s "$dir/WebView2Loader.dll"
check "the uninstaller is installed" test -s "$dir/uninstall.exe"
check "nothing is installed in Program Files" test ! -e "$default_dir"
check "the Start-menu shortcut exists" test -s "$shortcut"
check "the shortcut points at the program" grep -qa 'tarsk-orvel.exe' "$shortcut"
# Every DLL the installed program imports, and those imports import in turn, is either installed
# beside it as the very file the build put beside the program, or one that Windows itself ships
# (wine's system folder holds more, zlib1.dll among them); and every DLL installed beside it is
# imported (but the WebView2 loader, which the program loads itself).
windows_dlls=" advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll msvcrt.dll ole32.dll
  oleaut32.dll shell32.dll shlwapi.dll user32.dll version.dll ws2_32.dll "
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
      check "the imported $name is one of Windows' own" test -z "${windows_dlls##*[[:space:]]${name,,}[[:space:]]*}"
    fi
  done
  todo=("${todo[@]:1}")
done
for f in "$dir"/*.dll; do
  name="$(basename "$f")"
  [ "$name" = WebView2Loader.dll ] || check "the installed $name is imported" test -n "$(grep -F " ${name,,} " <<<"$seen")"
done
# The third-party notices beside the program: every bundled component by name, the licence
# texts of each kind of licence among them, and each licence file they refer to in licenses\.
notices="$dir/THIRD-PARTY-NOTICES.txt"
check "the third-party notices are installed" test -s "$notices"
components=(openssl curl brotli cpp-httplib zlib nlohmann/json spdlog fmt "mingw-w64 runtime" "mingw-w64 winpthreads" WebView2Loader.dll
  react react-dom scheduler @tanstack/react-virtual @tanstack/virtual-core @fontsource/inter @fontsource/jetbrains-mono)
texts=("Apache License" "COPYRIGHT AND PERMISSION NOTICE" "Permission is hereby granted, free of charge"
  "This software is provided 'as-is'" "Redistribution and use in source and binary forms" "SIL OPEN FONT LICENSE Version 1.1")
if [ -e "$dir/libimobiledevice-1.0.dll" ]; then
  components+=(libplist libusbmuxd libimobiledevice)
  texts+=("GNU LESSER GENERAL PUBLIC LICENSE")
  check "the notices say where the LGPL libraries' source is" \
    grep -qF "tarsk-orvel-0.0.5-windows-x64-lgpl-source.tar" "$notices"
fi
for c in "${components[@]}"; do
  check "the notices list $c with its version and licence" grep -qE "^  ${c//./\\.} [0-9][^ ]* \(.+\): " "$notices"
done
for t in "${texts[@]}"; do
  check "the notices hold the licence text with '$t'" grep -qiF "$t" "$notices"
done
referred="$(grep -oE '\(licenses\\[^)]+\)' "$notices" | sed -E 's/^\(licenses\\(.*)\)$/\1/' | sort -u)"
check "the notices refer to licence files" test -n "$referred"
while IFS= read -r f; do
  [ -n "$f" ] && check "licenses\\$f is installed" test -s "$dir/licenses/$f"
done <<<"$referred"
check "Apps & features: the name (got '$(value DisplayName)')" test "$(value DisplayName)" = "Tarsk Orvel"
check "Apps & features: the version (got '$(value DisplayVersion)')" test "$(value DisplayVersion)" = 0.0.5
check "Apps & features: the publisher (got '$(value Publisher)')" test "$(value Publisher)" = tessolvane
check "Apps & features: the folder (got '$(value InstallLocation)')" test "$(value InstallLocation)" = "$chosen"
check "Apps & features: the uninstall command (got '$(value UninstallString)')" \
  test "$(value UninstallString)" = "\"$chosen\\uninstall.exe\""
check "Apps & features: the quiet uninstall command (got '$(value QuietUninstallString)')" \
  test "$(value QuietUninstallString)" = "\"$chosen\\uninstall.exe\" /S"
check "Apps & features: the icon (got '$(value DisplayIcon)')" test "$(value DisplayIcon)" = "$chosen\\tarsk-orvel.exe,0"
size_kib=$(($(value EstimatedSize)))
actual_kib=$(($(du -sk --apparent-size "$dir" | cut -f1)))
check "Apps & features: the size, ${size_kib} KiB, is the folder's (${actual_kib} KiB)" \
  test "$size_kib" -gt 0 -a "$size_kib" -ge $((actual_kib * 9 / 10)) -a "$size_kib" -le $((actual_kib * 11 / 10 + 4))
wineserver -w

out="$(wine "$chosen\\tarsk-orvel.exe" 2>&1 >/dev/null)"
code=$?
check "the installed program ends with exit code 101 without the WebView2 Runtime (got $code)" test "$code" = 101
check "and says the WebView2 Runtime is missing" grep -qF "WebView2 Runtime is not installed" <<<"$out"
wineserver -w

# Upgrades: without a folder, and asking for another one. Wine reports the folder's owner as the
# user; the test installer takes it as Windows reports it for the folder the first install made.
printf 'S-1-5-32-544\r\n' >"$hooks.owner"
wine "$test_setup" /S
check "an install over it ends with exit code 0" test $? = 0
wineserver -w
wine "$test_setup" /S '/D=C:\Elsewhere'
check "an install over it into another folder ends with exit code 0" test $? = 0
wineserver -w
check "the program is still in the chosen folder" cmp -s "$packed" "$dir/tarsk-orvel.exe"
check "no second copy in Program Files" test ! -e "$default_dir"
check "no second copy in the other folder" test ! -e "$WINEPREFIX/drive_c/Elsewhere"
check "one uninstall entry (got $(entries))" test "$(entries)" = 1
check "it names the chosen folder" test "$(value InstallLocation)" = "$chosen"

# While the program runs, its file is in use: nothing is replaced or removed.
check_untouched() {  # a refused install or uninstall changed nothing
  check "the running program's file is untouched" cmp -s "$stand_in" "$dir/tarsk-orvel.exe"
  check "the loader is still there" test -s "$dir/WebView2Loader.dll"
  check "the uninstall entry is still there" test "$(entries)" = 1
}
start_stand_in() {  # the stand-in runs as the installed program, keeping its file in use
  rm -f "$WINEPREFIX/drive_c/stand-in-runs" "$WINEPREFIX/drive_c/stop-stand-in"
  cp "$stand_in" "$dir/tarsk-orvel.exe"
  wine "$chosen\\tarsk-orvel.exe" 'C:\stand-in-runs' 'C:\stop-stand-in' &
  runner=$!
  for _ in $(seq 1 300); do [ -e "$WINEPREFIX/drive_c/stand-in-runs" ] && break; sleep 0.1; done
  check "the stand-in runs" test -e "$WINEPREFIX/drive_c/stand-in-runs"
}
stop_stand_in() {
  : >"$WINEPREFIX/drive_c/stop-stand-in"
  wait "$runner"
  wineserver -w
}
start_stand_in
wine "$setup" /S
code=$?
check "the install refuses while the program runs, exit code 2 (got $code)" test "$code" = 2
# _?= runs the uninstaller in place, so its exit code is its own (else a copy runs on after it).
wine "$dir/uninstall.exe" /S "_?=$chosen"
code=$?
check "the uninstall refuses while the program runs, exit code 2 (got $code)" test "$code" = 2
check_untouched
stop_stand_in
WINEDEBUG=+server wine "$test_setup" /S 2>"$scratch/server-trace"
check "once it has ended, the install goes ahead" test $? = 0
wineserver -w
check "and puts the program back" cmp -s "$packed" "$dir/tarsk-orvel.exe"
# Only administrators may change the program's folder: it is given the rules of Program Files,
# not inherited from its parent (Administrators and SYSTEM full control, Users read and execute,
# for it and everything in it), and Administrators as its owner, before files are replaced.
asked="$(securing_of "$scratch/server-trace")"
check "the existing folder is given Program Files' owner and rules, before anything is written in it (got '$asked')" \
  test "$asked" = "given before files"

# The program started while the installer or uninstaller was already running (past its first
# check): the check right before files are replaced or removed refuses.
run_held() {  # <what> <exe> <args...>: runs it to its hold, starts the program, lets it go on
  local what="$1"; shift
  rm -f "$hold.waiting" "$hold.go"
  wine "$@" &
  local held=$!
  for _ in $(seq 1 300); do [ -e "$hold.waiting" ] && break; sleep 0.1; done
  check "the $what holds before replacing files" test -e "$hold.waiting"
  start_stand_in
  : >"$hold.go"
  wait "$held"
  code=$?
  check "the $what then refuses, exit code 2 (got $code)" test "$code" = 2
  check_untouched
  stop_stand_in
}
run_held installer "$test_setup" /S
# An uninstaller that holds: the held installer's, written by an install that goes ahead.
: >"$hold.go"
wine "$test_setup" /S
check "the held installer installs when nothing runs" test $? = 0
wineserver -w
run_held uninstaller "$dir/uninstall.exe" /S "_?=$chosen"
# Back to the shipped installer's files and uninstaller: the test installer's uninstaller removes
# its install, and the shipped installer installs afresh.
wine "$dir/uninstall.exe" /S
wineserver -w
check "the test installer's install is uninstalled" test ! -e "$dir"
rm -f "$hold.waiting" "$hold.go" "$hooks.owner" "$WINEPREFIX/drive_c/stand-in-runs" "$WINEPREFIX/drive_c/stop-stand-in"
wine "$setup" /S "/D=$chosen"
check "the install goes ahead again" test $? = 0
wineserver -w
check "and puts the program back" cmp -s "$packed" "$dir/tarsk-orvel.exe"

wine "$dir/uninstall.exe" /S
wineserver -w  # the uninstaller runs on from a copy of itself after the first process returns
check "the notices are gone" test ! -e "$notices"
check "the licence texts are gone" test ! -e "$dir/licenses"
check "the program folder is gone" test ! -e "$dir"
check "the shortcut is gone" test ! -e "$shortcut"
check "the uninstall entry is gone" test "$(entries)" = 0
wineserver -w
leftovers="$(find "$WINEPREFIX/drive_c" -iname '*tarsk*' 2>/dev/null)"
check "nothing named after the program is left in the prefix${leftovers:+: $leftovers}" test -z "$leftovers"

echo "installer: $failures failure(s)"
exit $((failures > 0))
