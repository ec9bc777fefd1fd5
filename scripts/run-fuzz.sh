#!/usr/bin/env bash
# `make fuzz`: builds the fuzz targets (fuzz/) in the sanitized build folder with clang-14,
# AddressSanitizer, UndefinedBehaviorSanitizer and libFuzzer, then runs every target for
# FUZZ_SECONDS seconds (default 60) on a scratch copy of its committed corpus (fuzz/corpus/<name>;
# a run never writes there) with the words of fuzz/<name>.dict, and prints one line per target: its
# executions and "clean", or what it found. Findings are kept in <build>/fuzz-findings/<target>/
# and make the script fail.
#
#   FUZZ_SECONDS=60 bash scripts/run-fuzz.sh [BUILD_SAN]     (default build-san)
#
# To replay one finding: <build>/fuzz/fuzz_<name> <file>. Replaying the committed corpora only
# (seconds) is part of the tests: the CTest tests fuzz_<name>_corpus (label fuzz).
set -euo pipefail
build="${1:-build-san}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${TARSK_JOBS:-$(nproc)}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"

source scripts/san-build.sh
tarsk_san_configure "$build"
t0=$SECONDS
cmake --build "$build" -j "$jobs" --target fuzz_all
echo "fuzz: built in $((SECONDS - t0)) s; each target runs ${seconds} s"

tarsk_san_symbolizer
export ASAN_OPTIONS="${ASAN_OPTIONS:-halt_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-fuzz.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
findings="$build/fuzz-findings"
status=0
for src in fuzz/fuzz_*.cpp; do
  target="$(basename "$src" .cpp)"
  name="${target#fuzz_}"
  work="$scratch/$target"
  mkdir -p "$work/corpus" "$work/found"
  cp -R "fuzz/corpus/$name/." "$work/corpus/"
  dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
  rc=0
  # Inputs up to 4 KiB: the few larger seeds (deep nesting) are for the corpus replay.
  "$build/fuzz/$target" -max_total_time="$seconds" -max_len=4096 -timeout=30 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$work/found/" "${dict[@]}" "$work/corpus" >"$work/log" 2>&1 || rc=$?
  execs="$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$work/log" | tail -1)"
  if [ -z "$execs" ]; then
    execs="$(grep -oE '^#[0-9]+' "$work/log" | tail -1 | tr -d '#')"
  fi
  found="$(ls "$work/found")"
  if [ -z "$found" ] && [ "$rc" = 0 ]; then
    printf '%-22s %12s executions  clean\n' "$target" "${execs:-?}"
    continue
  fi
  status=1
  mkdir -p "$findings/$target"
  cp "$work/log" "$findings/$target/log.txt"
  if [ -n "$found" ]; then
    cp "$work"/found/* "$findings/$target/"
    for f in $found; do
      printf '%-22s %12s executions  FOUND %s: %s\n' "$target" "${execs:-?}" "${f%%-*}" "$findings/$target/$f"
    done
  else
    printf '%-22s %12s executions  FAILED (exit %s): %s\n' "$target" "${execs:-?}" "$rc" "$findings/$target/log.txt"
  fi
done
exit "$status"
