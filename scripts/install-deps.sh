#!/usr/bin/env bash
# Installs the Debian packages of the groups named (none named: every group).
#   build     compile the program (toolchain, libraries, the icon renderer)
#   run       what the program runs or loads beside its libraries
#   package   pack the Debian package (scripts/package.sh: with build)
#   test      the tests, benchmarks, fuzz targets and package checks, with the
#             desktop parts and sessions they run against (with build and run)
# Idempotent and non-interactive: safe to run on every build.
#   scripts/install-deps.sh [build|run|package|test]...
set -euo pipefail

# The real desktops the Wayland tests run on (scripts/desktop-session.sh): the
# compositors, their portal backends and what their dialogs, trays and
# notifications need; ImageMagick's convert and GStreamer take screenshots.
desktop_packages=(
  gnome-shell xdg-desktop-portal-gnome xdg-desktop-portal-gtk gjs gnome-shell-extension-appindicator
  kwin-wayland plasma-workspace plasma-desktop kded5 xdg-desktop-portal-kde qtwayland5 qml-module-org-kde-pipewire
  qml-module-org-kde-kcm plasma-wayland-protocols
)

build=(
  build-essential cmake ninja-build pkg-config
  libspdlog-dev libfmt-dev libtomlplusplus-dev nlohmann-json3-dev
  libcurl4-openssl-dev libssl-dev libpng-dev
  libx11-dev libxcomposite-dev libxext-dev libxtst-dev libxfixes-dev libxrandr-dev
  libpulse-dev libpipewire-0.3-dev
  libxcb1-dev libxcb-xkb-dev libxcb-composite0-dev libxcb-shm0-dev libxcb-randr0-dev
  qt6-base-dev libgl-dev
  # the icon's sizes, rendered from its drawing
  librsvg2-bin
)
run=(
  # the encoder, pgrep and kill, xdg-open, Qt on Wayland
  ffmpeg procps xdg-utils qt6-wayland
)
package=(
  # CPack's Debian generator and dpkg-shlibdeps
  dpkg-dev file
)
test=(
  git clang-format ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  # thread-safety analysis and fuzzing
  clang-19 libclang-rt-19-dev
  # programs the tests run
  xvfb xdotool x11-utils dbus dbus-x11 zsh curl python3 ca-certificates
  fonts-dejavu-core desktop-file-utils pulseaudio pulseaudio-utils
  # real desktop parts the tests and checks run against
  openbox xfwm4 wmctrl dunst trayer thunar imagemagick xserver-xorg-video-dummy x11-xserver-utils
  # the private Wayland session (scripts/wayland-session.sh) and its clients
  sway xwayland foot pipewire pipewire-bin wireplumber xdg-desktop-portal xdg-desktop-portal-wlr
  gstreamer1.0-pipewire gstreamer1.0-tools pipewire-pulse python3-dbus python3-gi
  libwayland-dev libwayland-bin wayland-protocols
  # headless GNOME 43 and KDE Plasma 5.27 for the desktop tests (scripts/desktop-session.sh),
  # from the desktop_packages list above
  "${desktop_packages[@]}"
  # the soak run's plot
  gnuplot-nox
  # the CPU load of the audio bench
  stress-ng
  # the package checks (scripts/package-check.sh): lintian, metadata, hardening-check
  lintian appstream devscripts
)

[ $# -gt 0 ] || set -- build run package test
packages=()
for group in "$@"; do
  case "$group" in
    build) packages+=("${build[@]}") ;;
    run) packages+=("${run[@]}") ;;
    package) packages+=("${package[@]}") ;;
    test) packages+=("${test[@]}") ;;
    *)
      echo "install-deps.sh: no group '$group' (build, run, package, test)" >&2
      exit 2
      ;;
  esac
done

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
