#!/usr/bin/env bash
# Installs every Debian package Zentrel needs to build, run and test.
# Idempotent and non-interactive: safe to run on every build.
set -euo pipefail

# The real desktops the Wayland tests run on (scripts/desktop-session.sh): the
# compositors, their portal backends and what their dialogs, trays and
# notifications need; ImageMagick's convert and GStreamer take screenshots.
desktop_packages=(
  gnome-shell xdg-desktop-portal-gnome xdg-desktop-portal-gtk gjs gnome-shell-extension-appindicator
  kwin-wayland plasma-workspace plasma-desktop kded5 xdg-desktop-portal-kde qtwayland5 qml-module-org-kde-pipewire
  qml-module-org-kde-kcm plasma-wayland-protocols
)

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config clang-format git
  # libraries
  libspdlog-dev libfmt-dev libtomlplusplus-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libpng-dev
  libx11-dev libxcomposite-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev
  libpulse-dev
  libxcb1-dev libxcb-xkb-dev libxcb-composite0-dev libxcb-shm0-dev libxcb-randr0-dev
  qt6-base-dev libgl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # thread-safety analysis, fuzzing and the compiler cache
  clang-19 libclang-rt-19-dev ccache
  # programs used at run time and by tests
  ffmpeg xvfb xdotool x11-utils xdg-utils dbus dbus-x11 procps zsh curl python3 ca-certificates
  fonts-dejavu-core desktop-file-utils pulseaudio pulseaudio-utils
  # real desktop parts the tests and checks run against
  openbox xfwm4 wmctrl dunst trayer thunar imagemagick xserver-xorg-video-dummy x11-xserver-utils
  # the private Wayland session (scripts/wayland-session.sh) and its clients
  sway xwayland foot pipewire pipewire-bin wireplumber xdg-desktop-portal xdg-desktop-portal-wlr
  gstreamer1.0-pipewire gstreamer1.0-tools libpipewire-0.3-dev qt6-wayland
  pipewire-pulse python3-dbus python3-gi
  libwayland-dev libwayland-bin wayland-protocols
  # headless GNOME 43 and KDE Plasma 5.27 for the desktop tests (scripts/desktop-session.sh),
  # from the desktop_packages list above
  "${desktop_packages[@]}"
  # the soak run's plot
  gnuplot-nox
  # the CPU load of the audio bench
  stress-ng
  # the Debian package (scripts/package.sh) and its checks (scripts/package-check.sh)
  dpkg-dev file librsvg2-bin lintian appstream
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
