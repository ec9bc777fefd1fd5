#!/usr/bin/env bash
# The Windows stage: cross-builds the core, the application layer and their tests with mingw-w64
# and runs the tests through wine.
#
#   bash scripts/run-tests-windows.sh [WIN_BUILD [HOST_BUILD]]     (defaults build-win, build)
#
# - The third-party libraries come from scripts/build-win-deps.sh (cached outside the repository).
# - The host build provides the build-time tools and the backend emulator (tarsk-devbackend),
#   which runs on the host, on loopback, for the tests that talk to a backend.
# - Wine runs in a fresh prefix under the temporary folder, with a persistent wineserver started
#   and the prefix booted before anything runs through it (otherwise every test waits for wine's
#   helper processes); the server is stopped and the prefix removed on exit.
# Prints "tests: N passed, N failed" at the end, or, when TARSK_TESTS_COUNTS_FILE is set, writes
# "N N" (passed, failed) there instead so that a caller can add up several stages.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
win_build="${1:-build-win}"
host_build="${2:-build}"
jobs="${TARSK_JOBS:-$(nproc)}"
test_timeout="${TARSK_WIN_TEST_TIMEOUT:-120}"

stamp() { echo "windows stage: $*"; }
t_start=$SECONDS

# 0. The stage's own tools, before anything is built: a missing one fails the stage unless
#    TARSK_WIN_ALLOW_MISSING_TOOLS=1 (see scripts/windows-prereqs.sh).
prereqs="$(bash scripts/windows-prereqs.sh)" || exit 1
webview2_sdk="$(sed -n 's/^webview2-sdk=//p' <<<"$prereqs")"

# 1. Host tools: the page embedder, the icon drawer and the backend emulator.
if [ ! -f "$host_build/CMakeCache.txt" ]; then
  cmake -S . -B "$host_build" -G Ninja >/dev/null
fi
cmake --build "$host_build" -j "$jobs" --target tarsk_embed_assets tarsk_make_icons tarsk-devbackend >/dev/null
host_build="$(cd "$host_build" && pwd)"

# 2. Third-party libraries (built once per source version, then taken from the cache).
t0=$SECONDS
export TARSK_WIN_DEPS_PREFIX
TARSK_WIN_DEPS_PREFIX="$(bash scripts/build-win-deps.sh | tail -n1)"
t_deps=$((SECONDS - t0))
stamp "third-party libraries ready in ${t_deps} s ($TARSK_WIN_DEPS_PREFIX)"
# The phone module and the pull come with the phone stack's DLLs, when the prefix has them.
# The test programs find those DLLs through WINEPATH (the program has them beside it).
with_device=OFF
[ -f "$TARSK_WIN_DEPS_PREFIX/lib/pkgconfig/libimobiledevice-1.0.pc" ] && with_device=ON
export WINEPATH="Z:${TARSK_WIN_DEPS_PREFIX//\//\\}\\bin"

