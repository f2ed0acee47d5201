#!/usr/bin/env bash
# Shows Zentrel's main job on a machine without a desktop: a private virtual
# display, the stand-in game in a place, Zentrel recording it, an F10 press,
# and the saved clip's path. Expects a finished build in build/ (run.sh makes it).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -z "${ZENTREL_DEMO_BUS:-}" ]; then
  # A private session bus for the notification server.
  export ZENTREL_DEMO_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi

demo=$(mktemp -d /tmp/zentrel-demo.XXXXXX)
pids=()
cleanup() {
  # Newest first: Zentrel quits on SIGTERM (stopping its encoder) before the
  # game, the notification server and the display go.
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2>/dev/null || true; done
  exec 4>&- 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT

# The player's home sits beside the game client's log folder, as on the player's machine.
export USER=player
export HOME=$demo/$USER
export XDG_CONFIG_HOME=$HOME/.config XDG_RUNTIME_DIR=$demo/run TMPDIR=$demo/tmp
mkdir -p "$XDG_CONFIG_HOME/Zentrel" "$XDG_RUNTIME_DIR" "$TMPDIR" "$HOME/Library/Logs/Roblox"
chmod 700 "$XDG_RUNTIME_DIR"
cat > "$XDG_CONFIG_HOME/Zentrel/config.toml" <<TOML
output_dir = "$HOME/Videos/Roblox Clips"
buffer_seconds = 60
short_clip_seconds = 30
long_clip_seconds = 60
also_vertical = true
capture_method = "ffmpeg-crop"
start_at_login = false
seen_onboarding = true
TOML

# Every process the demo starts is one of ours in $pids, so the exit trap
# ends them all and the demo returns on its own.
Xvfb -displayfd 1 -screen 0 1280x720x24 -nolisten tcp > "$demo/display" 2>/dev/null & pids+=($!)
for _ in $(seq 100); do grep -q . "$demo/display" 2>/dev/null && break; sleep 0.1; done
read -r display < "$demo/display"
export DISPLAY=:$display
echo "virtual display $DISPLAY"

# The server ends at the end of its input: this script holds the writing end
# of a FIFO open, so the server ends with the demo at the latest.
mkfifo "$demo/notify-input"
"$build/tools/notify_server" --record "$demo/notifications.txt" --file-manager \
  < "$demo/notify-input" > /dev/null 2>&1 & pids+=($!)
exec 4> "$demo/notify-input"
"$build/tools/RobloxPlayer" --geometry 1280x720+0+0 --log-dir "$HOME/Library/Logs/Roblox" \
  --place 1818 & pids+=($!)
sleep 1
NO_COLOR=1 "$build/Zentrel.app/Contents/MacOS/zentrel" > "$demo/zentrel.out" 2>&1 & pids+=($!)

log=$HOME/Library/Logs/zentrel.log
wait_for() {  # pattern seconds
  for _ in $(seq $(( $2 * 10 ))); do
    grep -q "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for: $1" >&2
  tail -n 30 "$log" >&2 || true
  return 1
}
wait_for "recorder started" 30
echo "recording the game window; buffering 10 s…"
sleep 10
xdotool key F10
echo "pressed F10"
wait_for "saved .* → " 60
clip=$(grep -o 'saved .* → .*' "$log" | tail -n 1 | sed 's/.* → //')
echo "clip saved: $clip"
ffprobe -v error -show_entries format=duration -of default=nw=1 "$clip" || true
vertical=$(dirname "$clip")/vertical.mp4
for _ in $(seq 600); do [ -s "$vertical" ] && grep -q "postprocess: .*vertical" "$log" && break; sleep 0.1; done
[ -s "$vertical" ] && echo "vertical copy: $vertical"
echo "notifications shown:"; cat "$demo/notifications.txt" || true
echo "files kept in $demo"
