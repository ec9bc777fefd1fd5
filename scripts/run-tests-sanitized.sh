#!/usr/bin/env bash
# The sanitized stage: builds the core, the application layer, the shell's toolkit-free parts, the
# backend emulator and their tests with clang, AddressSanitizer (with LeakSanitizer) and
# UndefinedBehaviorSanitizer in their own build folder, and runs every test that does not need the
# window (no end-to-end tests, no build checks), plus the fuzz targets over their committed
# corpora when the build has them, in the same private environment as scripts/run-tests.sh.
#
#   bash scripts/run-tests-sanitized.sh [BUILD_SAN]     (default build-san)
#
# Every sanitizer report, also from a program a test starts (the emulator, the exit probe), goes to
# a file; the stage prints them all at the end and fails when there is any.
# Prints "tests: N passed, N failed" at the end, or, when TARSK_TESTS_COUNTS_FILE is set, writes
# "N N" (passed, failed) there instead.
set -euo pipefail
build="${1:-build-san}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
source scripts/test-env.sh
source scripts/san-build.sh
jobs="${TARSK_JOBS:-$(nproc)}"

if [ "${TARSK_TESTS_INNER:-}" != 1 ]; then
  stamp() { echo "sanitized stage: $*"; }
  t0=$SECONDS
  tarsk_san_configure "$build"
  cmake --build "$build" -j "$jobs" --target tarsk_windowless_tests
  # The fuzz targets, when the build has them: their corpus tests are named fuzz_<target>_corpus.
  fuzz_targets=$(ctest --test-dir "$build" -N -L '^fuzz$' 2>/dev/null |
                 sed -nE 's/^ *Test +#[0-9]+: (fuzz_[A-Za-z0-9_]+)_corpus$/\1/p')
  if [ -n "$fuzz_targets" ]; then
    # shellcheck disable=SC2086
    cmake --build "$build" -j "$jobs" --target $fuzz_targets
  fi
  stamp "configured and built in $((SECONDS - t0)) s"
fi

tarsk_enter_test_env "$here/scripts/run-tests-sanitized.sh" "$build"

reports="$scratch/sanitizer"
mkdir -p "$reports"
suppressions="$here/scripts/sanitizers/lsan.supp"
export ASAN_OPTIONS="halt_on_error=1:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/report:log_exe_name=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:report_error_type=1:log_path=$reports/report:log_exe_name=1"
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"
tarsk_san_symbolizer

t0=$SECONDS
status=0
passed=0; failed=0
ctest_log="$scratch/ctest.log"
# The window's tests (e2e) and the build checks (build) stay in the Linux stage.
if ctest --test-dir "$build" --output-on-failure -j "$jobs" -LE '^(e2e|build)$' 2>&1 | tee "$ctest_log"; then :; else status=1; fi
if counts=$(tarsk_ctest_counts "$ctest_log"); then
  read -r passed failed <<<"$counts"
else
  status=1
fi

# A report from a test executable has already failed its test; one from a program a test
# started (whose exit status the test may not look at) counts as one more failure here.
shopt -s nullglob
for f in "$reports"/report.*; do
  status=1
  exe=$(basename "$f" | sed -E 's/^report\.(.*)\.[0-9]+$/\1/')
  echo "---- sanitizer report from $exe ($(basename "$f")) ----"
  cat "$f"
  case "$exe" in
    *_test|fuzz_*) ;;
    *) failed=$((failed + 1)) ;;
  esac
done
echo "sanitized stage: tests ran in $((SECONDS - t0)) s"

tarsk_report_counts "$passed" "$failed"
exit $status
