#!/usr/bin/env bash
# `make test`'s run: the Linux stage (scripts/run-tests.sh), the sanitized stage
# (scripts/run-tests-sanitized.sh: the tests without the window, built with AddressSanitizer and
# UndefinedBehaviorSanitizer in their own build folder), then the Windows stage
# (scripts/run-tests-windows.sh), each stage's duration, and one closing line over all three.
#
#   bash scripts/run-all-tests.sh [BUILD [WIN_BUILD [SAN_BUILD]]]     (defaults build, build-win, build-san)
set -uo pipefail
build="${1:-build}"
win_build="${2:-build-win}"
san_build="${3:-build-san}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

counts="$(mktemp -d /tmp/tarsk-counts.XXXXXX)"
trap 'rm -rf "$counts"' EXIT
status=0

t0=$SECONDS
TARSK_TESTS_COUNTS_FILE="$counts/linux" bash scripts/run-tests.sh "$build" || status=1
linux_s=$((SECONDS - t0))

t0=$SECONDS
TARSK_TESTS_COUNTS_FILE="$counts/sanitized" bash scripts/run-tests-sanitized.sh "$san_build" || status=1
sanitized_s=$((SECONDS - t0))

t0=$SECONDS
TARSK_TESTS_COUNTS_FILE="$counts/windows" bash scripts/run-tests-windows.sh "$win_build" "$build" || status=1
windows_s=$((SECONDS - t0))

read -r lp lf <"$counts/linux" 2>/dev/null || { lp=0; lf=0; status=1; }
read -r sp sf <"$counts/sanitized" 2>/dev/null || { sp=0; sf=0; status=1; }
read -r wp wf <"$counts/windows" 2>/dev/null || { wp=0; wf=0; status=1; }
echo "stage durations: linux ${linux_s} s (${lp} passed, ${lf} failed); sanitized ${sanitized_s} s (${sp} passed, ${sf} failed); windows ${windows_s} s (${wp} passed, ${wf} failed)"
echo "tests: $((lp + sp + wp)) passed, $((lf + sf + wf)) failed"
exit $status
