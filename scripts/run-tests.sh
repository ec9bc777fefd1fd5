#!/usr/bin/env bash
# Runs every test of the project against real services started here: a private D-Bus session
# with an unlocked gnome-keyring (the credential store), a virtual X display (the window), and
# the page's tests in Node and in Chromium. Called by `make test` after the build.
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

scratch="$(mktemp -d /tmp/tarsk-tests.XXXXXX)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/runtime" "$scratch/home" "$scratch/data"
chmod 700 "$scratch/runtime"

status=0
if [ "${TARSK_TESTS_INNER:-}" != 1 ]; then
  # Re-enter inside a private session bus and a virtual display.
  export TARSK_TESTS_INNER=1 XDG_RUNTIME_DIR="$scratch/runtime" HOME="$scratch/home" \
         XDG_DATA_HOME="$scratch/data" TARSK_TEST_SCRATCH="$scratch" NO_AT_BRIDGE=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$build"
fi

# Unlock a fresh keyring for the Secret Service tests. The daemon creates the login collection
# only for a non-empty password; with an empty one it asks a graphical prompter, which fails here.
echo -n "tarsk-tests" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || true

passed=0; failed=0
ctest_log="$scratch/ctest.log"
if ctest --test-dir "$build" --output-on-failure -j "$(nproc)" 2>&1 | tee "$ctest_log"; then :; else status=1; fi
line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$ctest_log" | tail -n1 || true)
if [ -n "$line" ]; then
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  nfail=$(sed -E 's/.*, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - nfail)); failed=$((failed + nfail))
else
  status=1
fi

if [ -f frontend/package.json ]; then
  if (cd frontend && npm test --silent) 2>&1 | tee "$scratch/page.log"; then :; else status=1; fi
  p=$(grep -Eo 'Tests +[0-9]+ passed' "$scratch/page.log" | grep -Eo '[0-9]+' | tail -n1 || true)
  f=$(grep -Eo 'Tests +[0-9]+ failed' "$scratch/page.log" | grep -Eo '[0-9]+' | tail -n1 || true)
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
fi

# A caller adding up several stages (scripts/run-all-tests.sh) takes the counts from a file.
if [ -n "${TARSK_TESTS_COUNTS_FILE:-}" ]; then
  echo "$passed $failed" >"$TARSK_TESTS_COUNTS_FILE"
else
  echo "tests: ${passed} passed, ${failed} failed"
fi
exit $status
