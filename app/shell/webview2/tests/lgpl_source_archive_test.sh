#!/usr/bin/env bash
# The archive of the LGPL libraries' source that is published beside the installer holds their
# complete corresponding source:
# - the upstream snapshots of libusbmuxd and libimobiledevice, with the sha256 sums the build
#   script checks them against;
# - complete Debian source packages (every file each .dsc names, with its sha256) of libplist
#   and of the OpenSSL linked into the DLLs, at the versions the prefix was built from;
# - the build script as it is in the repository, and a README.
#
#   lgpl_source_archive_test.sh <archive> <the prefix's SOURCES> <scripts/build-win-deps.sh>
set -uo pipefail
archive="$1"
sources="$2"
build_script="$3"
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-lgpl-source.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
failures=0
check() {  # <description> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

check "the archive is there" test -s "$archive"
tar -xf "$archive" -C "$scratch" || { echo "FAILED: the archive does not unpack"; exit 1; }
top="$(find "$scratch" -mindepth 1 -maxdepth 1 -type d)"
check "it has one top folder" test "$(wc -l <<<"$top")" = 1
check "it has a README" test -s "$top/README.txt"
check "it has the build script as in the repository" cmp -s "$build_script" "$top/build/scripts/build-win-deps.sh"

# The snapshots, by the sums in the build script.
for tarball in libusbmuxd-2.0.2-c56e112.tar.xz libimobiledevice-1.3.0-52371bc.tar.xz; do
  want="$(grep -oE "[0-9a-f]{64}" "$build_script" | while read -r sum; do
            [ "$(sha256sum "$top/$tarball" 2>/dev/null | cut -d' ' -f1)" = "$sum" ] && echo "$sum"; done)"
  check "the snapshot $tarball is the one the build script checks" test -n "$want"
done

# The Debian source packages: the ones the prefix was built from, each complete.
for name in libplist openssl; do
  version="$(awk -F'\t' -v n="$name" '$2 == "debian" && $3 == n { print $4 }' "$sources")"
  dsc="$top/debian-sources/${name}_${version#*:}.dsc"
  check "the Debian source package $name $version is there" test -s "$dsc"
  [ -s "$dsc" ] || continue
  listed="$(sed -n '/^Checksums-Sha256:/,/^[^ ]/p' "$dsc" | awk 'NF == 3 { print $1, $3 }')"
  check "$name's .dsc names its files" test -n "$listed"
  while read -r sum file; do
    check "$name's $file is there with its sum" test "$(sha256sum "$top/debian-sources/$file" 2>/dev/null | cut -d' ' -f1)" = "$sum"
  done <<<"$listed"
done

echo "lgpl source archive: $failures failure(s)"
exit $((failures > 0))
