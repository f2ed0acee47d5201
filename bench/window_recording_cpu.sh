#!/usr/bin/env bash
# CPU cost of recording the game window through the window-capture back end
# (frames read by us with XComposite + XShm, piped into the encoder), against
# the very same encoder command fed by ffmpeg's own x11grab -window_id.
#
#   bench/window_recording_cpu.sh [BUILD_DIR]        (default: build)
#
# Bare is the encoder's command line with its raw-frame input on standard
# input replaced by "-f x11grab -framerate 60 -window_id {game window} -i
# {display}": same size (the game's 1280x720 client window, title bar kept),
# same rate, same filters and encoder settings. Both read every frame of a
# window that changes every frame. Method, columns and environment: see
# bench/recording_cpu_common.sh.
#
# Needs: ninja -C BUILD_DIR sober record_once
set -euo pipefail
# shellcheck source=bench/recording_cpu_common.sh
source "$(dirname "${BASH_SOURCE[0]}")/recording_cpu_common.sh"

method=window
encoder_must_hold=" -video_size 1280x720 "  # or the run is not what it claims
goal=1.10

# The encoder command with its standard-input frames replaced by x11grab of
# the game window.
bare_command() {
  local dir=$1 arg skipping=0
  bare_cmd=()
  for arg in "${encoder_cmd[@]}"; do
    if ((skipping == 0)) && [[ $arg == -use_wallclock_as_timestamps ]]; then
      skipping=1
      bare_cmd+=(-f x11grab -framerate 60 -window_id "$game_window" -i "$DISPLAY")
      continue
    fi
    if ((skipping == 1)); then
      [[ $arg == pipe:0 ]] && skipping=2
      continue
    fi
    bare_cmd+=("$arg")
  done
  bare_cmd[${#bare_cmd[@]} - 1]=$dir/seg-%06d.ts  # the output pattern is the last argument
}

run_comparison "$@"
