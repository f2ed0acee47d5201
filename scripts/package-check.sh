#!/usr/bin/env bash
# The package stage of the test command: builds the Debian package (in its
# own folder, build-deb/), then checks it as Debian's tools do: lintian with
# every tag shown (-I --pedantic: none may stand unless packaging/
# lintian-overrides says why), hardening-check on the program,
# desktop-file-validate on the desktop entry, appstreamcli on the metadata
# and on the installed tree (entry, icon and metadata agree), the files the
# desktop looks for, and the layout of the package and of a DESTDIR install:
# bin/zentrel the program itself, no .app tree.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$SECONDS

bash scripts/package.sh > /dev/null
deb=$(ls build-deb/zentrel_*_amd64.deb)
version=$(dpkg-deb -f "$deb" Version)
echo "package: $deb ($(du -k "$deb" | cut -f1) KiB), depends on: $(dpkg-deb -f "$deb" Depends)"

# Every tag fails but one kind: a "spelling error" in the program that is no
# word of its sources is machine code whose bytes happen to spell one (it
# comes and goes with the code's layout).
lintian_tags=$(lintian -I --pedantic --fail-on none --tag-display-limit 0 "$deb") ||
  { echo "package-check: lintian did not run" >&2; exit 1; }
other_tags=""
while IFS= read -r tag; do
  [ -n "$tag" ] || continue
  if [[ $tag =~ ^I:\ zentrel:\ spelling-error-in-binary\ ([^ ]+)\ .*\[usr/bin/zentrel\]$ ]] &&
    ! grep -rqiw -- "${BASH_REMATCH[1]}" src; then
    echo "lintian: $tag: bytes of machine code, no text of ours" >&2
    continue
  fi
  other_tags+="$tag"$'\n'
done <<< "$lintian_tags"
[ -z "$other_tags" ] || { printf '%s' "$other_tags"; echo "package-check: lintian tags above" >&2; exit 1; }

work=$(mktemp -d /tmp/zentrel-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
tree=$work/package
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
[ -s "$icons/symbolic/apps/$app_id-symbolic.svg" ] || fail "no symbolic icon for panels"
for size in 16 22 24 32 48 64 128 256; do
  png=$icons/${size}x$size/apps/$app_id.png
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "icon $png: $(file -b "$png")"
done

# A Linux layout: the command on PATH is the program itself, an executable
# of its own (position independent), and nothing is laid out as a bundle.
check_layout() {  # root prefix
  local program=$1$2/bin/zentrel
  [ -f "$program" ] && [ ! -L "$program" ] || fail "$program is not a regular file"
  file -b "$program" | grep -q "^ELF 64-bit LSB pie executable" ||
    fail "$program: $(file -b "$program")"
  [ "$("$program" --version)" = "zentrel $version" ] || fail "$program --version"
  local bundles
  bundles=$(find "$1" \( -name "*.app" -o -name Contents -o -name MacOS -o -name Frameworks \) -print)
  [ -z "$bundles" ] || fail "a bundle tree in $1: $bundles"
}
check_layout "$tree" /usr
# The encoder is the system's ffmpeg, a dependency of the package.
[ -z "$(find "$tree" -name ffmpeg)" ] || fail "the package carries an ffmpeg: $(find "$tree" -name ffmpeg)"
install_root=$work/install
DESTDIR=$install_root cmake --install build-deb --prefix /usr/local > /dev/null
check_layout "$install_root" /usr/local

# Every hardening feature Debian 12 builds with. Control-flow protection
# (IBT, SHSTK) cannot be had there: Debian 12's C library start files
# (Scrt1.o, crti.o) carry no such marking, and the linker keeps a marking
# only when every object has it.
command -v hardening-check > /dev/null || fail "hardening-check not found (Debian: devscripts)"
hardening-check --nocfprotection "$tree/usr/bin/zentrel" ||
  fail "the program lacks a hardening feature"

echo "package checks passed in $((SECONDS - start)) s"
