#!/usr/bin/env bash
# Makes the pictures of the welcome and settings windows for the README from
# the real program on a private virtual display with openbox: each window at
# 100 % and 200 % scale (QT_SCALE_FACTOR 1 and 2). "Settings…" is chosen through
# a status-notifier panel of our own (build/tools/sni_watcher); the pages are
# switched with Ctrl+Tab. Expects a finished build in build/.
#   docs/settings-pictures.sh [build]
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
out=$(realpath docs)

source scripts/lib/private_session.sh
private_bus "$0" "$@"

work=$(mktemp -d /tmp/zentrel-settings-pictures.XXXXXX)

shoot() {  # scale factor
  local scale=$1 run=$work/$1
  export QT_SCALE_FACTOR=$2
  private_home "$run"
  start_display 1920x1200
  openbox > /dev/null 2>&1 & pids+=($!)
  sleep 0.5
  xsetroot -solid '#5a6b7d' 2>/dev/null || true

  coproc PANEL { "$build/tools/sni_watcher"; }
  pids+=($PANEL_PID)
  local line
  read -r line <&"${PANEL[0]}"  # ready

  NO_COLOR=1 "$build/zentrel" > "$run/zentrel.out" 2>&1 & pids+=($!)
  for _ in $(seq 200); do grep -q "tray ready" "$log" 2>/dev/null && break; sleep 0.1; done
  sleep 1.5

  local id
  id=$(xdotool search --onlyvisible --name '^Welcome to Zentrel$' | head -n 1)
  import -frame -window "$id" "$out/welcome-$scale.png"
  xdotool windowfocus --sync "$id" key Return
  sleep 0.5

  # "Settings…" from the panel's menu.
  echo layout >&"${PANEL[1]}"
  read -r line <&"${PANEL[0]}"
  local settings_id
  settings_id=$(python3 -c 'import json,sys
def find(n):
    if n.get("label") == "Settings…": return n["id"]
    for c in n.get("children", []):
        r = find(c)
        if r is not None: return r
print(find(json.loads(sys.argv[1])))' "$line")
  echo "click $settings_id" >&"${PANEL[1]}"
  read -r line <&"${PANEL[0]}"
  for _ in $(seq 50); do
    id=$(xdotool search --onlyvisible --name '^Zentrel Settings$' | head -n 1 || true)
    [ -n "$id" ] && break
    sleep 0.1
  done
  sleep 0.5
  local page
  for page in capture hotkeys output; do
    import -frame -window "$id" "$out/settings-$page-$scale.png"
    xdotool windowfocus --sync "$id" key ctrl+Tab
    sleep 0.4
  done
  stop_session
}

shoot 100 1
shoot 200 2
echo "pictures in $out; files kept in $work"
