#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build from Debian's source packages with the
# mingw-w64 cross compiler, into one install prefix outside the repository, and prints that
# prefix as the last line of its output.
#
#   bash scripts/build-win-deps.sh            build what is missing, print the prefix
#
# The prefix lives under $TARSK_WIN_DEPS_CACHE (default /var/cache/tarsk-orvel/win-deps) in a
# folder named after the source versions used and the text of the steps that build them, so a
# machine that already built them skips the work, and a newer Debian source (a security update) or
# a changed build step gets a fresh prefix. Each library is one `step_<name>` function installing
# into the shared prefix; a step is redone only when its source version or its own function text
# changes (a stamp file per step records both: an interrupted build goes on where it stopped). A
# new library is one more step function plus its name in STEPS (in build order).
#
# Sources come through a private apt configuration holding deb-src lines for bookworm, so the
# machine's own apt sources are never changed. Everything is built static, except the phone stack.
#
# The phone stack (libplist from Debian's source package, libusbmuxd and libimobiledevice from the
# upstream snapshots in ../shared/third-party or $TARSK_THIRD_PARTY_DIR, checked against the
# sha256 sums below) is built as DLLs, libraries only, into a copy of that prefix named after the
# prefix, the sources and our build fixes; the last line then names that copy. Without the
# snapshots the script says where to put them and prints the prefix without the phone stack.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
triple=x86_64-w64-mingw32
cache_root="${TARSK_WIN_DEPS_CACHE:-/var/cache/tarsk-orvel/win-deps}"
jobs="${TARSK_JOBS:-$(nproc)}"

# Source package of each step, in build order. Add further steps at the end.
STEPS=(openssl brotli curl httplib)
declare -A SOURCE_OF=([openssl]=openssl [brotli]=brotli [curl]=curl [httplib]=cpp-httplib [plist]=libplist)
# The device library and what it needs, in build order; built as a whole on top of the prefix.
PHONE_STEPS=(plist usbmuxd imobiledevice)
# The upstream snapshots of the phone stack (no reachable registry serves them) and their sha256.
third_party="$(realpath -m "${TARSK_THIRD_PARTY_DIR:-$here/../shared/third-party}")"
declare -A TARBALL_OF=([usbmuxd]=libusbmuxd-2.0.2-c56e112.tar.xz [imobiledevice]=libimobiledevice-1.3.0-52371bc.tar.xz)
declare -A SHA256_OF=([usbmuxd]=2f2f9b5aaacb64a1220eab857569a5ac0700f920179e2a2dea60a0bf612a01ca
                      [imobiledevice]=e6563b5986367ca4984f3cd597adf06d754e02b1d364d980c7ff606ee46c5559)

log() { echo "win-deps: $*" >&2; }

mkdir -p "$cache_root"
exec 9>"$cache_root/.lock"
# One build at a time on this machine: other worktrees may run this script too.
flock 9

