#!/usr/bin/env bash
# Runs every benchmark; each prints its figures against a baseline measured in the same run.
set -euo pipefail
build="${1:-build}"
for b in "$build"/bench/*_bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b"
done
# The page in Chromium: first table and event bursts with 100 and with 10,000 takes.
if [ -f frontend/package.json ]; then
  echo "== page_bench"
  (cd frontend && npm run --silent bench)
fi
