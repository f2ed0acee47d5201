#!/usr/bin/env bash
# Makes the README's picture of the "Clip saved" banner from the real program
# on a private virtual display, with dunst (its packaged settings) showing the
# banners: the game stand-in plays, F10 saves a clip, and the banner with the
# clip's thumbnail is taken. Expects a finished build in build/.
#   docs/banner-picture.sh [build] [output.png]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
picture=$(realpath -m "${2:-docs/banner-thumbnail.png}")

source scripts/lib/private_session.sh
private_bus "$0" "$@"

work=$(mktemp -d /tmp/zentrel-banner.XXXXXX)
private_home "$work"
private_config 30 5 30 false

start_display 960x540
xsetroot -solid '#5a6b7d' 2>/dev/null || true
dunst -config /etc/xdg/dunst/dunstrc > "$work/dunst.out" 2>&1 & pids+=($!)
sleep 1

NO_COLOR=1 "$build/zentrel" > "$work/zentrel.out" 2>&1 & pids+=($!)
wait_for "tray ready" 30
"$build/tools/sober" --geometry 640x360+40+120 \
  --log-dir "$HOME/.var/app/org.vinegarhq.Sober/data/sober/appData/logs" --place 1818 & pids+=($!)
wait_for "recorder started" 30
sleep 7
# The banners of the start and of the recording go first.
dunstctl close-all 2>/dev/null || true
xdotool key F10
wait_for "notify → Clip saved" 60
sleep 1.5
import -window root "$picture"
echo "picture in $picture; files kept in $work"
