#!/usr/bin/env bash
# Installs what is needed, builds, and runs Zentrel. On a desktop it starts the
# tray application; on a machine without a display it runs the demo instead.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DZENTREL_BENCH=OFF >/dev/null
ninja -C build zentrel
if [ -n "${DISPLAY:-}" ]; then
  exec build/zentrel
fi
ninja -C build
exec bash scripts/demo.sh
