#!/usr/bin/env bash
# Builds the third-party libraries of the Windows build from Debian's source packages with the
# mingw-w64 cross compiler, into one install prefix outside the repository, and prints that
# prefix as the last line of its output.
#
#   bash scripts/build-win-deps.sh            build what is missing, print the prefix
#
# The prefix lives under $TARSK_WIN_DEPS_CACHE (default /var/cache/tarsk-orvel/win-deps) in a
# folder named after the source versions used, so a machine that already built them skips the
# work, and a newer Debian source (a security update) gets a fresh prefix. Each library is one
# `step_<name>` function installing into the shared prefix; a step is redone only when its source
# version or its own function text changes (a stamp file per step records both). A new library is
# one more step function plus its name in STEPS (in build order).
#
# Sources come through a private apt configuration holding deb-src lines for bookworm, so the
# machine's own apt sources are never changed. Everything is built static.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
triple=x86_64-w64-mingw32
cache_root="${TARSK_WIN_DEPS_CACHE:-/var/cache/tarsk-orvel/win-deps}"
jobs="${TARSK_JOBS:-$(nproc)}"

# Source package of each step, in build order. Add further steps at the end.
STEPS=(openssl brotli curl httplib)
declare -A SOURCE_OF=([openssl]=openssl [brotli]=brotli [curl]=curl [httplib]=cpp-httplib)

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
key="$(printf '%s' "$key_text" | sha256sum | cut -c1-16)"
prefix="$cache_root/$key"
mkdir -p "$prefix/.stamps" "$cache_root/src"
printf '%s\n' "${key_text//;/$'\n'}" | sed '/^$/d' >"$prefix/VERSIONS"

# Unpacks source package $1 (newest version that downloads; older ones stand in when the mirror
# has not got the newest yet) into a fresh folder and prints that folder.
fetch_source() {
  local src="$1" work="$cache_root/src/$1" v
  rm -rf "$work"; mkdir -p "$work"
  for v in $(versions_of "$src"); do
    if (cd "$work" && apt-get "${APT_OPTS[@]}" source -qq --download-only "$src=$v" >&2); then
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

# CMake projects: configure with our toolchain, static, into the prefix.
cmake_step() {
  local srcdir="$1"; shift
  TARSK_WIN_DEPS_PREFIX="$prefix" cmake -S "$srcdir" -B "$srcdir/build-win" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF "$@" >&2
  cmake --build "$srcdir/build-win" -j "$jobs" >&2
  cmake --install "$srcdir/build-win" >&2
}

# --- Steps -----------------------------------------------------------------------------------

step_openssl() {
  local s; s="$(fetch_source openssl)"
  (cd "$s" && env "${CROSS_ENV[@]}" ./Configure mingw64 no-shared no-tests \
      --prefix="$prefix" --libdir=lib >&2 \
    && make -j "$jobs" build_libs >&2 && make install_dev >&2)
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

# --- Driver ----------------------------------------------------------------------------------
for step in "${STEPS[@]}"; do
  declare -F "step_$step" >/dev/null || continue
  stamp="$prefix/.stamps/$step"
  want="${VERSION_OF[$step]:-none} $(declare -f "step_$step" | sha256sum | cut -c1-16)"
  if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ]; then
    continue
  fi
  log "building $step ${VERSION_OF[$step]:-}"
  t0=$SECONDS
  rm -f "$stamp"
  "step_$step"
  echo "$want" >"$stamp"
  log "$step done in $((SECONDS - t0)) s"
  rm -rf "$cache_root/src/${SOURCE_OF[$step]:-none}"
done

echo "$prefix"
