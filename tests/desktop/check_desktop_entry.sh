#!/bin/sh
# Installs the build into a scratch prefix and checks the desktop entry that lands there: valid by the
# desktop-entry rules, started with the files opened, declaring the show, folder and media types.
# Usage: check_desktop_entry.sh BUILD_DIR
set -eu
build=$1
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/app.orvell.Orvell.desktop"
[ -f "$entry" ] || { echo "not installed: share/applications/app.orvell.Orvell.desktop"; exit 1; }
desktop-file-validate "$entry"
grep -qx 'Exec=orvell %F' "$entry" || { echo "Exec must be 'orvell %F'"; exit 1; }
types=$(sed -n 's/^MimeType=//p' "$entry")
for t in application/x-cue inode/directory audio/mpeg audio/wav video/mp4 video/webm; do
  case ";$types" in
    *";$t;"*) ;;
    *) echo "MimeType lacks $t"; exit 1 ;;
  esac
done
echo "desktop entry ok"
