#!/usr/bin/env bash
# Makes the tray pictures of the README from the real program on a private
# virtual display with openbox and trayer: the four icon states and the open
# menu. Expects a finished build in build/.
#   docs/tray-pictures.sh [build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=$(realpath docs)

source scripts/lib/private_session.sh
private_bus "$0" "$@"

work=$(mktemp -d /tmp/zentrel-pictures.XXXXXX)
private_home "$work"
private_config 30 5 30 false

start_display 640x400
openbox > /dev/null 2>&1 & pids+=($!)
sleep 0.5
xsetroot -solid '#5a6b7d' 2>/dev/null || true
trayer --edge top --align right --widthtype request --height 32 --SetDockType true \
  --transparent false --tint 0x2b2b2b --expand false > /dev/null 2>&1 & pids+=($!)
sleep 1
start_notify_server "$build" "$work/notifications.txt"

trayer_geometry() {
  local id
  id=$(xdotool search --onlyvisible --class trayer | head -n 1)
  xdotool getwindowgeometry --shell "$id"
}
tray_shot() {  # file
  eval "$(trayer_geometry)"
  import -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
}

NO_COLOR=1 "$build/zentrel" > "$work/zentrel.out" 2>&1 & pids+=($!)
wait_for "tray ready" 30
sleep 1.5
tray_shot "$work/idle.png"

# A clip with nothing buffered fails: ✗.
xdotool key F10
sleep 1.3
tray_shot "$work/failed.png"

"$build/tools/sober" --geometry 400x300+100+80 --log-dir "$HOME/.var/app/org.vinegarhq.Sober/data/sober/appData/logs" \
  --place 1818 & pids+=($!)
wait_for "recorder started" 30
sleep 7
tray_shot "$work/recording.png"

xdotool key F10
wait_for "saved .* → " 60
sleep 1.1
tray_shot "$work/saved.png"

# The menu opens on a left click on the icon, as on a right click.
sleep 3
eval "$(trayer_geometry)"
xdotool mousemove $((X + WIDTH - 18)) $((Y + HEIGHT / 2)) click 1
sleep 1.5
import -window root "$work/menu-full.png"

convert "$work/idle.png" "$work/recording.png" "$work/saved.png" "$work/failed.png" \
  +append -bordercolor '#2b2b2b' -border 6 "$out/tray-icon-states.png"
cp "$work/menu-full.png" "$out/tray-menu.png"
echo "pictures in $out; files kept in $work"
