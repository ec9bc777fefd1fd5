#!/usr/bin/env bash
# Installs every system and npm package the build, the program and the tests need.
# Idempotent: packages already present are left alone; run as root (or with sudo available).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

APT_PACKAGES=(
  # toolchain and test frameworks
  build-essential cmake ninja-build pkg-config git ca-certificates
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 curl
  # core libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libbrotli-dev gperf libsqlite3-dev libglib2.0-dev
  # phone
  libimobiledevice-dev libplist-dev libusbmuxd-dev
  # credential store and its test daemon
  libsecret-1-dev libsecret-tools gnome-keyring dbus dbus-x11
  # window and web view
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libgstreamer1.0-dev webkit2gtk-driver
  libgl1-mesa-dri gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl
  xvfb xauth shared-mime-info xdotool
  # browser tests of the page
  chromium
  # demo media
  ffmpeg
  # the Windows build: the mingw-w64 cross compiler (posix threads), wine to run its tests,
  # zlib for Windows, the icon and installer tools, the tools that build the Windows libraries
  # from Debian's sources (scripts/build-win-deps.sh), and the googletest sources
  g++-mingw-w64-x86-64-posix wine wine64 icoutils nsis libz-mingw-w64-dev
  autoconf automake libtool dpkg-dev perl make xz-utils
  # the phone stack's autotools sources (libplist's configure needs the macro archive)
  autoconf-archive
  # the sanitized build and the fuzz targets (build-san): clang with its sanitizer and libFuzzer
  # runtimes, and the symbolizer that turns their stack traces into file:line
  clang-14 libclang-rt-14-dev llvm-14
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

# Node.js and npm: the machine image ships a current Node; fall back to Debian's otherwise.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO="sudo"; fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  # Other builds may hold the package lock for a while: wait for it rather than fail.
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# Page dependencies, from the committed lock file.
if [ -f "$here/frontend/package-lock.json" ]; then
  if [ ! -d "$here/frontend/node_modules" ] || [ "$here/frontend/package-lock.json" -nt "$here/frontend/node_modules/.package-lock.json" ]; then
    (cd "$here/frontend" && npm ci --no-audit --no-fund)
  fi
fi
