#!/usr/bin/env bash
# A private headless desktop session as players run them: GNOME (gnome-shell
# --headless with one 1280x720 virtual monitor, xdg-desktop-portal-gnome) or
# KDE Plasma (kwin_wayland --virtual 1280x720, kded5 with the status-notifier
# watcher, plasmashell with its tray, xdg-desktop-portal-kde), each with
# PipeWire, WirePlumber, PipeWire's PulseAudio server on a null output, the
# permission store and xdg-desktop-portal, on session and system buses and a
# runtime folder of their own. Nothing of the machine's desktop is used; no
# Xwayland (the clients are native).
#
#   desktop-session.sh [options] gnome|kde FOLDER
#     --no-host       KDE: leave plasmashell (the tray host) out; start it
#                     later with FOLDER/start-host (its pid lands in
#                     FOLDER/host.pid). The watcher (kded5) is started again
#                     by FOLDER/start-watcher (its pid in FOLDER/watcher.pid).
#     --appindicator  GNOME: enable the AppIndicator extension (a tray)
#     --bus ADDRESS   use this session bus instead of starting one
#
# Writes FOLDER/env (KEY=VALUE lines a client needs: WAYLAND_DISPLAY,
# XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, DBUS_SYSTEM_BUS_ADDRESS,
# XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP, PULSE_SERVER, ...), prints "ready"
# and runs until its standard input closes; then everything it started ends.
# Logs go to FOLDER/logs. Exits 3, saying why, where this desktop is not
# installed.
set -euo pipefail

no_host=0 appindicator=0 bus=
while [ $# -gt 2 ]; do
  case $1 in
    --bus) bus=$2; shift 2 ;;
    --no-host) no_host=1; shift ;;
    --appindicator) appindicator=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
desktop=$1
dir=$(realpath "$2")
exec 3<&0  # its end is the session's end
logs=$dir/logs
pids=()

stop_all() {
  local i
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2>/dev/null || true; done
  local f
  for f in host.pid watcher.pid; do [ -f "$dir/$f" ] && kill "$(cat "$dir/$f")" 2>/dev/null; done
  true
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() { echo "desktop session: $*" >&2; tail -n 30 "$logs"/compositor.log >&2 2>/dev/null || true; exit 1; }
missing() { echo "desktop session: $* is not installed (scripts/install-deps.sh installs it)" >&2; exit 3; }

# Polls `condition` every 20 ms for up to `seconds`.
await() {  # seconds description condition...
  local tries=$(( $1 * 50 )) what=$2
  shift 2
  for (( ; tries > 0; tries-- )); do "$@" && return 0; sleep 0.02; done
  fail "timed out waiting for $what"
}

kde_portal=/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde
case $desktop in
  gnome)
    command -v gnome-shell >/dev/null || missing gnome-shell
    [ -x /usr/libexec/xdg-desktop-portal-gnome ] || missing xdg-desktop-portal-gnome ;;
  kde)
    command -v kwin_wayland >/dev/null || missing kwin-wayland
    command -v plasmashell >/dev/null || missing plasma-workspace
    [ -x "$kde_portal" ] || missing xdg-desktop-portal-kde ;;
  *) echo "unknown desktop $desktop" >&2; exit 2 ;;
esac
[ -x /usr/libexec/xdg-desktop-portal ] || missing xdg-desktop-portal

run=$dir/run
mkdir -p "$run" "$dir/home" "$logs" "$dir/portals"
chmod 700 "$run"
export HOME=$dir/home XDG_RUNTIME_DIR=$run XDG_SESSION_TYPE=wayland
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share
export XDG_STATE_HOME=$HOME/.local/state XDG_CACHE_HOME=$HOME/.cache
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
if [ "$desktop" = gnome ]; then
  export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_DESKTOP=gnome DESKTOP_SESSION=gnome
else
  export XDG_CURRENT_DESKTOP=KDE XDG_SESSION_DESKTOP=KDE DESKTOP_SESSION=plasmawayland
  export KDE_FULL_SESSION=true KDE_SESSION_VERSION=5
  # Test input (fake input) and screenshots without asking.
  export KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1
fi

