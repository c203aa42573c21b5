# The one way the shell scripts start a private X server (and, when asked, a window manager)
# that never touches the user's desktop: the run command, the AppStream screenshot and the
# package test. Source it from a bash script that runs with set -euo pipefail and calls
# xsession_stop from its EXIT trap.

XSESSION_PIDS=()

# Runs "$@" every 0.1 s until it succeeds; after 10 s prints $what and the log $log, and fails.
xsession_wait_until() {
    local what=$1 log=$2 waited=0
    shift 2
    until "$@"; do
        if [ $waited -ge 100 ]; then
            echo "$what" >&2
            [ -n "$log" ] && cat "$log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}

# Starts Xvfb on a free display number and exports DISPLAY. $1: a scratch folder; $2: the
# screen, 640x480x24 unless given.
xsession_start_x() {
    local scratch=$1 screen=${2:-640x480x24}
    # -displayfd lets the server pick a free display itself and tell us once it accepts
    # clients, so parallel runs never race for a number.
    Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset \
        3>"$scratch/display" 2>"$scratch/xvfb.log" &
    XSESSION_PIDS+=($!)
    xsession_wait_until "Xvfb did not start:" "$scratch/xvfb.log" test -s "$scratch/display"
    DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"
    export DISPLAY
}

# Whether the window manager has claimed the screen.
xsession_has_wm() {
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'
}

# Starts openbox on $DISPLAY and waits until it has taken over as the window manager.
xsession_start_wm() {
    local scratch=$1
    openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
    XSESSION_PIDS+=($!)
    xsession_wait_until "openbox did not start:" "$scratch/openbox.log" xsession_has_wm
}

# Remembers a background process so that xsession_stop ends it too.
xsession_track() {
    XSESSION_PIDS+=("$1")
}

# Ends every process started here, the last started first.
xsession_stop() {
    local i pid
    for ((i = ${#XSESSION_PIDS[@]} - 1; i >= 0; i--)); do
        pid=${XSESSION_PIDS[i]}
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    XSESSION_PIDS=()
}

# Prints the id of prismet's visible top-level window once it is mapped; fails after $1 s.
xsession_wait_for_prismet() {
    local seconds=$1 wid
    wid=$(timeout "$seconds" xdotool search --sync --onlyvisible --classname '^prismet$' \
        | head -n 1) || true
    if [ -z "$wid" ]; then
        echo "prismet's window did not appear within ${seconds}s" >&2
        return 1
    fi
    echo "$wid"
}

# Drops a process that has already been waited for, so cleanup never signals a reused id.
xsession_forget() {
    local pid kept=()
    for pid in "${XSESSION_PIDS[@]}"; do
        [ "$pid" = "$1" ] || kept+=("$pid")
    done
    XSESSION_PIDS=("${kept[@]}")
}

# Whether window $1 has been framed by the window manager.
xsession_framed() {
    xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | grep -q ' = '
}

# Waits until the window manager has framed window $1, so that activating it and the
# manager's key bindings work; fails after 10 s.
xsession_wait_managed() {
    xsession_wait_until "the window manager did not take window $1 over" "" xsession_framed "$1"
}
