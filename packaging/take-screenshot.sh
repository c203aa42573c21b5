#!/usr/bin/env bash
# Takes the AppStream screenshot from the real window: prismet under its own Xvfb and
# openbox (so the title bar is in the picture), with a colour captured in both fields.
#
#   packaging/take-screenshot.sh PRISMET-BINARY OUTPUT.png
#
# Usually run as: cmake --build <build-dir> --target prismet_screenshot
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 PRISMET-BINARY OUTPUT.png" >&2
    exit 2
fi
prismet=$1
output=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/../scripts/xsession.sh"

scratch=$(mktemp -d)
cleanup() {
    xsession_stop
    rm -rf "$scratch"
}
trap cleanup EXIT

xsession_start_x "$scratch"
xsession_start_wm "$scratch"
# The palette's own blue, so the picture shows a colour that belongs to the program.
xsetroot -solid '#2C88D0'

# A fixed locale so a regenerated picture differs only when the window does.
LANG=C.UTF-8 LC_ALL=C.UTF-8 QT_QPA_PLATFORM=xcb \
    "$prismet" >"$scratch/prismet.log" 2>&1 &
xsession_track $!
wid=$(xsession_wait_for_prismet 20)
xsession_wait_managed "$wid"

# Sample a point of the bare root, well away from wherever the window was placed.
eval "$(xdotool getwindowgeometry --shell "$wid")"
if [ "$X" -gt 320 ]; then px=40; else px=600; fi
if [ "$Y" -gt 240 ]; then py=40; else py=440; fi
xdotool mousemove --sync "$px" "$py"
xdotool windowactivate --sync "$wid"
sleep 0.3
xdotool key --clearmodifiers ctrl+Return
# Let the live swatch and the fields repaint before the grab.
sleep 1

mkdir -p "$(dirname "$output")"
# -frame takes openbox's decoration too; -strip drops the timestamps ImageMagick would add,
# so the committed PNG only changes when the picture does.
import -window "$wid" -frame -strip "png:$output"
echo "Wrote $output ($(identify -format '%wx%h' "$output"))"