# Buses that admit anyone: the compositor asks logind on the system bus.
bus_conf() {  # type socket
  cat <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>$1</type>
  <listen>unix:path=$2</listen>
  <auth>EXTERNAL</auth>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
}
bus_conf system "$run/system_bus" | sed '/standard_session_servicedirs/d' > "$dir/system-bus.conf"
dbus-daemon --nofork --nosyslog --config-file="$dir/system-bus.conf" > "$logs/system-bus.log" 2>&1 & pids+=($!)
export DBUS_SYSTEM_BUS_ADDRESS=unix:path=$run/system_bus
await 5 "the system bus" test -S "$run/system_bus"
if [ -z "$bus" ]; then
  bus_conf session "$run/bus" > "$dir/bus.conf"
  dbus-daemon --nofork --nosyslog --config-file="$dir/bus.conf" > "$logs/bus.log" 2>&1 & pids+=($!)
  bus=unix:path=$run/bus
  await 5 "the session bus" test -S "$run/bus"
fi
export DBUS_SESSION_BUS_ADDRESS=$bus

# What the session's own programs run with, for the scripts that start more.
session_env() {
  local v
  for v in HOME XDG_RUNTIME_DIR XDG_SESSION_TYPE XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME \
    XDG_CACHE_HOME XDG_CURRENT_DESKTOP XDG_SESSION_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION \
    KDE_SESSION_VERSION DBUS_SESSION_BUS_ADDRESS DBUS_SYSTEM_BUS_ADDRESS WAYLAND_DISPLAY PULSE_SERVER; do
    [ -n "${!v:-}" ] && printf '%s=%s\n' "$v" "${!v}"
  done
  return 0
}

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

pipewire > "$logs/pipewire.log" 2>&1 & pids+=($!)
await 10 "pipewire" test -S "$run/pipewire-0"
wireplumber > "$logs/wireplumber.log" 2>&1 & pids+=($!)
pipewire-pulse > "$logs/pipewire-pulse.log" 2>&1 & pids+=($!)
export PULSE_SERVER=unix:$run/pulse/native
await 10 "pipewire-pulse" sh -c 'pactl info >/dev/null 2>&1'
# The server answers before it takes modules: the null output is loaded once it does.
await 10 "the null output" sh -c 'pactl load-module module-null-sink sink_name=zentrel_null >/dev/null 2>&1'
# ... and becomes the default once the server has made it ("Not supported"
# until then).
await 10 "the null output as the default" \
  sh -c "pactl set-default-sink zentrel_null >> '$logs/pipewire-pulse.log' 2>&1"

# The game's launcher installs a desktop file under its app id; GNOME keeps a
# shared window across launches only for an app it knows by one.
mkdir -p "$XDG_DATA_HOME/applications"
cat > "$XDG_DATA_HOME/applications/org.vinegarhq.Sober.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Sober
Exec=sober
DESKTOP

if [ "$desktop" = gnome ]; then
  if [ "$appindicator" = 1 ]; then
    mkdir -p "$XDG_CONFIG_HOME"
    gsettings_dir=$dir/gsettings
    mkdir -p "$gsettings_dir"
    # A keyfile backend: the extension is enabled from the start.
    export GSETTINGS_BACKEND=keyfile
    mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
    printf '[org/gnome/shell]\nenabled-extensions=["ubuntu-appindicators@ubuntu.com"]\n' \
      > "$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
  fi
  gnome-shell --headless --wayland --no-x11 --virtual-monitor 1280x720 \
    > "$logs/compositor.log" 2>&1 & pids+=($!)
  await 30 "gnome-shell" sh -c "ls '$run'/wayland-? >/dev/null 2>&1"
  WAYLAND_DISPLAY=$(basename "$(ls "$run"/wayland-? | head -1)")
  export WAYLAND_DISPLAY
  await 20 "mutter's screen cast" has_owner org.gnome.Mutter.ScreenCast
  portals=(gnome gtk)
  backend=(/usr/libexec/xdg-desktop-portal-gnome) backend_name=org.freedesktop.impl.portal.desktop.gnome
