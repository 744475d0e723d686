#!/usr/bin/env bash
# Puts OpenCV's pedestrian video vtest.avi (768x576, 795 frames) at DEST,
# taken from Debian's opencv-doc package without installing it: only the
# .deb is downloaded, into a temporary folder, only the video is extracted,
# and the .deb is removed again. Does nothing when DEST already holds the
# video (same SHA-256).
#
#   scripts/fetch-vtest.sh build/data/vtest.avi
set -euo pipefail

readonly SHA256=45cddc9490be69345cbdab64ca583be65987e864ca408038e648db99e10516cf
readonly MEMBER=./usr/share/doc/opencv-doc/examples/data/vtest.avi

fail() {
  echo "fetch-vtest.sh: $*" >&2
  exit 1
}

[ $# -eq 1 ] && [ -n "$1" ] || { echo "usage: fetch-vtest.sh DEST" >&2; exit 2; }
dest=$1

matches() { [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$SHA256" ]; }

matches "$dest" && exit 0

for tool in apt-get dpkg-deb tar sha256sum; do
  command -v "$tool" >/dev/null || fail "needs $tool (a Debian system) to fetch the video"
done

mkdir -p "$(dirname "$dest")" || fail "cannot create the folder of $dest"
work=$(mktemp -d "${TMPDIR:-/tmp}/fetch-vtest.XXXXXX") || fail "cannot create a temporary folder"
partial=
trap 'rm -rf "$work"; [ -z "$partial" ] || rm -f "$partial"' EXIT
# apt's download user must be able to write there.
chmod 755 "$work"

download() { (cd "$work" && apt-get download -qq opencv-doc) >"$work/apt.log" 2>&1; }

if ! download; then
  # Without package lists apt knows no opencv-doc; only root can fetch them.
  if [ "$(id -u)" -eq 0 ] && grep -qiE "unable to locate|no candidate|has no installation candidate|can't select" "$work/apt.log"; then
    apt-get update -qq >"$work/update.log" 2>&1 || fail "apt-get update failed: $(tail -n 3 "$work/update.log")"
    download || fail "apt-get download opencv-doc failed: $(tail -n 3 "$work/apt.log")"
  else
    fail "apt-get download opencv-doc failed: $(tail -n 3 "$work/apt.log")"
  fi
fi

deb=$(ls "$work"/opencv-doc_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "apt-get download left no opencv-doc .deb"

# Written beside DEST and renamed into place, so that a reader never sees half
# a video, even when two builds fetch at once.
partial="$dest.partial.$$"
if ! dpkg-deb --fsys-tarfile "$deb" | tar -xO "$MEMBER" >"$partial" 2>"$work/tar.log"; then
  rm -f "$partial"
  fail "$deb holds no $MEMBER: $(tail -n 1 "$work/tar.log")"
fi
rm -f "$deb"
if ! matches "$partial"; then
  rm -f "$partial"
  fail "the vtest.avi of $(basename "$deb") is not the expected one (SHA-256 $SHA256)"
fi
mv -f "$partial" "$dest"
partial=
echo "fetch-vtest.sh: $dest"
