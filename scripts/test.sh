#!/usr/bin/env bash
# Installs what is needed, then builds and tests four ways:
#   1. GCC, warnings as errors: every test;
#   2. clang-19 with the thread-safety analysis as errors: the program and
#      all its libraries (the analysis is a compile-time check);
#   3. AddressSanitizer + UndefinedBehaviorSanitizer: every test.
# ZENTREL_SKIP_SANITIZERS=1 stops after step 2. ThreadSanitizer
# (-DZENTREL_TSAN=ON, suppressions in tests/tsan.supp) joins once a whole run
# of it has been seen to pass.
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

CC=clang-19 CXX=clang++-19 configure build-clang -DZENTREL_BENCH=OFF
ninja -C build-clang -j "$jobs" zentrel

if [ "${ZENTREL_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" \
    build_and_test build-asan -DZENTREL_SANITIZE=ON -DZENTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi
