#!/usr/bin/env bash
# Installs the system and npm packages the build, the program and the tests need.
#
#   install-deps.sh run   what building and running the Linux program needs (`make run`)
#   install-deps.sh       that and the test, sanitizer and Windows toolchains (`make test`)
#
# Idempotent: packages already present are left alone; run as root (or with sudo available).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
what="${1:-all}"
case "$what" in run|all) ;; *) echo "usage: install-deps.sh [run|all]" >&2; exit 2 ;; esac

# What `make run` needs: building the program and the emulator, running the window, the demo.
RUN_PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  python3
  # core libraries
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcpp-httplib-dev libbrotli-dev gperf libsqlite3-dev libglib2.0-dev
  # phone, and the daemon through which a real iPhone on USB is reached
  libimobiledevice-dev libplist-dev libusbmuxd-dev usbmuxd
  # credential store (the Secret Service) and its bus
  libsecret-1-dev gnome-keyring dbus dbus-x11
  # window and web view, and the media plugins the previews play through
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libgstreamer1.0-dev
  libgl1-mesa-dri gstreamer1.0-plugins-good gstreamer1.0-plugins-bad gstreamer1.0-libav gstreamer1.0-gl
  shared-mime-info
  # demo media
  ffmpeg
)

# What `make test` adds: test frameworks, the headless window, the page's browser tests, the
# sanitized build and the Windows build.
APT_PACKAGES=(
  # test frameworks and tools
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  curl libsecret-tools
  # the window's tests: a virtual display and the web view's WebDriver
  webkit2gtk-driver xvfb xauth xdotool
  # browser tests of the page
  chromium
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

wanted=("${RUN_PACKAGES[@]}")
[ "$what" = all ] && wanted+=("${APT_PACKAGES[@]}")
# Sign-in opens a web browser: install one where the machine has none (the tests' Chromium serves)
# and the run needs one, that is unless the run's own opener takes the sign-in (scripts/run.sh: as
# root, or with TARSK_RUN_OPENER=1; never with TARSK_RUN_OPENER=0).
run_opener="${TARSK_RUN_OPENER:-}"
if [ -z "$run_opener" ]; then
  if [ "$(id -u)" = 0 ]; then run_opener=1; else run_opener=0; fi
fi
if [ "$what" = run ] && [ "$run_opener" != 1 ] && ! command -v x-www-browser >/dev/null 2>&1; then
  wanted+=(chromium)
fi

# One query for all of them: a second `make run` spends no time here.
declare -A installed=()
while read -r p; do installed[$p]=1; done < <(dpkg-query -W -f='${Package} ${Status}\n' "${wanted[@]}" 2>/dev/null |
  awk '/ install ok installed$/ { print $1 }')
missing=()
for p in "${wanted[@]}"; do
  [ -n "${installed[$p]:-}" ] || missing+=("$p")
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
