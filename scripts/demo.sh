#!/usr/bin/env bash
# Shows Zentrel's main job on a machine without a desktop: a private virtual
# display, the stand-in game in a place, Zentrel recording it, an F10 press,
# and the saved clip's path. Expects a finished build in build/ (run.sh makes it).
# ZENTREL_PROGRAM runs another copy of the program, such as the installed
# /usr/bin/zentrel; the stand-in game still comes from the build.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
program=${ZENTREL_PROGRAM:-$build/zentrel}

source scripts/lib/private_session.sh
# A private session bus for the notification server.
private_bus "$0" "$@"

demo=$(mktemp -d /tmp/zentrel-demo.XXXXXX)
private_home "$demo"
private_config 60 30 60 true

# Every process the demo starts is one of ours in $pids, so the exit trap
# ends them all and the demo returns on its own.
start_display 1280x720
echo "virtual display $DISPLAY"

start_notify_server "$build" "$demo/notifications.txt" --file-manager
# The stand-in plays Sober: a process named "sober", a window of Sober's class
# and the client's log in Sober's folder under this private home.
"$build/tools/sober" --geometry 1280x720+0+0 --place 1818 & pids+=($!)
sleep 1
NO_COLOR=1 "$program" > "$demo/zentrel.out" 2>&1 & pids+=($!)

wait_for "recorder started" 30
echo "recording the game window; buffering 10 s…"
sleep 10
xdotool key F10
echo "pressed F10"
wait_for "saved .* → " 60
clip=$(grep -o 'saved .* → .*' "$log" | tail -n 1 | sed 's/.* → //')
echo "clip saved: $clip"
ffprobe -v error -show_entries format=duration:format_tags=title,date,comment -of default=nw=1 "$clip" || true
vertical=$(dirname "$clip")/vertical.mp4
for _ in $(seq 600); do [ -s "$vertical" ] && grep -q "postprocess: .*vertical" "$log" && break; sleep 0.1; done
[ -s "$vertical" ] && echo "vertical copy: $vertical"
echo "notifications shown:"; cat "$demo/notifications.txt" || true
echo "files kept in $demo"