# --- The private apt configuration with source indexes ------------------------------------
aptdir="$cache_root/apt"
mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial"
cat >"$aptdir/sources.list" <<'EOF'
deb-src http://deb.debian.org/debian bookworm main
deb-src http://deb.debian.org/debian bookworm-updates main
deb-src http://deb.debian.org/debian-security bookworm-security main
EOF
APT_OPTS=(-o "Dir::Etc::SourceList=$aptdir/sources.list" -o Dir::Etc::SourceParts=/dev/null
          -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache" -o APT::Sandbox::User=root)
# Refresh the source indexes at most once an hour; with no network an older index still serves.
if [ -z "$(find "$aptdir/lists" -maxdepth 1 -name '*Sources*' -mmin -60 2>/dev/null | head -n1)" ]; then
  apt-get "${APT_OPTS[@]}" update -qq >&2 || log "could not refresh the source indexes; using the ones on disk"
fi

# Versions of a source package the index offers, newest first.
versions_of() {
  apt-cache "${APT_OPTS[@]}" showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq
}

declare -A VERSION_OF
key_text=""
for step in "${STEPS[@]}"; do
  src="${SOURCE_OF[$step]}"
  if [ -n "$src" ]; then
    v="$(versions_of "$src" | head -n1)"
    [ -n "$v" ] || { log "no source version of $src in the index"; exit 1; }
    VERSION_OF[$step]="$v"
    key_text+="$src=$v;"
  fi
done

# The Debian source packages the libraries were built from are kept, as downloaded, in
# $cache_root/sources/<source>_<version>/ (the third-party notices are made from them, and
# libplist's and OpenSSL's go into the phone stack's source archive); $prefix/.sources/<source>
# names the version a prefix was built from.
sources_root="$cache_root/sources"

# Copies the downloaded files of source package $1 version $2 (in folder $3) to where they are kept.
keep_source() {
  local dest="$sources_root/$1_$2"
  mkdir -p "$prefix/.sources"
  echo "$2" >"$prefix/.sources/$1"
  [ -f "$dest/.complete" ] && return 0
  rm -rf "$dest"; mkdir -p "$dest"
  find "$3" -maxdepth 1 -type f -exec cp {} "$dest/" \;
  touch "$dest/.complete"
}

# Unpacks source package $1 (newest version that downloads; older ones stand in when the mirror
# has not got the newest yet) into a fresh folder and prints that folder.
fetch_source() {
  local src="$1" work="$cache_root/src/$1" v
  rm -rf "$work"; mkdir -p "$work"
  for v in $(versions_of "$src"); do
    if (cd "$work" && apt-get "${APT_OPTS[@]}" source -qq --download-only "$src=$v" >&2); then
      keep_source "$src" "$v" "$work"
      (cd "$work" && dpkg-source --no-check -x ./*.dsc "$src" >&2)
      [ "$v" = "${VERSION_OF[$step]}" ] || log "$src $v used: ${VERSION_OF[$step]} did not download"
      echo "$work/$src"
      return 0
    fi
    rm -f "$work"/*
  done
  log "could not download any version of $src"; return 1
}

CROSS_ENV=(CC="$triple-gcc-posix" CXX="$triple-g++-posix" AR="$triple-ar" RANLIB="$triple-ranlib"
           RC="$triple-windres" WINDRES="$triple-windres")
TOOLCHAIN="$here/cmake/mingw-w64-x86_64.cmake"

# CMake projects: configure with our toolchain, static, into the prefix. The feature checks'
# results of a source package's upstream version may be preloaded from
# scripts/win-deps/<source>-<upstream version>-checks.cmake (see curl's): the same results without
# the test compiles, so the same build, and not part of a step's stamp.
cmake_step() {
  local srcdir="$1" seed=(); shift
  local checks="$here/scripts/win-deps/${SOURCE_OF[$step]}-$(sed -E 's/^[0-9]+://; s/-[^-]*$//' <<<"${VERSION_OF[$step]}")-checks.cmake"
  [ -f "$checks" ] && seed=(-C "$checks")
  TARSK_WIN_DEPS_PREFIX="$prefix" cmake "${seed[@]}" -S "$srcdir" -B "$srcdir/build-win" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$srcdir/build-win" -j "$jobs" >&2
  cmake --install "$srcdir/build-win" >&2
}

# --- Steps -----------------------------------------------------------------------------------

# OpenSSL, static, configured as it would be installed on Windows: the folders it looks in for its
# settings (openssl.cnf), engines and modules are
#   C:/Program Files/Tarsk Orvel/OpenSSL/ssl, .../lib/engines-3 and .../lib/ossl-modules,
# folders only administrators can create, never the build machine's prefix (on Windows that would
# be C:\var\cache\..., which any user may create). It reads no settings file by itself
# (no-autoload-config): a settings file can load a DLL. OpenSSL 3.0's name lookups (OBJ_*, which a
# TLS set-up makes) still load it whatever that option says: they are made to load it only where the
# rest of the library would, and the step fails if any such call is left. The Windows prefix is taken as it stands
# only with a cross-compile prefix, so the compilers are named through it; the install is staged
# and moved into the prefix, and the pkg-config files are pointed at the prefix.
step_openssl() {
  local s win_dir="C:/Program Files/Tarsk Orvel/OpenSSL" obj; s="$(fetch_source openssl)"
  obj="$s/crypto/objects/obj_dat.c"
  perl -0pi -e 's/\n(    OPENSSL_init_crypto\(OPENSSL_INIT_LOAD_CONFIG, NULL\);\n)/\n#ifndef OPENSSL_NO_AUTOLOAD_CONFIG\n$1#endif\n/g' "$obj"
  [ "$(grep -c 'OPENSSL_INIT_LOAD_CONFIG, NULL);' "$obj")" = "$(grep -c '^#ifndef OPENSSL_NO_AUTOLOAD_CONFIG' "$obj")" ] \
    && [ "$(grep -rlE '^\s*OPENSSL_init_crypto\(OPENSSL_INIT_LOAD_CONFIG, NULL\)' "$s/crypto" "$s/ssl" | grep -v '/obj_dat\.c$' \
            | xargs -r grep -LE 'ifn?def OPENSSL_NO_AUTOLOAD_CONFIG|defined\(OPENSSL_NO_AUTOLOAD_CONFIG\)')" = "" ] \
    || { log "OpenSSL loads its settings file where no-autoload-config does not reach"; return 1; }
  (cd "$s" && env CC=gcc-posix CXX=g++-posix AR=ar RANLIB=ranlib RC=windres \
      ./Configure mingw64 no-shared no-tests no-autoload-config --cross-compile-prefix="$triple-" \
      --prefix="$win_dir" --openssldir=ssl --libdir=lib >&2 \
    && make -j "$jobs" build_libs >&2 && make DESTDIR="$s/stage/" install_dev >&2)
  cp -a "$s/stage/$win_dir/." "$prefix/"
  sed -i "s|^prefix=.*|prefix=$prefix|" "$prefix"/lib/pkgconfig/{libcrypto,libssl,openssl}.pc
}

# The decoder of the embedded page files (the encoder runs on the build host only).
step_brotli() {
  local s; s="$(fetch_source brotli)"
  cmake_step "$s" -DBROTLI_DISABLE_TESTS=ON -DBROTLI_BUNDLED_MODE=OFF
  # The project builds shared and static libraries side by side; the consumer takes the static
  # ones, so drop the import libraries and DLLs to keep them from being picked.
  rm -f "$prefix"/lib/libbrotli*.dll.a "$prefix"/bin/libbrotli*.dll
}

# libcurl on Schannel (the system's TLS and certificate store), static, with zlib from Debian's
# mingw package; no CA path from this host is baked in.
step_curl() {
  local s; s="$(fetch_source curl)"
  cmake_step "$s" -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_ENABLE_SSL=ON \
    -DCURL_ZLIB=ON -DZLIB_LIBRARY="/usr/$triple/lib/libz.a" -DZLIB_INCLUDE_DIR="/usr/$triple/include" \
    -DCURL_BROTLI=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF -DCURL_USE_LIBSSH2=OFF -DCURL_DISABLE_LDAP=ON \
    -DENABLE_UNICODE=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DCURL_STATICLIB=ON -DBUILD_SHARED_LIBS=OFF
}

# The whole cpp-httplib header: Debian's binary package ships the split header whose
# implementation lives in a Linux shared library; the source package has the full one.
step_httplib() {
  local s; s="$(fetch_source cpp-httplib)"
  install -D -m 644 "$s/httplib.h" "$prefix/include/httplib.h"
}

# Writes $prefix/SOURCES: for each step given, how the library is in the program ("static" or
# "dll"), then its kind ("debian" source package or upstream "snapshot"), name, version and the
# kept source (the folder of the source package's files, or the snapshot's tarball), tab-separated.
# A source package not kept yet (a prefix built before they were kept) is downloaded now.
write_sources() {
  local linked="$1" step src v work base candidate; shift
  for step in "$@"; do
    if [ -n "${TARBALL_OF[$step]:-}" ]; then
      base="${TARBALL_OF[$step]%.tar.xz}"
      printf '%s\tsnapshot\t%s\t%s\t%s\n' "$linked" "${base%%-[0-9]*}" "${base#*-}" "$third_party/${TARBALL_OF[$step]}"
      continue
    fi
    src="${SOURCE_OF[$step]}"
    # The version the step was built from; for a prefix that did not record it, the one
    # fetch_source took (the newest that downloads).
    v="$(cat "$prefix/.sources/$src" 2>/dev/null || true)"
    if [ -z "$v" ] || [ ! -f "$sources_root/${src}_$v/.complete" ]; then
      work="$cache_root/src/keep-$src"
      for candidate in ${v:-$(versions_of "$src")}; do
        rm -rf "$work"; mkdir -p "$work"
        if (cd "$work" && apt-get "${APT_OPTS[@]}" source -qq --download-only "$src=$candidate" >&2); then
          keep_source "$src" "$candidate" "$work"
          v="$candidate"
          break
        fi
      done
      rm -rf "$work"
      [ -f "$sources_root/${src}_$v/.complete" ] \
        || { log "could not download the source package $src ${v:-(any version)}, which the notices and source archive are made from"; exit 1; }
    fi
    printf '%s\tdebian\t%s\t%s\t%s\n' "$linked" "$src" "$v" "$sources_root/${src}_$v"
  done
}

# Moves $1.partial to $1 unless $1 already says the same (what is made from it is not made again).
replace_if_changed() {
  if cmp -s "$1.partial" "$1"; then rm -f "$1.partial"; else mv "$1.partial" "$1"; fi
}

# --- Driver ----------------------------------------------------------------------------------
# What a step's stamp holds once the step has run: its source version and its function's text.
step_want() { echo "${VERSION_OF[$1]:-none} $(declare -f "step_$1" | sha256sum | cut -c1-16)"; }
step_done() { [ -f "$prefix/.stamps/$1" ] && [ "$(cat "$prefix/.stamps/$1")" = "$(step_want "$1")" ]; }

# Runs the given steps into $prefix, each unless its stamp says it is done.
run_steps() {
  local step stamp want t0
  for step in "$@"; do
    declare -F "step_$step" >/dev/null || continue
    step_done "$step" && continue
    stamp="$prefix/.stamps/$step"
    want="$(step_want "$step")"
    log "building $step ${VERSION_OF[$step]:-}"
    t0=$SECONDS
    rm -f "$stamp"
    "step_$step"
    echo "$want" >"$stamp"
    log "$step done in $((SECONDS - t0)) s"
    rm -rf "$cache_root/src/${SOURCE_OF[$step]:-$step}"
  done
}

# The prefix is named after the source versions and after how the libraries are built (the step
# functions and what they call): a changed build step gets a fresh prefix rather than rebuilding
# one that other builds may be using, and so does the phone stack built on it (its key covers this
# one), which carries its own copy of OpenSSL.
recipe="$(declare -f cmake_step $(printf 'step_%s ' "${STEPS[@]}") | sha256sum | cut -c1-16)"
key="$(printf '%s' "${key_text}recipe=$recipe;" | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"
mkdir -p "$prefix/.stamps" "$cache_root/src"
printf '%s\n' "${key_text//;/$'\n'}" "recipe=$recipe" | sed '/^$/d' >"$prefix/VERSIONS"

run_steps "${STEPS[@]}"

# --- The phone stack -------------------------------------------------------------------------

# The autotools projects of the phone stack as DLLs, libraries and headers only: the top-level
# SUBDIRS (first argument) leave out the bundled tools, tests, docs and bindings. Cross-compiled
# against the prefix only (its OpenSSL and libplist; never the build host's .pc files).
# lt_cv_deplibs_check_method=pass_all lets libtool link the prefix's static OpenSSL into a DLL:
# without it libtool only warns, builds no DLL, and make still succeeds, so the DLL is checked for.
phone_dll_step() {
  local srcdir="$1" subdirs="$2" dll="$3"; shift 3
  (cd "$srcdir" \
    && sed -i -E "s/^SUBDIRS = .*/SUBDIRS = $subdirs/" Makefile.am \
    && NOCONFIGURE=1 autoreconf -fi >&2 \
    && env "${CROSS_ENV[@]}" PKG_CONFIG="pkg-config --static" PKG_CONFIG_PATH= \
         PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" \
         ./configure --host="$triple" --prefix="$prefix" --disable-static --enable-shared \
         lt_cv_deplibs_check_method=pass_all "$@" >&2 \
    && make -j "$jobs" >&2 && make install-strip >&2)
  [ -f "$prefix/bin/$dll" ] || { log "$dll was not built"; return 1; }
}

# Unpacks the upstream snapshot of step $1 (checked before) into a fresh folder and prints it.
unpack_snapshot() {
  local work="$cache_root/src/$1"
  rm -rf "$work"; mkdir -p "$work"
  tar -xJf "$third_party/${TARBALL_OF[$1]}" -C "$work" >&2
  echo "$work/${TARBALL_OF[$1]%.tar.xz}"
}

# libplist's C library only (libplist++ would need the C++ runtime DLLs).
step_plist() {
  local s; s="$(fetch_source libplist)"
  perl -0pi -e 's/(lib_LTLIBRARIES|pkgconfig_DATA) = \\\n\t(libplist-2\.0\.\w+) \\\n\tlibplist\+\+[^\n]*/$1 = $2/g' \
    "$s/src/Makefile.am"
  printf 'nobase_include_HEADERS = plist/plist.h\n' >"$s/include/Makefile.am"
  phone_dll_step "$s" "libcnary src include" libplist-2.0.dll --without-cython
}

# mingw's import library is libiphlpapi.a: the upstream link flag's capital I finds nothing on a
# case-sensitive file system. Reads USBMUXD_SOCKET_ADDRESS ("host:port"); its default on Windows
# is 127.0.0.1:27015.
step_usbmuxd() {
  local s; s="$(unpack_snapshot usbmuxd)"
  sed -i 's/-lIphlpapi/-liphlpapi/' "$s/common/Makefile.am" "$s/src/Makefile.am"
  phone_dll_step "$s" "common src include" libusbmuxd-2.0.dll
}

# Its socket code (merged from libusbmuxd) needs iphlpapi as well. With the prefix's OpenSSL for
# the TLS sessions a real device service asks for.
step_imobiledevice() {
  local s; s="$(unpack_snapshot imobiledevice)"
  sed -i 's/^\(lib[a-z0-9_]*_la_LIBADD += .*-lws2_32.*\)$/\1 -liphlpapi/' "$s/common/Makefile.am" "$s/src/Makefile.am"
  [ "$(grep -c -- '-liphlpapi' "$s/common/Makefile.am" "$s/src/Makefile.am" | grep -c ':1$')" = 2 ] \
    || { log "libimobiledevice's link flags moved"; return 1; }
  phone_dll_step "$s" "common src include" libimobiledevice-1.0.dll --without-cython
}

# Sets phone_why to the reason the phone stack cannot be built now, or leaves it empty. A
# snapshot that is there but does not match its sum stops the script.
phone_why=""
check_phone_sources() {
  local step f
  for step in usbmuxd imobiledevice; do
    f="$third_party/${TARBALL_OF[$step]}"
    if [ ! -f "$f" ]; then
      phone_why="put ${TARBALL_OF[usbmuxd]} and ${TARBALL_OF[imobiledevice]} into $third_party"
      return 0
    fi
    if [ "$(sha256sum "$f" | cut -d' ' -f1)" != "${SHA256_OF[$step]}" ]; then
      log "$f does not match its sha256 sum ${SHA256_OF[$step]}"; exit 1
    fi
    VERSION_OF[$step]="${TARBALL_OF[$step]%.tar.xz}"
  done
  VERSION_OF[plist]="$(versions_of libplist | head -n1)"
  [ -n "${VERSION_OF[plist]}" ] || phone_why="no source version of libplist in the index"
}

check_phone_sources
if [ -n "$phone_why" ]; then
  log "phone stack left out (the Windows build goes without the pull): $phone_why"
  write_sources static "${STEPS[@]}" >"$prefix/SOURCES.partial" && replace_if_changed "$prefix/SOURCES"
  echo "$prefix"
  exit 0
fi

# The prefix with the phone stack: a copy of the one above, named after it, the sources and the
# functions that build them (our fixes included), so any of those changing builds a fresh one.
phone_key="$(printf '%s\n' "$key" "${VERSION_OF[plist]}" "${SHA256_OF[usbmuxd]}" "${SHA256_OF[imobiledevice]}" \
               "$(declare -f phone_dll_step unpack_snapshot step_plist step_usbmuxd step_imobiledevice)" \
             | sha256sum | cut -c1-16)"
phone_prefix="$cache_root/$key-phone-$phone_key"
if [ ! -f "$phone_prefix/.stamps/phone" ]; then
  t_phone=$SECONDS
  rm -rf "$phone_prefix"
  cp -a "$prefix" "$phone_prefix"
  prefix="$phone_prefix"
  run_steps "${PHONE_STEPS[@]}"
  printf 'libplist=%s\n%s\n%s\n' "${VERSION_OF[plist]}" "${VERSION_OF[usbmuxd]}" "${VERSION_OF[imobiledevice]}" \
    >>"$phone_prefix/VERSIONS"
  touch "$phone_prefix/.stamps/phone"
  log "phone stack built in $((SECONDS - t_phone)) s"
fi
prefix="$phone_prefix"
{ write_sources static "${STEPS[@]}" && write_sources dll "${PHONE_STEPS[@]}"; } >"$prefix/SOURCES.partial"
replace_if_changed "$prefix/SOURCES"
echo "$phone_prefix"
