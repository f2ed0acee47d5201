#!/usr/bin/env bash
# CPU cost of recording the game window through the screen-area back end,
# against the very same encoder command run bare.
#
#   bench/recording_cpu.sh [BUILD_DIR]        (default: build)
#
# Bare is the encoder's own command line, only its segment folder changed.
# The back end's tree also holds what it runs while starting (encoder probe,
# orphan search); "encoder alone" leaves that out. Method, columns and
# environment: see bench/recording_cpu_common.sh.
#
# Needs: ninja -C BUILD_DIR sober record_once
set -euo pipefail
# shellcheck source=bench/recording_cpu_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/recording_cpu_common.sh"

method=crop
encoder_must_hold=" -video_size 1280x720 "  # the window's area, or the run is not what it claims
goal=1.05

bare_command() {
  bare_cmd=("${encoder_cmd[@]}")
  bare_cmd[${#bare_cmd[@]} - 1]=$1/seg-%06d.ts  # the output pattern is the last argument
}

run_comparison "$@"