else
  # kwin_wayland carries a file capability that makes exec fail here: a
  # plain copy runs.
  cp /usr/bin/kwin_wayland "$dir/kwin_wayland"
  "$dir/kwin_wayland" --virtual --width 1280 --height 720 --socket wayland-0 \
    > "$logs/compositor.log" 2>&1 & pids+=($!)
  await 30 "kwin_wayland" test -S "$run/wayland-0"
  export WAYLAND_DISPLAY=wayland-0
  await 20 "kwin's D-Bus service" has_owner org.kde.KWin
  # kded5 serves the status-notifier watcher; FOLDER/start-watcher starts it
  # again after a test ended it (its pid is in FOLDER/watcher.pid).
  session_env > "$dir/session.env"
  cat > "$dir/start-watcher" <<WATCHER
#!/bin/sh
set -a; . "$dir/session.env"; set +a
kded5 >> "$logs/kded5.log" 2>&1 &
echo \$! > "$dir/watcher.pid"
WATCHER
  chmod +x "$dir/start-watcher"
  "$dir/start-watcher"
  await 20 "the status-notifier watcher" has_owner org.kde.StatusNotifierWatcher
  # kded5 answers nothing until its modules have settled (on a bus without
  # service files that takes a D-Bus timeout): wait for its first answer.
  dbus-send --session --print-reply --reply-timeout=60000 --dest=org.kde.kded5 /kded \
    org.kde.kded5.loadedModules > /dev/null 2>> "$logs/kded5.log" || fail "kded5 does not answer"
  cat > "$dir/start-host" <<HOST
#!/bin/sh
# Starts the tray host (plasmashell) of the session in $dir.
set -a; . "$dir/session.env"; set +a
plasmashell --no-respawn >> "$logs/plasmashell.log" 2>&1 &
echo \$! > "$dir/host.pid"
HOST
  chmod +x "$dir/start-host"
  portals=(kde)
  backend=("$kde_portal") backend_name=org.freedesktop.impl.portal.desktop.kde
fi
dbus-update-activation-environment WAYLAND_DISPLAY XDG_CURRENT_DESKTOP XDG_SESSION_TYPE HOME \
  XDG_RUNTIME_DIR DBUS_SYSTEM_BUS_ADDRESS PULSE_SERVER >> "$logs/bus.log" 2>&1

/usr/libexec/xdg-permission-store --replace > "$logs/permission-store.log" 2>&1 & pids+=($!)
await 10 "xdg-permission-store" has_owner org.freedesktop.impl.portal.PermissionStore
"${backend[@]}" > "$logs/portal-backend.log" 2>&1 & pids+=($!)
await 20 "$backend_name" has_owner "$backend_name"
for p in "${portals[@]}"; do cp "/usr/share/xdg-desktop-portal/portals/$p.portal" "$dir/portals/"; done
XDG_DESKTOP_PORTAL_DIR=$dir/portals /usr/libexec/xdg-desktop-portal --verbose \
  > "$logs/portal.log" 2>&1 & pids+=($!)
await 15 "xdg-desktop-portal" has_owner org.freedesktop.portal.Desktop

{
  printf 'WAYLAND_DISPLAY=%s\nXDG_RUNTIME_DIR=%s\n' "$WAYLAND_DISPLAY" "$run"
  printf 'DBUS_SESSION_BUS_ADDRESS=%s\nDBUS_SYSTEM_BUS_ADDRESS=%s\n' "$DBUS_SESSION_BUS_ADDRESS" "$DBUS_SYSTEM_BUS_ADDRESS"
  printf 'XDG_SESSION_TYPE=wayland\nXDG_CURRENT_DESKTOP=%s\nPULSE_SERVER=%s\n' "$XDG_CURRENT_DESKTOP" "$PULSE_SERVER"
  if [ "$desktop" = kde ]; then printf 'KDE_FULL_SESSION=true\nKDE_SESSION_VERSION=5\n'; fi
} > "$dir/env"

if [ "$desktop" = kde ] && [ "$no_host" = 0 ]; then
  "$dir/start-host"
  await 30 "plasmashell" has_owner org.kde.plasmashell
fi
echo ready
cat <&3 > /dev/null &
wait $!
