#!/usr/bin/env bash
# CPU cost of recording through the desktop portal and PipeWire (the
# window-capture back end on a Wayland session where the game has no X11
# window), against gst-launch-1.0's pipewiresrc feeding the very same encoder
# command.
#
#   bench/portal_recording_cpu.sh [BUILD_DIR]        (default: build)
#
# The display is the private headless Wayland session of
# scripts/wayland-session.sh (sway, one 1280x720@60 output, PipeWire,
# WirePlumber, xdg-desktop-portal with the wlroots backend and its SHM shim);
# the game is the native Wayland stand-in, run as a program named sober,
# redrawing at every frame callback. That backend offers monitors only, so
# both sides read a monitor node of 1280x720.
#
#   backend  record_once records through the portal (its own ScreenCast
#            session, PipeWire stream, copies, pipe writes) and its encoder;
#   bare     "gst-launch-1.0 pipewiresrc path=NODE ! video/x-raw,format=BGRx
#            ! fdsink" into the encoder command the back end ran (from
#            /proc/PID/cmdline, raw frames on standard input), NODE that of
#            a ScreenCast session held open by bench/portal_session.py for
#            the whole run (idle while nobody reads it).
# The session's own processes (sway, Xwayland, PipeWire, WirePlumber, the
# portals, the bus) are measured apart, as "session" (the X server's place
# in the other scripts). Each run's segments are decoded afterwards to count
# the recorded frames that repeat the one before: the game changes every
# frame, so a repeat is a frame the source did not deliver in time (and is
# cheaper to encode). Method, columns and environment: see
# bench/recording_cpu_common.sh; BARE_KEEPALIVE_MS (default unset) makes
# pipewiresrc resend its last frame after that many quiet milliseconds, as
# the back end does after a frame interval and a half (25 ms), for a source
# slower than 60 fps (a loaded machine).
#
# Needs: ninja -C BUILD_DIR record_once wayland_game_window xdpw_shm_shim,
# python3-dbus and python3-gi.
set -euo pipefail
here=$(dirname "${BASH_SOURCE[0]}")
# shellcheck disable=SC2034 # read by recording_cpu_common.sh
{
  game_tool=tools/wayland_game_window
  needed_programs=(sway pipewire wireplumber gst-launch-1.0 /usr/bin/python3 /usr/libexec/xdg-desktop-portal-wlr)
  outside_column=session
  outside_name="Wayland session"
}
# shellcheck source=bench/recording_cpu_common.sh
source "$here/recording_cpu_common.sh"

method=window
encoder_must_hold=" -video_size 1280x720 "  # the monitor's size, or the run is not what it claims
goal=1.10

session_pid="" node=""

# The session's processes: the script's tree (sway runs Xwayland when the
# back end first looks for an X11 window).
outside_pids() { tree_pids "$session_pid"; }

start_display_and_game() {
  local folder=$work/session
  mkdir -p "$folder"
  chmod o+x "$work"  # the compositor runs as another user when we are root
  coproc SESSION { bash "$here/../scripts/wayland-session.sh" \
    --shim "$build_dir/tools/libxdpw_shm_shim.so" "$folder" 2>"$work/session.err"; }
  # shellcheck disable=SC2153 # set by coproc
  session_pid=$SESSION_PID
  extra_pids+=("$session_pid")
  disown "$session_pid"  # ended by cleanup; no job notice
  local line=""
  read -r -t 60 line <&"${SESSION[0]}" || true
  [[ $line == ready ]] || { echo "the Wayland session did not start:" >&2; cat "$work/session.err" >&2; exit 1; }
  set -a
  # shellcheck disable=SC1091
  . "$folder/env"
  set +a
  # The back end keeps its restore token here, not in the caller's home.
  export XDG_STATE_HOME=$work/state
  display_text="a headless Wayland session ($WAYLAND_DISPLAY, portal + PipeWire)"

  # The game as the player runs it: a native Wayland client named sober.
  cp "$game" "$work/sober"
  "$work/sober" >"$work/game.log" 2>&1 &
  game_pid=$!
  for _ in $(seq 250); do
    swaymsg -t get_tree 2>/dev/null | grep -q '"app_id": "org.vinegarhq.Sober"' && break
    sleep 0.02
  done
  swaymsg -t get_tree 2>/dev/null | grep -q '"app_id": "org.vinegarhq.Sober"' ||
    { echo "the stand-in game window did not appear" >&2; cat "$work/game.log" >&2; exit 1; }

  # The bare side's node: a session of its own, held open to the end.
  local fifo=$work/helper.in
  mkfifo "$fifo"
  /usr/bin/python3 "$here/portal_session.py" <"$fifo" >"$work/helper.out" 2>"$work/helper.err" &
  extra_pids+=($!)
  # shellcheck disable=SC2034 # only held open
  exec {to_helper}>"$fifo"  # held by us: the session ends when we do
  for _ in $(seq 500); do
    [[ -s $work/helper.out ]] && break
    kill -0 "${extra_pids[-1]}" 2>/dev/null || break
    sleep 0.02
  done
  read -r _ node size <"$work/helper.out" || true
  [[ -n $node ]] || { echo "no ScreenCast node for the bare side:" >&2; cat "$work/helper.err" >&2; exit 1; }
  [[ $size == 1280x720 ]] || { echo "the portal's stream is $size, not 1280x720" >&2; exit 1; }
  sleep 1  # let the game settle into its frame loop
}

# The encoder command as the back end ran it, its standard input fed by
# pipewiresrc. exec makes the encoder the process timeout kills; the reader
# is its child and ends on the broken pipe.
bare_command() {
  local dir=$1 keepalive=""
  [[ -z ${BARE_KEEPALIVE_MS:-} ]] || keepalive="keepalive-time=$BARE_KEEPALIVE_MS"
  # shellcheck disable=SC2016 # expanded by that bash
  bare_cmd=(bash -c 'node=$1; shift
    exec "$@" < <(exec gst-launch-1.0 -q pipewiresrc path="$node" do-timestamp=true '"$keepalive"' \
      ! video/x-raw,format=BGRx,width=1280,height=720 ! fdsink fd=3 sync=false 3>&1 1>&2)' \
    bare "$node" "${encoder_cmd[@]}")
  bare_cmd[${#bare_cmd[@]} - 1]=$dir/seg-%06d.ts  # the output pattern is the last argument
}

# gst-launch, in the bare run's tree.
bare_reader_pid() {
  local pid
  for pid in "$@"; do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == gst-launch-1.0 ]] && { echo "$pid"; return; }
  done
}

# How many recorded frames repeat the one before: the encoder's output is
# 60 fps whatever comes in, so this says how many frames the source gave.
inspect_segments() {
  local dir=$1 mode=$2 round=$3
  local list=$work/$mode.concat segment
  : >"$list"
  for segment in "$dir"/seg-*.ts; do [[ -e $segment ]] && echo "file '$segment'" >>"$list"; done
  ffmpeg -v error -f concat -safe 0 -i "$list" -an -f framemd5 - 2>/dev/null |
    awk -F, -v mode="$mode" -v round="$round" '!/^#/ { n++; if ($6 == last) same++; last = $6 }
      END { printf "  (round %d %s: %d of %d recorded frames repeat the one before)\n", round, mode, same, n }' >&2
}

run_comparison "$@"
