#!/usr/bin/env bash
# `make test`'s run: the Linux stage (scripts/run-tests.sh), then the Windows stage
# (scripts/run-tests-windows.sh), each stage's duration, and one closing line over both.
#
#   bash scripts/run-all-tests.sh [BUILD [WIN_BUILD]]     (defaults build, build-win)
set -uo pipefail
build="${1:-build}"
win_build="${2:-build-win}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

counts="$(mktemp -d /tmp/tarsk-counts.XXXXXX)"
trap 'rm -rf "$counts"' EXIT
status=0

t0=$SECONDS
TARSK_TESTS_COUNTS_FILE="$counts/linux" bash scripts/run-tests.sh "$build" || status=1
linux_s=$((SECONDS - t0))

t0=$SECONDS
TARSK_TESTS_COUNTS_FILE="$counts/windows" bash scripts/run-tests-windows.sh "$win_build" "$build" || status=1
windows_s=$((SECONDS - t0))

read -r lp lf <"$counts/linux" 2>/dev/null || { lp=0; lf=0; status=1; }
read -r wp wf <"$counts/windows" 2>/dev/null || { wp=0; wf=0; status=1; }
echo "stage durations: linux ${linux_s} s (${lp} passed, ${lf} failed); windows ${windows_s} s (${wp} passed, ${wf} failed)"
echo "tests: $((lp + wp)) passed, $((lf + wf)) failed"
exit $status
