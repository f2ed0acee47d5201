#!/usr/bin/env bash
# A private headless Wayland session: sway (headless backend, pixman
# renderer, one 1280x720@60 output, XWayland on demand), PipeWire and
# WirePlumber, the desktop portal with the wlroots backend, on a session bus
# and runtime folder of its own. Nothing of the machine's desktop is used.
#
#   wayland-session.sh [options] FOLDER
#     --shim LIB          preloaded into the wlroots portal backend (build/tools/libxdpw_shm_shim.so)
#     --backend PORTAL CMD  a further portal backend: its .portal file, and the
#                         command that serves it (run with the session's
#                         environment; the portal starts once it owns its name)
#     --no-wlr            leave the wlroots backend out (a fake takes its place)
#     --bus ADDRESS       use this session bus instead of starting one
#     --sound             PipeWire's PulseAudio server with one null output
#                         ("zentrel_null", the default), as desktops run it
#
# Writes FOLDER/env (KEY=VALUE lines a client needs: WAYLAND_DISPLAY, DISPLAY,
# XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS, SWAYSOCK, XDG_SESSION_TYPE,
# XDG_CURRENT_DESKTOP, and PULSE_SERVER with --sound), prints "ready" and
# runs until its standard input
# closes; then everything it started ends.
#
# sway refuses to run as root: as root, sway alone runs as the unprivileged
# user "zentrel-wayland" (created when absent) and owns the runtime folder;
# root's own clients still reach every socket in it.
set -euo pipefail

shim= no_wlr=0 backends=() bus= sound=0
while [ $# -gt 1 ]; do
  case $1 in
    --sound) sound=1; shift ;;
    --shim) shim=$2; shift 2 ;;
    --backend) backends+=("$2" "$3"); shift 3 ;;
    --no-wlr) no_wlr=1; shift ;;
    --bus) bus=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
dir=$(realpath "$1")
exec 3<&0  # its end is the session's end
log=$dir/session.log
pids=()

