# Shared by the screenshot script and the package test: a private X server (and, when asked,
# a window manager) that never touches the user's desktop. Source it from a bash script
# that runs with set -euo pipefail and calls xsession_stop from its EXIT trap.

XSESSION_PIDS=()

# Starts Xvfb on a free display number and exports DISPLAY. $1: a scratch folder.
xsession_start_x() {
    local scratch=$1 waited=0
    # -displayfd lets the server pick a free display itself and tell us once it accepts
    # clients, so parallel runs never race for a number.
    Xvfb -displayfd 3 -screen 0 640x480x24 -nolisten tcp -noreset \
        3>"$scratch/display" 2>"$scratch/xvfb.log" &
    XSESSION_PIDS+=($!)
    until [ -s "$scratch/display" ]; do
        if [ $waited -ge 100 ]; then
            echo "Xvfb did not start:" >&2
            cat "$scratch/xvfb.log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
    DISPLAY=":$(tr -d '[:space:]' <"$scratch/display")"
    export DISPLAY
}

# Starts openbox on $DISPLAY and waits until it has taken over as the window manager.
xsession_start_wm() {
    local scratch=$1 waited=0
    openbox --sm-disable >"$scratch/openbox.log" 2>&1 &
    XSESSION_PIDS+=($!)
    until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; do
        if [ $waited -ge 100 ]; then
            echo "openbox did not start:" >&2
            cat "$scratch/openbox.log" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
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

# Waits until the window manager has framed window $1, so that activating it and the
# manager's key bindings work; fails after 10 s.
xsession_wait_managed() {
    local waited=0
    until xprop -id "$1" _NET_FRAME_EXTENTS 2>/dev/null | grep -q ' = '; do
        if [ $waited -ge 100 ]; then
            echo "the window manager did not take window $1 over" >&2
            return 1
        fi
        sleep 0.1
        waited=$((waited + 1))
    done
}
