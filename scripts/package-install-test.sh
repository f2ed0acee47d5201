#!/usr/bin/env bash
# Installs the Debian package into a clean Debian 12 root as a user would
# (apt-get install ./zentrel_*.deb, from deb.debian.org), runs
# `zentrel --version` and the demo there (Xvfb, the stand-in game and the
# notification server taken from build/tools), then purges the package and
# the packages it pulled in and checks that nothing it installed or made is
# left. Slow (a fresh root, some hundred packages): not part of the test command.
#   scripts/package-install-test.sh [zentrel_<version>_amd64.deb]   (as root; a given
#   package is taken as it is, with the stand-ins already in build/tools)
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "run as root (it makes a root with mmdebstrap and chroots into it)" >&2; exit 1; }
command -v mmdebstrap > /dev/null || apt-get install -y -qq --no-install-recommends mmdebstrap > /dev/null

step_start=$SECONDS
step() {  # name
  echo "== $1 (after $((SECONDS - step_start)) s)"
}

if [ $# -ge 1 ]; then
  deb=$(realpath "$1")
else
  step "building the package and the demo's stand-ins"
  bash scripts/package.sh > /dev/null
  deb=$(realpath "$(ls build-deb/zentrel_*_amd64.deb)")
  ninja -C build -j "${ZENTREL_JOBS:-2}" sober notify_server > /dev/null
fi
for tool in sober notify_server; do
  [ -x "build/tools/$tool" ] || { echo "build/tools/$tool is missing (ninja -C build $tool)" >&2; exit 1; }
done

work=$(mktemp -d /var/tmp/zentrel-install-test.XXXXXX)
root=$work/root
trap 'rm -rf "$work"' EXIT

step "making a clean Debian 12 root"
mmdebstrap --quiet --variant=apt bookworm "$root" \
  "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" \
  "deb http://deb.debian.org/debian-security bookworm-security main"
echo "root: $(du -sm "$root" | cut -f1) MiB"

# What the demo needs besides the package: a display, key presses, a session
# bus. Its stand-in game and notification server come from the build.
mkdir -p "$root/opt/zentrel-check/scripts/lib" "$root/opt/zentrel-check/build/tools"
cp "$deb" "$root/opt/zentrel-check/"
cp scripts/demo.sh "$root/opt/zentrel-check/scripts/"
cp scripts/lib/private_session.sh "$root/opt/zentrel-check/scripts/lib/"
cp build/tools/sober build/tools/notify_server "$root/opt/zentrel-check/build/tools/"

# Everything in the root runs in its own mount and pid namespaces: its /proc,
# /dev and /tmp mounts and every process it started go when it ends.
in_root() {  # script
  unshare --mount --pid --fork --kill-child -- bash -euo pipefail -c '
    root=$1
    mount -t proc proc "$root/proc"
    mount --bind /dev "$root/dev"
    mount --bind /dev/pts "$root/dev/pts"
    mount -t tmpfs -o mode=1777 shm "$root/dev/shm"
    mount -t tmpfs -o mode=1777 tmp "$root/tmp"
    chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
      DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 bash -euo pipefail -c "$2"
  ' in_root "$root" "$1"
}
# Every file and folder of the root but the kernel's, apt's downloads and logs,
# dpkg's backups and the demo's own files.
snapshot() {  # file
  in_root 'find / -xdev \( -path /proc -o -path /dev -o -path /tmp -o -path /run -o -path /opt/zentrel-check \
      -o -path /var/cache/apt -o -path /var/lib/apt/lists -o -path /var/log \
      -o -path /var/cache/debconf -o -name "*-old" \) -prune -o -print | LC_ALL=C sort' > "$1"
}

step "installing the demo's helpers (xvfb, xdotool, dbus)"
# Services are not started inside a root (as debootstrap's users do).
printf '#!/bin/sh\nexit 101\n' > "$root/usr/sbin/policy-rc.d"
chmod 755 "$root/usr/sbin/policy-rc.d"
# With their recommended packages, as the package itself will be installed:
# autoremove keeps whatever an installed package recommends, so only then
# does it bring the root back to this state.
in_root 'apt-get update -qq && apt-get install -y -qq xvfb xdotool dbus > /dev/null 2>&1'
snapshot "$work/before.txt"
in_root 'dpkg-query -W -f="\${Package}\n"' > "$work/packages-before.txt"

step "apt-get install ./$(basename "$deb")"
in_root "cd /opt/zentrel-check && apt-get install -y ./$(basename "$deb") 2>&1 | grep -E '^(Need to get|After this|Setting up zentrel)'"
in_root 'dpkg -L zentrel' > "$work/package-files.txt"
echo "$(wc -l < "$work/package-files.txt") paths in the package; the command: $(in_root 'readlink -f "$(command -v zentrel)"')"
in_root '[ -f /usr/bin/zentrel ] && [ ! -L /usr/bin/zentrel ]' ||
  { echo "/usr/bin/zentrel is not the program itself" >&2; exit 1; }

step "zentrel --version"
in_root 'zentrel --version'
step "the demo with the installed program"
in_root 'cd /opt/zentrel-check && ZENTREL_PROGRAM=/usr/bin/zentrel bash scripts/demo.sh build' |
  tee "$work/demo.txt"
grep -q '^clip saved: .*landscape.mp4' "$work/demo.txt" || { echo "the demo saved no clip" >&2; exit 1; }

step "apt-get purge zentrel, then autoremove --purge"
in_root 'apt-get purge -y -qq zentrel > /dev/null && apt-get autoremove --purge -y -qq > /dev/null'
snapshot "$work/after.txt"
in_root 'dpkg-query -W -f="\${Package}\n"' > "$work/packages-after.txt"
echo "packages: $(wc -l < "$work/packages-before.txt") before, $(wc -l < "$work/packages-after.txt") after;" \
  "still installed: $(comm -13 "$work/packages-before.txt" "$work/packages-after.txt" | paste -sd' ')"

left=0
while read -r path; do
  if [ -e "$root$path" ] && [ ! -d "$root$path" ] || [ -L "$root$path" ]; then
    echo "left behind: $path"
    left=1
  fi
done < "$work/package-files.txt"
# apt keeps what an installed package recommends (apt itself recommends
# ca-certificates, for one): such packages and their files may stay. They are
# listed for a reader to judge; only a path of ours fails the run.
comm -13 "$work/before.txt" "$work/after.txt" > "$work/added.txt"
in_root 'cat /var/lib/dpkg/info/*.list | LC_ALL=C sort -u' > "$work/owned.txt"
comm -13 "$work/packages-before.txt" "$work/packages-after.txt" |
  sed 's|.*|^/var/lib/dpkg/info/&[.:]|' > "$work/kept-metadata.txt"
echo "paths added since before the install: $(wc -l < "$work/added.txt"), of which owned by" \
  "no installed package (made by their install scripts):"
comm -23 "$work/added.txt" "$work/owned.txt" | grep -v -f "$work/kept-metadata.txt" | sed 's/^/  + /' || true
echo "paths gone since before the install:"
comm -23 "$work/before.txt" "$work/after.txt" | sed 's/^/  - /'
if comm -13 "$work/before.txt" "$work/after.txt" | grep -i zentrel; then left=1; fi
[ "$left" -eq 0 ] || { echo "FAIL: files of the package are left" >&2; exit 1; }
step "done: installed, ran, purged; no file of the package left"
