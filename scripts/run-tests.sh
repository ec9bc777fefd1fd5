#!/usr/bin/env bash
# Runs every test of the project against real services started here: a private D-Bus session
# with an unlocked gnome-keyring (the credential store), a virtual X display (the window), and
# the page's tests in Node and in Chromium. Called by `make test` after the build.
set -euo pipefail
build="${1:-build}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
source scripts/test-env.sh
tarsk_enter_test_env "$here/scripts/run-tests.sh" "$build"

status=0
passed=0; failed=0
# Everything but the tests of the real window in parallel; then those alone, one after the
# other, so that what they watch on the display is not slowed by a machine busy with the rest.
for part in "-LE ^e2e$ -j $(nproc)" "-L ^e2e$"; do
  ctest_log="$scratch/ctest.log"
  # shellcheck disable=SC2086 # the options above are split on purpose
  if ctest --test-dir "$build" --output-on-failure $part 2>&1 | tee "$ctest_log"; then :; else status=1; fi
  if counts=$(tarsk_ctest_counts "$ctest_log"); then
    read -r p f <<<"$counts"
    passed=$((passed + p)); failed=$((failed + f))
  else
    status=1
  fi
done

if [ -f frontend/package.json ]; then
  if (cd frontend && npm test --silent) 2>&1 | tee "$scratch/page.log"; then :; else status=1; fi
  p=$(grep -Eo 'Tests +[0-9]+ passed' "$scratch/page.log" | grep -Eo '[0-9]+' | tail -n1 || true)
  f=$(grep -Eo 'Tests +[0-9]+ failed' "$scratch/page.log" | grep -Eo '[0-9]+' | tail -n1 || true)
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
fi

tarsk_report_counts "$passed" "$failed"
exit $status