# 3. A fresh wine prefix with a persistent server; booted before the build, because the build's
#    test discovery already runs the test programs through wine.
t0=$SECONDS
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-wine.XXXXXX")"
export WINEPREFIX="$scratch/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree=;mshtml=;winedbg.exe=d" WINEARCH=win64
mkdir -p "$WINEPREFIX"
launcher_pid=""
cleanup() {
  if [ -n "$launcher_pid" ]; then kill "$launcher_pid" 2>/dev/null; wait "$launcher_pid" 2>/dev/null; fi
  wineserver -k 2>/dev/null || true
  wineserver -w 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT
wineserver -p
wine wineboot -i >/dev/null 2>&1
wine winecfg /v win10 >/dev/null 2>&1
# The browser opener under test must never reach a real browser: wine hands URLs to the host's
# xdg-open, so a logging stand-in comes first on PATH.
mkdir -p "$scratch/bin"
cat >"$scratch/bin/xdg-open" <<'EOF'
#!/bin/sh
printf '%s\n' "$1" >>"${TARSK_OPENED_URLS_LOG:-/dev/null}"
EOF
chmod +x "$scratch/bin/xdg-open"
export PATH="$scratch/bin:$PATH" TARSK_OPENED_URLS_LOG="$scratch/opened-urls.log"
t_wine=$((SECONDS - t0))
stamp "wine prefix ready in ${t_wine} s"

# 4. Configure and build, with the WebView2 SDK found in step 0.
t0=$SECONDS
cmake -S . -B "$win_build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64-x86_64.cmake" \
  -DTARSK_WIN_DEPS_PREFIX="$TARSK_WIN_DEPS_PREFIX" -DTARSK_HOST_BUILD_DIR="$host_build" \
  -DTARSK_WEBVIEW2_SDK="$webview2_sdk" -DTARSK_WITH_DEVICE="$with_device" \
  -DTARSK_BUILD_BENCH=OFF >"$scratch/configure.log" || { cat "$scratch/configure.log"; exit 1; }
cmake --build "$win_build" -j "$jobs"
t_build=$((SECONDS - t0))
stamp "configured and built in ${t_build} s"
# What step 0 found must have been built: a configuration that leaves it out fails the stage too.
# The package is what the build names as such (scripts/windows-package.sh): the installer and, with
# the phone stack, its LGPL source archive; the test-only installers never count.
if [ "${TARSK_WIN_ALLOW_MISSING_TOOLS:-}" != 1 ]; then
  [ -f "$win_build/app/shell/tarsk-orvel.exe" ] || { echo "windows stage: failed: $win_build/app/shell/tarsk-orvel.exe was not built"; exit 1; }
  bash scripts/windows-package.sh "$win_build" >/dev/null || exit 1
fi
# make windows-package: the build (installer included) is all that is asked for.
if [ "${TARSK_WIN_PACKAGE_ONLY:-}" = 1 ]; then
  package="$(bash scripts/windows-package.sh "$win_build")" || exit 1
  stamp "$(grep '^installer: ' <<<"$package")"
  # With the phone stack, its LGPL source goes beside the installer, to be published with it.
  archive="$(sed -n 's/^source archive: //p' <<<"$package")"
  [ -z "$archive" ] || stamp "LGPL libraries' source, to publish beside it: $archive"
  exit 0
fi

# 5. The backend emulator runs on the host: the tests ask this launcher (on loopback) for an
#    instance of their own, as the Linux tests start one themselves.
python3 testsupport/devbackend_launcher.py --devbackend "$host_build/devbackend/tarsk-devbackend" \
  --address-file "$scratch/launcher.address" >"$scratch/launcher.log" 2>&1 &
launcher_pid=$!
for _ in $(seq 1 100); do [ -s "$scratch/launcher.address" ] && break; sleep 0.1; done
[ -s "$scratch/launcher.address" ] || { cat "$scratch/launcher.log"; echo "the devbackend launcher did not start"; exit 1; }
export TARSK_DEVBACKEND_LAUNCHER="$(cat "$scratch/launcher.address")"

# 6. The tests, through wine, each with a time limit so that a hung wine cannot eat the run.
#    A program wine failed to start is started once more (scripts/wine-run.sh) and listed below.
t0=$SECONDS
status=0
ctest_log="$scratch/ctest.log"
export TARSK_WINE_RESTARTS_LOG="$scratch/wine-restarts.log"
if ctest --test-dir "$win_build" --output-on-failure -j "$jobs" --timeout "$test_timeout" 2>&1 | tee "$ctest_log"; then :; else status=1; fi
t_tests=$((SECONDS - t0))
stamp "tests ran in ${t_tests} s; whole stage $((SECONDS - t_start)) s"
if [ -s "$TARSK_WINE_RESTARTS_LOG" ]; then
  stamp "wine failed to start these programs at the first try and started them again:"
  sed 's/^/  /' "$TARSK_WINE_RESTARTS_LOG"
fi

passed=0; failed=0
line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n1 || true)
if [ -n "$line" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failed=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((total - failed))
else
  status=1
fi
if [ -n "${TARSK_TESTS_COUNTS_FILE:-}" ]; then
  echo "$passed $failed" >"$TARSK_TESTS_COUNTS_FILE"
else
  echo "tests: ${passed} passed, ${failed} failed"
fi
exit $status
