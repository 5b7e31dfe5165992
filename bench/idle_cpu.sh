#!/usr/bin/env bash
# CPU of the idle main window: visible (pointer outside, resting inside, on a button, moving
# inside), minimized (through a window manager, openbox) and hidden to the tray, on a virtual
# screen; first the floor, an SDL window whose loop only waits for events.
#   bench/idle_cpu.sh [build-dir] [seconds]      (runs itself inside tools/with-servers.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
secs=${2:-10}
if [ -z "${KELO_TEST_SERVERS:-}" ]; then exec "$root/tools/with-servers.sh" "$0" "$build" "$secs"; fi
work=$(mktemp -d /tmp/kelo-idle.XXXXXX)
export APPDATA=$work HOME=$work
pid= wm=
finish() {
    if [ -n "$pid" ]; then kill -TERM "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
    if [ -n "$wm" ]; then kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap finish EXIT

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
for _ in $(seq 100); do xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break; sleep 0.1; done
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
measure() {  # prints the process's CPU in percent of one core over $1 seconds
    local a b
    a=$(cpu_ticks); sleep "$1"; b=$(cpu_ticks)
    echo "scale=1; ($b - $a) * 100 / ($(getconf CLK_TCK) * $1)" | bc
}
"$build/empty_sdl_loop" &
pid=$!
sleep 2
echo "renderer: ${SDL_RENDER_DRIVER:-SDL default}; load: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "empty SDL loop:        $(measure "$secs") % of a core"
kill -TERM "$pid"; wait "$pid" 2>/dev/null || true
"$build/kelo" &
pid=$!
id=
for _ in $(seq 100); do id=$(xdotool search --onlyvisible --name '^KELO$' 2>/dev/null | head -n1) && [ -n "$id" ] && break; sleep 0.1; done
[ -n "$id" ] || { echo "no KELO window" >&2; exit 1; }
wait_state() {  # waits until the window's _NET_WM_STATE does ($1 = yes) or does not contain HIDDEN
    for _ in $(seq 100); do
        if xprop -id "$id" _NET_WM_STATE | grep -q HIDDEN; then [ "$1" = yes ] && return 0
        else [ "$1" = no ] && return 0; fi
        sleep 0.1
    done
    echo "the window manager did not change the window's state" >&2; exit 1
}
sleep 2
echo "visible idle window:   $(measure "$secs") % of a core"
# The pointer inside: the program's own cursor is drawn every frame (the window has the focus,
# as after a click).
xdotool windowactivate --sync "$id" 2>/dev/null || xdotool windowfocus --sync "$id"
eval "$(xdotool getwindowgeometry --shell "$id")"
pointer() { xdotool mousemove "$((X + $1 - 1))" "$((Y + $2))"; xdotool mousemove_relative 1 0; sleep 1; }
pointer 100 380
echo "pointer resting inside: $(measure "$secs") % of a core"
pointer 280 120
echo "pointer on a button:    $(measure "$secs") % of a core"
# Circling over the window, 60 moves a second: the trail stays full.
( for i in $(seq 600); do xdotool mousemove "$((X + 180 + (i % 40) * 5))" "$((Y + 300 + (i % 20) * 3))"; sleep 0.016; done ) &
mover=$!
sleep 1
echo "pointer moving inside:  $(measure 8) % of a core"
wait $mover
xdotool mousemove 1900 1060
xdotool windowminimize "$id"
wait_state yes
sleep 1
echo "minimized window:      $(measure "$secs") % of a core"
xdotool windowactivate "$id" 2>/dev/null || xdotool windowmap "$id"
wait_state no
sleep 1
xdotool key --window "$id" Escape 2>/dev/null
sleep 1
echo "hidden window:         $(measure "$secs") % of a core"
