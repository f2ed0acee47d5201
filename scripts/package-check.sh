#!/usr/bin/env bash
# The package stage of the test command: builds the Debian package from the
# plain build folder (its objects are already there), then checks it as
# Debian's tools do: lintian (no error, and no warning without its override),
# desktop-file-validate on the desktop entry, appstreamcli on the metadata
# and on the installed tree (entry, icon and metadata agree), the files the
# desktop looks for, and the unpacked program's --version and encoder.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

bash scripts/package.sh > /dev/null
deb=$(ls build/zentrel_*_amd64.deb)
version=$(dpkg-deb -f "$deb" Version)
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB), depends on: $(dpkg-deb -f "$deb" Depends)"

lintian --fail-on error,warning --tag-display-limit 0 "$deb"

tree=$(mktemp -d /tmp/zentrel-package.XXXXXX)
trap 'rm -rf "$tree"' EXIT
dpkg-deb -x "$deb" "$tree"
fail() {
  echo "package-check: $*" >&2
  exit 1
}

entries=("$tree"/usr/share/applications/*.desktop)
[ ${#entries[@]} -eq 1 ] && [ -f "${entries[0]}" ] || fail "not one desktop entry: ${entries[*]}"
app_id=$(basename "${entries[0]}" .desktop)
out=$(desktop-file-validate "${entries[0]}") || fail "desktop-file-validate: $out"
[ -z "$out" ] || fail "desktop-file-validate: $out"
appstreamcli validate --no-net "$tree/usr/share/metainfo/$app_id.metainfo.xml"
appstreamcli validate-tree --no-net "$tree"

grep -qx "Icon=$app_id" "${entries[0]}" || fail "the desktop entry names another icon"
icons=$tree/usr/share/icons/hicolor
[ -s "$icons/scalable/apps/$app_id.svg" ] || fail "no scalable icon"
for size in 16 22 24 32 48 64 128 256; do
  png=$icons/${size}x$size/apps/$app_id.png
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "icon $png: $(file -b "$png")"
done

# The command on PATH is the bundle's program; its encoder is the system's
# ffmpeg, so the package carries none.
[ "$(readlink "$tree/usr/bin/zentrel")" = ../lib/zentrel/Zentrel.app/Contents/MacOS/zentrel ] ||
  fail "/usr/bin/zentrel links to $(readlink "$tree/usr/bin/zentrel")"
[ "$("$tree/usr/bin/zentrel" --version)" = "zentrel $version" ] || fail "zentrel --version"
[ -z "$(find "$tree" -name ffmpeg)" ] || fail "the package carries an ffmpeg: $(find "$tree" -name ffmpeg)"

echo "package checks passed in $((SECONDS - start)) s"
