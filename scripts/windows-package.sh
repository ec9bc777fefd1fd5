#!/usr/bin/env bash
# What `make windows-package` hands out from a built Windows build folder: the installer and, when
# the build has the phone stack, the archive of its LGPL libraries' source, to be published with
# it. The build names them in <build>/windows-package.txt (written when it is configured: lines
# "installer=<path>" and "source-archive=<path>", relative to the build folder); nothing else in
# the folder counts, so a test-only installer is never taken for the package.
#
#   bash scripts/windows-package.sh <win build>
#
# Prints "installer: <path>" and "source archive: <path>" (when there is one); fails, saying what is
# missing, when the build names no installer or a file it names was not written.
set -euo pipefail
build="${1:?usage: windows-package.sh <win build>}"
manifest="$build/windows-package.txt"
fail() { echo "windows package: failed: $*" >&2; exit 1; }

[ -f "$manifest" ] || fail "$build names no installer ($manifest is missing: is makensis or the WebView2 SDK missing?)"
installer="$(sed -n 's/^installer=//p' "$manifest")"
archive="$(sed -n 's/^source-archive=//p' "$manifest")"
[ -n "$installer" ] || fail "$manifest names no installer"
[ -f "$build/$installer" ] || fail "$build/$installer was not built"
echo "installer: $build/$installer"
if [ -n "$archive" ]; then
  [ -f "$build/$archive" ] || fail "$build/$archive was not written"
  echo "source archive: $build/$archive"
fi
