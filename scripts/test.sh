#!/usr/bin/env bash
# Installs what is needed, then builds and tests three ways:
#   1. GCC, warnings as errors: every test, then every benchmark briefly;
#   2. clang-19 with the thread-safety analysis as errors, AddressSanitizer +
#      UndefinedBehaviorSanitizer and libFuzzer's coverage: the program, its
#      libraries, the tests and the fuzz targets; each target runs for a few
#      seconds on its corpus, then every test runs;
#   3. ThreadSanitizer (GCC): every test, system libraries in tests/tsan.supp.
# ZENTREL_SKIP_SANITIZERS=1 stops after the fuzz targets of step 2.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${ZENTREL_JOBS:-2}
configure() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZENTREL_WERROR=ON "$@" >/dev/null
}
build_and_test() {
  local dir=$1; shift
  configure "$dir" "$@"
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

# Tests use private displays, buses and folders; keep the desktop's out.
unset DISPLAY DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen

build_and_test build
# Every benchmark runs to the end (a short run each; the figures are not
# judged here). A benchmark that skips with an error fails the stage.
bench_out=$(build/zentrel_bench --benchmark_min_time=0.01 2>&1) || {
  echo "$bench_out"
  exit 1
}
if grep -q "ERROR OCCURRED" <<< "$bench_out"; then
  echo "$bench_out"
  exit 1
fi
bash scripts/package-check.sh  # the Debian package, built hardened in build-deb/: lintian, hardening, layout, metadata

CC=clang-19 CXX=clang++-19 configure build-clangfuzz -DZENTREL_FUZZ=ON -DZENTREL_BENCH=OFF
ninja -C build-clangfuzz -j "$jobs"
ZENTREL_FUZZ_BUILD=build-clangfuzz bash scripts/fuzz.sh 5

if [ "${ZENTREL_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    ctest --test-dir build-clangfuzz -j "$jobs" --output-on-failure --timeout 300
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/tsan.supp" \
    build_and_test build-tsan -DZENTREL_TSAN=ON -DZENTREL_BENCH=OFF
fi
