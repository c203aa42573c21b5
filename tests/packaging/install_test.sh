#!/usr/bin/env bash
# cmake --install into a scratch DESTDIR puts exactly the desktop application's files in
# place, and the files agree with each other: the menu entry starts the installed binary,
# names an installed icon, and the metainfo launches that entry.
#
#   install_test.sh BUILD-DIR SOURCE-DIR
set -euo pipefail

build=$1
source_dir=$2
source "$(dirname "${BASH_SOURCE[0]}")/keep_manifest.sh"
scratch=$(mktemp -d)
cleanup() {
    keep_manifest_restore
    rm -rf "$scratch"
}
trap cleanup EXIT
keep_manifest_save "$build" "$scratch"
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

prefix=/usr/local
DESTDIR="$scratch/root" cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" \
    || { cat "$scratch/install.log" >&2; fail "cmake --install failed"; }
root="$scratch/root$prefix"

# Exactly these files: a missing one breaks the desktop integration, an extra one (a test
# program, a helper tool) would end up in users' systems and in the .deb.
cat >"$scratch/expected" <<'LIST'
bin/prismet
share/applications/prismet.desktop
share/doc/prismet/changelog.gz
share/doc/prismet/copyright
share/icons/hicolor/32x32/apps/prismet.png
share/icons/hicolor/48x48/apps/prismet.png
share/icons/hicolor/scalable/apps/prismet.svg
share/man/man1/prismet.1.gz
share/metainfo/com.example.Prismet.metainfo.xml
LIST
(cd "$root" && find . -type f -o -type l) | sed 's|^\./||' | LC_ALL=C sort >"$scratch/actual"
diff -u "$scratch/expected" "$scratch/actual" || fail "installed files differ from the list"

[ -x "$root/bin/prismet" ] || fail "bin/prismet is not executable"
for f in share/applications/prismet.desktop share/icons/hicolor/32x32/apps/prismet.png \
    share/metainfo/com.example.Prismet.metainfo.xml share/man/man1/prismet.1.gz; do
    mode=$(stat -c %a "$root/$f")
    [ "$mode" = 644 ] || fail "$f has mode $mode, not 644"
done

# The menu entry must start and show what was installed.
desktop="$root/share/applications/prismet.desktop"
key() { sed -n "s/^$1=//p" "$desktop"; }
exec_name=$(key Exec | awk '{print $1}')
[ -x "$root/bin/$exec_name" ] || fail "Exec=$exec_name is not an installed program"
icon=$(key Icon)
for size in 32x32 48x48; do
    [ -f "$root/share/icons/hicolor/$size/apps/$icon.png" ] || fail "no $size icon named $icon"
done
[ -f "$root/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon named $icon"
grep -q '<launchable type="desktop-id">prismet.desktop</launchable>' \
    "$root/share/metainfo/com.example.Prismet.metainfo.xml" \
    || fail "the metainfo does not launch prismet.desktop"

# The PNG icons are the window icon's drawing: 32x32 pixel for pixel, and 48x48 with the same
# colours only, so nothing blurred or recoloured it.
png32="$root/share/icons/hicolor/32x32/apps/prismet.png"
png48="$root/share/icons/hicolor/48x48/apps/prismet.png"
[ "$(identify -format '%m %wx%h' "$png32")" = "PNG 32x32" ] || fail "32x32 icon is not a 32x32 PNG"
[ "$(identify -format '%m %wx%h' "$png48")" = "PNG 48x48" ] || fail "48x48 icon is not a 48x48 PNG"
# ImageMagick 7.1.2 prints the count and its normalised form, "0 (0)"; older ones the count alone.
differing=$(compare -metric AE "$source_dir/ui/images/AppIcon.xpm" "$png32" null: 2>&1) || true
differing=${differing%% *}
[ "$differing" = 0 ] || fail "32x32 icon differs from AppIcon.xpm in $differing pixels"
colours() { convert "$1" -unique-colors txt:- | sed 1d | awk '{print $3}' | LC_ALL=C sort; }
[ "$(colours "$png48")" = "$(colours "$png32")" ] || fail "48x48 icon has other colours than 32x32"
# A corner pixel stays transparent, so the icon sits on any panel without a box around it.
alpha=$(convert "$png48" -format '%[fx:p{0,0}.a]' info:)
[ "$alpha" = 0 ] || fail "48x48 icon's corner is not transparent (alpha $alpha)"
cmp -s "$source_dir/ui/images/prismet.svg" "$root/share/icons/hicolor/scalable/apps/prismet.svg" \
    || fail "the scalable icon is not ui/images/prismet.svg"

gzip -t "$root/share/man/man1/prismet.1.gz" || fail "the man page is not valid gzip"
gzip -t "$root/share/doc/prismet/changelog.gz" || fail "the changelog is not valid gzip"
zcat "$root/share/man/man1/prismet.1.gz" | grep -q '^\.TH PRISMET 1 ' || fail "no section 1 man page"

echo "installed files are complete and consistent"
