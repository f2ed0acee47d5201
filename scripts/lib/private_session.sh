# shellcheck shell=bash
# A private session for scripts that run the real program: its own session
# bus, home, display and processes, all gone when the script ends. Sourced.
#   source scripts/lib/private_session.sh
#   private_bus "$0" "$@"             # first: runs the script again on a bus of its own
#   private_home "$(mktemp -d ...)"   # USER, HOME, XDG folders and TMPDIR inside it
#   private_config 60 30 60 true      # config.toml: buffer, short, long seconds, vertical copy
#   start_display 1280x720            # an Xvfb of that size as $DISPLAY
#   start_notify_server build FILE    # calls recorded in FILE
#   ... command & pids+=($!)          # every process started goes into $pids
#   wait_for "recorder started" 30    # a line in the program's log
#   stop_session                      # ends $pids, newest first (also on exit)

pids=()

# Runs the calling script again under dbus-run-session, unless it already is.
private_bus() {  # script args...
  if [ -z "${ZENTREL_PRIVATE_BUS:-}" ]; then
    export ZENTREL_PRIVATE_BUS=1
    exec dbus-run-session -- bash "$@"
  fi
}

# The player's home sits beside the game client's log folder, as on the player's machine.
private_home() {  # folder
  export USER=player
  export HOME=$1/$USER
  export XDG_CONFIG_HOME=$HOME/.config XDG_RUNTIME_DIR=$1/run TMPDIR=$1/tmp
  export XDG_STATE_HOME=$HOME/.local/state XDG_CACHE_HOME=$HOME/.cache
  mkdir -p "$XDG_CONFIG_HOME/Zentrel" "$XDG_RUNTIME_DIR" "$TMPDIR" "$HOME/.var/app/org.vinegarhq.Sober/data/sober/appData/logs"
  chmod 700 "$XDG_RUNTIME_DIR"
  log=$XDG_STATE_HOME/zentrel/zentrel.log
}

private_config() {  # buffer_seconds short_clip_seconds long_clip_seconds also_vertical
  cat > "$XDG_CONFIG_HOME/Zentrel/config.toml" <<TOML
output_dir = "$HOME/Videos/Roblox Clips"
buffer_seconds = $1
short_clip_seconds = $2
long_clip_seconds = $3
also_vertical = $4
capture_method = "screen-area"
start_at_login = false
seen_onboarding = true
TOML
}

start_display() {  # WIDTHxHEIGHT
  local number
  number=$(mktemp "$TMPDIR/display.XXXXXX")
  Xvfb -displayfd 1 -screen 0 "${1}x24" -nolisten tcp > "$number" 2>/dev/null & pids+=($!)
  for _ in $(seq 100); do grep -q . "$number" 2>/dev/null && break; sleep 0.1; done
  local display
  read -r display < "$number"
  export DISPLAY=:$display
}

# Our notification server from the build folder. It ends at the end
# of its input, a FIFO this shell holds open, so it ends with the script at
# the latest.
start_notify_server() {  # build record-file [--file-manager]
  local build=$1 input
  shift
  input=$(mktemp -u "$TMPDIR/notify-input.XXXXXX")
  mkfifo "$input"
  "$build/tools/notify_server" --record "$@" < "$input" > /dev/null 2>&1 & pids+=($!)
  exec 4> "$input"
}

wait_for() {  # pattern seconds
  for _ in $(seq $(( $2 * 10 ))); do
    grep -q "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $1" >&2
  tail -n 30 "$log" >&2 || true
  return 1
}

# Newest first: the program quits on SIGTERM (stopping its encoder) before the
# game, the desktop pieces and the display go.
stop_session() {
  local i
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2>/dev/null || true; done
  exec 4>&- 2>/dev/null || true
  wait 2>/dev/null || true
  pids=()
}
trap stop_session EXIT
