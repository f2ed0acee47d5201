# shellcheck shell=bash disable=SC2034,SC2154 # variables shared with the sourcing scripts
# Sourced by bench/fault_scenarios.sh and bench/soak.sh: starts the real
# program on a private display, bus and set of folders, with the stand-in game
# in a place, and offers small helpers to read its log and find its children.
#
# The caller runs inside `unshare -m -p -f --mount-proc` and `dbus-run-session`
# (see run_isolated), so /proc lists only the processes of this run, an orphan
# encoder is re-parented to this run's first process (still visible to the
# stray check), and every process of the run dies with it.

# run_isolated CMD...: CMD in a private mount and pid namespace with its own bus.
run_isolated() {
  unshare -m -p -f --mount-proc --propagation private -- dbus-run-session -- "$@"
}

# boot DIR: folders, config, display, notification server, game, program.
# The caller sets harness_pids=() first; before_start, when set, runs before
# the program starts. Sets: run_dir, log, clips, segments, staging, app_pid,
# game_pid, notify_pid, display.
boot() {
  run_dir=$1
  export USER=player
  export HOME=$run_dir/$USER
  export XDG_CONFIG_HOME=$HOME/.config XDG_RUNTIME_DIR=$run_dir/run TMPDIR=$run_dir/tmp
  export XDG_STATE_HOME=$HOME/.local/state XDG_CACHE_HOME=$HOME/.cache
  export NO_COLOR=1
  # Name lookups go to a closed loopback port unless the caller set one.
  export ZENTREL_WEB_BASE_URL=${ZENTREL_WEB_BASE_URL:-http://127.0.0.1:9}
  mkdir -p "$XDG_CONFIG_HOME/Zentrel" "$XDG_RUNTIME_DIR" "$TMPDIR" "$HOME/.var/app/org.vinegarhq.Sober/data/sober/appData/logs"
  chmod 700 "$XDG_RUNTIME_DIR"
  clips="$HOME/Videos/Roblox Clips"
  segments=$TMPDIR/zentrel/segments  # until the program says where they go
  staging=$TMPDIR/zentrel/clip-staging
  log=$XDG_STATE_HOME/zentrel/zentrel.log
  game_log_dir=$HOME/.var/app/org.vinegarhq.Sober/data/sober/appData/logs
  write_config "${capture_method:-screen-area}" "${short_clip_seconds:-10}"
  [ -n "${before_start:-}" ] && "$before_start"

  Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp > "$run_dir/display" 2>/dev/null &
  harness_pids+=("$!")
  for _ in $(seq 100); do grep -q . "$run_dir/display" 2>/dev/null && break; sleep 0.1; done
  read -r display < "$run_dir/display"
  export DISPLAY=:$display
  start_notify_server
  # shellcheck disable=SC2086 # game_args: flags, one word each
  "$build/tools/sober" ${game_args:---geometry 1280x720+0+0} --log-dir "$game_log_dir" \
    --place 1818 > /dev/null 2>&1 &
  game_pid=$!
  harness_pids+=("$game_pid")
  sleep 1
  [ -n "${before_program:-}" ] && "$before_program"
  "$build/zentrel" > "$run_dir/zentrel.out" 2>&1 &
  app_pid=$!
  wait_for "recorder started" 1 40 || return 1
  # In memory (the runtime folder) or in the temporary folder: the log says.
  segments=$(grep -oE 'segments: in (memory in|the temporary folder) [^ ]+' "$log" | tail -n 1 |
    awk '{print $NF}')
}

# write_config METHOD SHORT_SECONDS [EXTRA_LINE]
write_config() {
  cat > "$XDG_CONFIG_HOME/Zentrel/config.toml.new" <<TOML
output_dir = "$clips"
buffer_seconds = ${buffer_seconds:-30}
short_clip_seconds = $2
long_clip_seconds = ${buffer_seconds:-30}
also_vertical = false
capture_method = "$1"
start_at_login = false
seen_onboarding = true
TOML
  mv "$XDG_CONFIG_HOME/Zentrel/config.toml.new" "$XDG_CONFIG_HOME/Zentrel/config.toml"
}

# The server ends at the end of its input: a FIFO whose writing end we hold.
start_notify_server() {
  rm -f "$run_dir/notify-input"
  mkfifo "$run_dir/notify-input"
  "$build/tools/notify_server" --record "$run_dir/notifications.txt" --file-manager \
    < "$run_dir/notify-input" > "$run_dir/notify.out" 2>&1 &
  notify_pid=$!
  exec 4> "$run_dir/notify-input"
  for _ in $(seq 100); do grep -q ready "$run_dir/notify.out" 2>/dev/null && break; sleep 0.1; done
}

stop_notify_server() {
  kill -KILL "$notify_pid" 2>/dev/null
  wait "$notify_pid" 2>/dev/null
  exec 4>&-
}

# count PATTERN: lines of the program's log matching PATTERN (grep -E).
count() {
  local n
  n=$(grep -cE -- "$1" "$log" 2>/dev/null)
  echo "${n:-0}"
}
# banners TEXT: notifications received whose text contains TEXT.
banners() {
  local n
  n=$(grep -cF -- "$1" "$run_dir/notifications.txt" 2>/dev/null)
  echo "${n:-0}"
}

# wait_for PATTERN TIMES SECONDS: until the log holds TIMES matching lines.
wait_for() {
  local deadline=$((SECONDS + $3))
  while [ "$SECONDS" -lt "$deadline" ]; do
    [ "$(count "$1")" -ge "$2" ] && return 0
    sleep 0.1
  done
  return 1
}

# The live encoder child of the program (empty when none runs).
encoder_pid() { pgrep -P "$app_pid" -x ffmpeg | head -n 1; }

# Live (non-zombie) processes named ffmpeg anywhere in this run's pid namespace.
live_encoders() {
  local n=0 pid state
  for pid in $(pgrep -x ffmpeg); do
    state=$(awk '/^State:/ {print $2}' "/proc/$pid/status" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && n=$((n + 1))
  done
  echo "$n"
}

# The path of the newest clip the log reports as saved.
last_saved_clip() { grep -o 'saved .* → .*' "$log" | tail -n 1 | sed 's/.* → //'; }

# clip_seconds FILE: the container's duration, or 0 when ffprobe cannot read it.
clip_seconds() {
  local d
  d=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$1" 2>/dev/null)
  echo "${d:-0}"
}

# press_and_save: F10, then waits for one more "saved" line; prints the clip path.
press_and_save() {
  local before
  before=$(count 'INFO saved ')
  xdotool key F10
  wait_for 'INFO saved ' $((before + 1)) "${1:-40}" && last_saved_clip
}

# quit_program: SIGTERM, then up to 15 s for it to end. Sets app_exit.
quit_program() {
  kill -TERM "$app_pid" 2>/dev/null
  for _ in $(seq 150); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$app_pid" 2>/dev/null; then
    app_exit=hung
    kill -KILL "$app_pid" 2>/dev/null
  fi
  wait "$app_pid" 2>/dev/null
  app_exit=${app_exit:-$?}
  sleep 0.5  # lets an encoder that outlived it show up as a stray
}

# Files left in a folder (0 when it is gone).
files_in() { find "$1" -type f 2>/dev/null | wc -l; }

# Ends every process the harness started, newest first.
shutdown_harness() {
  [ -n "${app_pid:-}" ] && kill -KILL "$app_pid" 2>/dev/null
  for ((i = ${#harness_pids[@]} - 1; i >= 0; i--)); do kill "${harness_pids[i]}" 2>/dev/null; done
  exec 4>&- 2>/dev/null
  wait 2>/dev/null
}
