# The sanitized build folder shared by scripts/run-tests-sanitized.sh and scripts/run-fuzz.sh
# (sourced, not run): one configuration of build-san serves both the sanitized tests and the fuzz
# targets.

# tarsk_san_configure BUILD: builds the page when it is missing (the build embeds it) and
# configures BUILD with clang-14, the sanitizers and the fuzz targets unless it already is.
tarsk_san_configure() {
  local build="$1"
  if [ ! -f frontend/dist/index.html ] && [ -f frontend/package.json ]; then
    (cd frontend && npm run build)
  fi
  if ! grep -qs '^TARSK_SANITIZE:BOOL=ON$' "$build/CMakeCache.txt" ||
     ! grep -qs '^TARSK_FUZZ:BOOL=ON$' "$build/CMakeCache.txt"; then
    CC=clang-14 CXX=clang++-14 cmake -S . -B "$build" -G Ninja \
      -DTARSK_SANITIZE=ON -DTARSK_FUZZ=ON -DTARSK_BUILD_BENCH=OFF >/dev/null
  fi
}

# tarsk_san_symbolizer: points the sanitizers' reports at llvm-symbolizer when it is installed.
tarsk_san_symbolizer() {
  if command -v llvm-symbolizer-14 >/dev/null; then
    export ASAN_SYMBOLIZER_PATH
    ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-14)"
  fi
}