stop_all() {
  local i
  for (( i = ${#pids[@]} - 1; i >= 0; i-- )); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 1' INT TERM

fail() { echo "wayland session: $*" >&2; tail -n 40 "$log" >&2 || true; exit 1; }

# Polls `condition` every 20 ms for up to `seconds`.
await() {  # seconds description condition...
  local tries=$(( $1 * 50 )) what=$2
  shift 2
  for (( ; tries > 0; tries-- )); do "$@" && return 0; sleep 0.02; done
  fail "timed out waiting for $what"
}

run=$dir/run
mkdir -p "$run" "$dir/portals" "$dir/data" "$dir/config" "$dir/state"
chmod 700 "$run"
chmod o+x "$dir"
: > "$log"

as_compositor=()
if [ "$(id -u)" -eq 0 ]; then
  id zentrel-wayland >/dev/null 2>&1 ||
    useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin zentrel-wayland
  chown zentrel-wayland: "$run"
  as_compositor=(setpriv --reuid=zentrel-wayland --regid=zentrel-wayland --init-groups)
fi

export XDG_RUNTIME_DIR=$run XDG_DATA_HOME=$dir/data XDG_CONFIG_HOME=$dir/config
export XDG_STATE_HOME=$dir/state XDG_SESSION_TYPE=wayland XDG_CURRENT_DESKTOP=sway
unset DISPLAY WAYLAND_DISPLAY SWAYSOCK DBUS_SESSION_BUS_ADDRESS

# The bus: no service activation; what the portal needs runs below.
if [ -z "$bus" ]; then
  cat > "$dir/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$run/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --nofork --nosyslog --config-file="$dir/bus.conf" >> "$log" 2>&1 & pids+=($!)
  bus=unix:path=$run/bus
  await 5 "the session bus" test -S "$run/bus"
fi
export DBUS_SESSION_BUS_ADDRESS=$bus

has_owner() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner "string:$1" 2>/dev/null | grep -q 'boolean true'
}

cat > "$dir/sway.conf" <<CONF
output HEADLESS-1 mode 1280x720@60Hz
xwayland enable
# XWayland admits only its own user; the session's clients may run as another.
exec xhost +local:
exec sh -c 'printf "WAYLAND_DISPLAY=%s\nDISPLAY=%s\nSWAYSOCK=%s\n" "\$WAYLAND_DISPLAY" "\$DISPLAY" "\$SWAYSOCK" > "\$XDG_RUNTIME_DIR/sway.env.tmp" && mv "\$XDG_RUNTIME_DIR/sway.env.tmp" "\$XDG_RUNTIME_DIR/sway.env"'
CONF
WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1 WLR_HEADLESS_OUTPUTS=1 \
  "${as_compositor[@]}" sway --config "$dir/sway.conf" >> "$log" 2>&1 & pids+=($!)
await 10 "sway" test -s "$run/sway.env"
set -a
# shellcheck disable=SC1091
. "$run/sway.env"
set +a

pipewire >> "$log" 2>&1 & pids+=($!)
await 10 "pipewire" test -S "$run/pipewire-0"
wireplumber >> "$log" 2>&1 & pids+=($!)
await 10 "wireplumber" sh -c 'pw-dump 2>/dev/null | grep -q "\"application.name\": \"WirePlumber\""'

# Sound as desktops serve it: PipeWire's PulseAudio server. Its socket is in
# a folder of its own: libpulse refuses a runtime folder another user owns,
# as the compositor's is when this runs as root.
if [ "$sound" = 1 ]; then
  mkdir -p "$dir/pulse"
  chmod 700 "$dir/pulse"
  PULSE_RUNTIME_PATH=$dir/pulse pipewire-pulse >> "$log" 2>&1 & pids+=($!)
  export PULSE_SERVER=unix:$dir/pulse/native
  await 10 "pipewire-pulse" sh -c 'pactl info >/dev/null 2>&1'
  pactl load-module module-null-sink sink_name=zentrel_null >> "$log"
  await 10 "the null output" sh -c 'pactl info 2>/dev/null | grep -q "^Default Sink: zentrel_null$"'
fi

# Where the portal keeps what a restore token stands for.
/usr/libexec/xdg-permission-store --replace >> "$log" 2>&1 & pids+=($!)
await 10 "xdg-permission-store" has_owner org.freedesktop.impl.portal.PermissionStore

for (( i = 0; i < ${#backends[@]}; i += 2 )); do
  portal=${backends[i]}
  cp "$portal" "$dir/portals/"
  sh -c "exec ${backends[i + 1]}" >> "$log" 2>&1 & pids+=($!)
  name=$(sed -n 's/^DBusName=//p' "$portal")
  await 10 "$name" has_owner "$name"
done

if [ "$no_wlr" = 0 ]; then
  cp /usr/share/xdg-desktop-portal/portals/wlr.portal "$dir/portals/"
  printf '[screencast]\noutput_name=HEADLESS-1\nmax_fps=60\nchooser_type=none\n' > "$dir/xdpw.conf"
  LD_PRELOAD=$shim /usr/libexec/xdg-desktop-portal-wlr -c "$dir/xdpw.conf" >> "$log" 2>&1 & pids+=($!)
  await 10 "xdg-desktop-portal-wlr" has_owner org.freedesktop.impl.portal.desktop.wlr
fi

XDG_DESKTOP_PORTAL_DIR=$dir/portals /usr/libexec/xdg-desktop-portal >> "$log" 2>&1 & pids+=($!)
await 10 "xdg-desktop-portal" has_owner org.freedesktop.portal.Desktop

{
  cat "$run/sway.env"
  printf 'XDG_RUNTIME_DIR=%s\nDBUS_SESSION_BUS_ADDRESS=%s\n' "$run" "$DBUS_SESSION_BUS_ADDRESS"
  printf 'XDG_SESSION_TYPE=wayland\nXDG_CURRENT_DESKTOP=sway\n'
  if [ "$sound" = 1 ]; then printf 'PULSE_SERVER=%s\n' "$PULSE_SERVER"; fi
} > "$dir/env"
echo ready
cat <&3 > /dev/null &
wait $!
