#!/usr/bin/env bash
# Runs a Windows program under wine: the Windows build's emulator (cmake/mingw-w64-x86_64.cmake),
# through which ctest runs and lists the tests.
#
# Now and then, on a loaded machine, wine fails to start a program at all: it ends within a
# fraction of a second without a single byte of output. Such a start is made once more, and
# noted in $TARSK_WINE_RESTARTS_LOG when that is set (the Windows stage reports them). A program
# that ran (it wrote something, or took longer) is never started again, whatever its result.
set -u
scratch="$(mktemp -d "${TMPDIR:-/tmp}/tarsk-wine-run.XXXXXX")"
trap 'rm -rf "$scratch"' EXIT
for attempt in 1 2; do
  t0=$(date +%s%N)
  wine "$@" > >(tee "$scratch/out") 2> >(tee "$scratch/err" >&2)
  code=$?
  ms=$((($(date +%s%N) - t0) / 1000000))
  [ "$attempt" = 1 ] && [ "$code" != 0 ] && [ "$ms" -lt 1000 ] || break
  sleep 0.2  # let the copies of the output catch up before judging it empty
  [ ! -s "$scratch/out" ] && [ ! -s "$scratch/err" ] || break
  echo "wine-run: wine did not start $1 (exit code $code after $ms ms, no output); starting it once more" >&2
  if [ -n "${TARSK_WINE_RESTARTS_LOG:-}" ]; then
    echo "$* (exit code $code after $ms ms, no output)" >>"$TARSK_WINE_RESTARTS_LOG"
  fi
done
exit "$code"
