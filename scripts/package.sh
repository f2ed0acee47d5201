#!/usr/bin/env bash
# Builds the Debian package build/zentrel_<version>_amd64.deb: the program and
# its encoder stand-in from the plain build folder build/ (configured as the
# test command does when new; reused as it is otherwise, so the test command's
# objects serve), the desktop entry, icons, manual page and metadata, packed
# by CPack with the libraries' packages found by dpkg-shlibdeps.
#   scripts/package.sh && sudo apt install ./build/zentrel_*_amd64.deb
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
bash scripts/install-deps.sh

[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DZENTREL_WERROR=ON >/dev/null
# The package carries an optimised program without sanitizers (no build type
# given is RelWithDebInfo).
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
build_type=$(cache_value CMAKE_BUILD_TYPE)
case "${build_type:-RelWithDebInfo}" in
  Release | RelWithDebInfo) ;;
  *)
    echo "package.sh: $build is a $build_type build; the package needs Release or" \
      "RelWithDebInfo" >&2
    exit 1
    ;;
esac
for option in ZENTREL_SANITIZE ZENTREL_TSAN ZENTREL_FUZZ; do
  if [[ "$(cache_value "$option")" =~ ^(ON|On|on|TRUE|True|true|1|YES|Yes|yes)$ ]]; then
    echo "package.sh: $build is built with $option; the package needs a plain build" >&2
    exit 1
  fi
done

ninja -C "$build" -j "${ZENTREL_JOBS:-2}" zentrel zentrel_package_files
rm -f "$build"/zentrel_*.deb
if ! out=$(cd "$build" && cpack -G DEB 2>&1); then
  echo "$out" >&2
  exit 1
fi
ls "$build"/zentrel_*_amd64.deb
