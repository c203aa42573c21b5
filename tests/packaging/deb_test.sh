#!/usr/bin/env bash
# Builds the .deb with CPack, holds it to lintian, then runs the program unpacked from it on a
# private X server: the window maps with the class the menu entry expects, Ctrl+Enter
# captures the colour under the pointer into both fields, and closing the window exits 0.
#
#   deb_test.sh BUILD-DIR SOURCE-DIR VERSION
set -euo pipefail

build=$1
source_dir=$2
version=$3
source "$source_dir/scripts/xsession.sh"
source "$(dirname "${BASH_SOURCE[0]}")/keep_manifest.sh"
scratch=$(mktemp -d)
cleanup() {
    xsession_stop
    keep_manifest_restore
    rm -rf "$scratch"
}
trap cleanup EXIT
keep_manifest_save "$build" "$scratch"
fail() {
    echo "FAIL: $*" >&2
    for log in "$scratch"/*.log; do
        [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; cat "$log" >&2; }
    done
    exit 1
}

# --- the package --------------------------------------------------------------------------
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1 \
    || fail "cpack failed"
debs=("$scratch"/cpack/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
[ "$(basename "$deb")" = "prismet_${version}_$(dpkg --print-architecture).deb" ] \
    || fail "unexpected package file name $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = prismet ] || fail "Package is $(field Package)"
[ "$(field Section)" = graphics ] || fail "Section is $(field Section)"
# dpkg-shlibdeps must have added the libraries the program links, next to our own data packages.
# A library's package name is the building system's (Debian 13 renamed many to ...t64), so it is
# asked of dpkg, which knows the package that holds each library here.
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
library_package() {
    dpkg-query -S "*/$multiarch/$1" 2>/dev/null | sed -n '1s/:.*//p'
}
deps=(fonts-dejavu-core)
for soname in libQt6Widgets.so.6 libQt6DBus.so.6 libxcb.so.1 libpipewire-0.3.so.0 libc.so.6; do
    package=$(library_package "$soname")
    [ -n "$package" ] || fail "no installed package holds $soname"
    deps+=("$package")
done
for dep in "${deps[@]}"; do
    field Depends | grep -Eq "(^|, )$dep( |,|$)" || fail "Depends lacks $dep: $(field Depends)"
done
for rec in qt6-translations-l10n xdg-desktop-portal; do
    field Recommends | grep -Eq "(^|, )$rec( |,|$)" || fail "Recommends lacks $rec: $(field Recommends)"
done

# Warnings are reported but allowed; an error, or lintian itself failing, is not.
lintian_status=0
lintian --fail-on error "$deb" >"$scratch/lintian.out" 2>&1 || lintian_status=$?
echo "lintian says:"
grep -v '^running with root privileges' "$scratch/lintian.out" || echo "(nothing)"
if [ $lintian_status -ne 0 ] || grep -q '^E: ' "$scratch/lintian.out"; then
    fail "lintian found errors in the package (exit status $lintian_status)"
fi

dpkg-deb -x "$deb" "$scratch/root"
file "$scratch/root/usr/bin/prismet" | grep -q ', stripped' || fail "usr/bin/prismet is not stripped"

# --- the program from the package ---------------------------------------------------------
xsession_start_x "$scratch"
# A known colour under the pointer: the bare root of our own server.
xsetroot -solid '#123456'
LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb "$scratch/root/usr/bin/prismet" \
    >"$scratch/prismet.log" 2>&1 &
prismet_pid=$!
xsession_track "$prismet_pid"
wid=$(xsession_wait_for_prismet 30) || fail "no window"

# The menu entry groups the running window with its launcher by this class.
wm_class=$(xprop -id "$wid" WM_CLASS)
startup_class=$(sed -n 's/^StartupWMClass=//p' "$scratch/root/usr/share/applications/prismet.desktop")
[ "$wm_class" = "WM_CLASS(STRING) = \"$startup_class\", \"$startup_class\"" ] \
    || fail "window has $wm_class, the menu entry expects $startup_class"

# Point at the root, well away from the window, and capture.
eval "$(xdotool getwindowgeometry --shell "$wid")"
if [ "$X" -gt 320 ]; then px=20; else px=620; fi
if [ "$Y" -gt 240 ]; then py=20; else py=460; fi
xdotool mousemove --sync "$px" "$py"
xdotool windowfocus --sync "$wid"
xdotool key --clearmodifiers ctrl+Return

# Copies a field's whole text through the clipboard: the same way a user takes it out.
# $1, $2: a point inside the field, in window coordinates.
field_text() {
    xdotool mousemove --window "$wid" "$1" "$2" click 1
    xdotool key --clearmodifiers ctrl+a ctrl+c
    timeout 5 xclip -o -selection clipboard 2>/dev/null || true
}
# Polls, since the capture and the clipboard are handled by the program's event loop.
expect_field() {
    local x=$1 y=$2 want=$3 name=$4 got="" tries=0
    while [ $tries -lt 20 ]; do
        got=$(field_text "$x" "$y")
        [ "$got" = "$want" ] && return 0
        sleep 0.25
        tries=$((tries + 1))
    done
    fail "the $name field holds '$got', not '$want'"
}
# Middle of the Delphi field (43,83 94x21) and of the HTML field (43,107 94x21).
expect_field 90 93 '$00563412' Delphi
expect_field 90 117 '#123456' HTML

# Closing goes through a window manager as on a desktop: openbox takes the window over and
# Alt+F4 asks the program to close, which must end it with status 0.
xsession_start_wm "$scratch"
xsession_wait_managed "$wid" || fail "openbox did not manage the window"
# Asked again every 2 s: openbox may still be settling in when the first Alt+F4 arrives.
tries=0
while kill -0 "$prismet_pid" 2>/dev/null; do
    [ $tries -lt 50 ] || fail "prismet is still running 10 s after Alt+F4"
    if [ $((tries % 10)) -eq 0 ]; then
        xdotool windowactivate --sync "$wid" 2>/dev/null || true
        xdotool key --clearmodifiers alt+F4
    fi
    sleep 0.2
    tries=$((tries + 1))
done
status=0
wait "$prismet_pid" || status=$?
xsession_forget "$prismet_pid"
[ $status -eq 0 ] || fail "prismet exited with status $status on close"

echo "the package is lintian-clean and its program captures #123456 as \$00563412 and #123456"
