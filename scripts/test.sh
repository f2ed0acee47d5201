#!/usr/bin/env bash
# Installs what is needed, builds twice (plain with warnings as errors, then
# with AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test in
# both builds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

jobs=${ZENTREL_JOBS:-2}
build_and_test() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DZENTREL_WERROR=ON "$@" >/dev/null
  ninja -C "$dir" -j "$jobs"
  (cd "$dir" && ctest -j "$jobs" --output-on-failure --timeout 300)
}

# Tests use private displays, buses and folders; keep the desktop's out.
unset DISPLAY DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export QT_QPA_PLATFORM=offscreen

build_and_test build
if [ "${ZENTREL_SKIP_SANITIZERS:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test build-asan -DZENTREL_SANITIZE=ON -DZENTREL_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
fi
