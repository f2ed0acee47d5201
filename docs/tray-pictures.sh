#!/usr/bin/env bash
# Makes the tray pictures of the README from the real program on a private
# virtual display with openbox and trayer: the four icon states and the open
# menu. Expects a finished build in build/.
#   docs/tray-pictures.sh [build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=$(realpath docs)

if [ -z "${ZENTREL_PICTURES_BUS:-}" ]; then
  export ZENTREL_PICTURES_BUS=1
  exec dbus-run-session -- bash "$0" "$@"
fi

work=$(mktemp -d /tmp/zentrel-pictures.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

export USER=player
export HOME=$work/$USER
export XDG_CONFIG_HOME=$HOME/.config XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp
mkdir -p "$XDG_CONFIG_HOME/Zentrel" "$XDG_RUNTIME_DIR" "$TMPDIR" "$HOME/Library/Logs/Roblox"
chmod 700 "$XDG_RUNTIME_DIR"
cat > "$XDG_CONFIG_HOME/Zentrel/config.toml" <<TOML
output_dir = "$HOME/Videos/Roblox Clips"
buffer_seconds = 30
short_clip_seconds = 5
long_clip_seconds = 30
also_vertical = false
capture_method = "ffmpeg-crop"
start_at_login = false
seen_onboarding = true
TOML

exec 3< <(Xvfb -displayfd 1 -screen 0 640x400x24 -nolisten tcp 2>/dev/null)
read -r display <&3
export DISPLAY=:$display
openbox > /dev/null 2>&1 & pids+=($!)
sleep 0.5
xsetroot -solid '#5a6b7d' 2>/dev/null || true
trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
  --transparent false --tint 0x2b2b2b --expand false > /dev/null 2>&1 & pids+=($!)
sleep 1
sleep 100000 | "$build/tools/notify_server" --record "$work/notifications.txt" > /dev/null 2>&1 &
pids+=($!)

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
trayer_geometry() {
  local id
  id=$(xdotool search --onlyvisible --class trayer | head -n 1)
  xdotool getwindowgeometry --shell "$id"
}
tray_shot() {  # file
  eval "$(trayer_geometry)"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
}

NO_COLOR=1 "$build/Zentrel.app/Contents/MacOS/zentrel" > "$work/zentrel.out" 2>&1 & pids+=($!)
wait_for "tray ready" 30
sleep 1.5
tray_shot "$work/idle.png"

# A clip with nothing buffered fails: ✗.
xdotool key F10
sleep 1.3
tray_shot "$work/failed.png"

"$build/tools/RobloxPlayer" --geometry 400x300+100+80 --log-dir "$HOME/Library/Logs/Roblox" \
  --place 1818 & pids+=($!)
wait_for "recorder started" 30
sleep 7
tray_shot "$work/recording.png"

xdotool key F10
wait_for "saved .* → " 60
sleep 1.1
tray_shot "$work/saved.png"

# The menu opens on a right click on the icon.
sleep 3
eval "$(trayer_geometry)"
xdotool mousemove $((X + WIDTH - 18)) $((Y + HEIGHT / 2)) click 3
sleep 1.5
import -window root "$work/menu-full.png"

convert "$work/idle.png" "$work/recording.png" "$work/saved.png" "$work/failed.png" \
  +append -bordercolor '#2b2b2b' -border 6 "$out/tray-icon-states.png"
cp "$work/menu-full.png" "$out/tray-menu.png"
echo "pictures in $out; files kept in $work"
