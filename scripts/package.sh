#!/usr/bin/env bash
# Builds the Debian package build-deb/zentrel_<version>_amd64.deb in a build
# folder of its own, build-deb/: the program optimised and hardened with
# Debian's flags (dpkg-buildflags with every hardening feature: stack
# protector, _FORTIFY_SOURCE=2, read-only relocations and immediate binding),
# without the tests, so only what building it needs is installed; then the
# desktop entry, icons, manual page and metadata, packed by CPack with the
# libraries' packages found by dpkg-shlibdeps.
#   scripts/package.sh && sudo apt install ./build-deb/zentrel_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=build-deb
bash scripts/install-deps.sh build package

export DEB_BUILD_MAINT_OPTIONS=hardening=+all
# CMake reads no CPPFLAGS: the preprocessor's flags (_FORTIFY_SOURCE) go with
# the compiler's. Given on every run, so a changed dpkg default applies.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZENTREL_WERROR=ON \
  -DZENTREL_TESTS=OFF -DZENTREL_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" > /dev/null
ninja -C "$build" -j "${ZENTREL_JOBS:-2}"
rm -f "$build"/zentrel_*.deb
if ! out=$(cd "$build" && cpack -G DEB 2>&1); then
  echo "$out" >&2
  exit 1
fi
ls "$build"/zentrel_*_amd64.deb
