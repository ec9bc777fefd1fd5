#!/usr/bin/env bash
# What `make windows-package` takes as the package (scripts/windows-package.sh), for a table of
# build folders: the installer and source archive the build names, whatever else lies beside them
# (the test-only installers, an older version's installer), and a clear failure when the build
# names none or one was not written.
#
#   bash scripts/test_windows_package.sh
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-package.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0

real=installer/tarsk-orvel-0.0.5-windows-x64.exe
archive=installer/tarsk-orvel-0.0.5-windows-x64-lgpl-source.tar
manifest_with_archive="installer=$real
source-archive=$archive"
manifest_without_archive="installer=$real
source-archive="
# name | manifest | files in the build folder | exit code | what the output holds
cases=(
  "with the test installers built beside it|$manifest_with_archive|installer-tests/with-test-hooks.exe $real $archive|0|installer: BUILD/$real
source archive: BUILD/$archive"
  "with a test installer that sorts first in the same folder|$manifest_with_archive|installer/held-before-replacing.exe $real $archive|0|installer: BUILD/$real
source archive: BUILD/$archive"
  "with an older version's installer beside it|$manifest_with_archive|installer/tarsk-orvel-0.0.4-windows-x64.exe installer/tarsk-orvel-0.0.4-windows-x64-lgpl-source.tar $real $archive|0|installer: BUILD/$real
source archive: BUILD/$archive"
  "without the phone stack there is no source archive|$manifest_without_archive|$real|0|installer: BUILD/$real"
  "a source archive that was not written|$manifest_with_archive|installer-tests/with-test-hooks.exe $real|1|BUILD/$archive was not written"
  "only a test installer was built|$manifest_with_archive|installer/held-before-replacing.exe $archive|1|BUILD/$real was not built"
  "a build that names no installer (no makensis)||installer/held-before-replacing.exe|1|names no installer"
)
for c in "${cases[@]}"; do
  IFS='|' read -r -d '' name manifest files want_code want_out <<<"$c" || true
  want_out="${want_out%$'\n'}"
  build="$scratch/$RANDOM$RANDOM"
  mkdir -p "$build"
  [ -n "$manifest" ] && printf '%s\n' "$manifest" >"$build/windows-package.txt"
  for f in $files; do mkdir -p "$build/$(dirname "$f")"; : >"$build/$f"; done
  out="$(bash "$here/scripts/windows-package.sh" "$build" 2>&1)"
  code=$?
  want_out="${want_out//BUILD/$build}"
  if [ "$code" = "$want_code" ] && { [ "$want_code" != 0 ] || [ "$out" = "$want_out" ]; } && grep -qF "$want_out" <<<"$out"; then
    echo "ok: $name"
  else
    echo "FAILED: $name: exit code $code (want $want_code), output:"; sed 's/^/  /' <<<"$out"
    failures=$((failures + 1))
  fi
done

echo "windows package: $failures failure(s)"
exit $((failures > 0))
