#!/usr/bin/env bash
# Runs a command inside a private virtual screen (Xvfb) and a private audio server
# (PipeWire with its pulse server), then stops both by process id.  Every call gets
# its own display number and runtime folder, so several runs can share a machine.
#
#   tools/with-servers.sh [--size WxH] [--wayland | --wayland-only] [--scale N] [--shortcuts] COMMAND [ARGS...]
#
# Inside the command: DISPLAY, XDG_RUNTIME_DIR, PULSE_SERVER and
# DBUS_SESSION_BUS_ADDRESS point at the private servers; the default sink is the
# null sink "kelo_sys" (system sound) and the default source "kelo_mic" (microphone),
# which hears what is played into the null sink "kelo_mic_feed".  KELO_TEST_SERVERS=1 is set.
# --wayland: a headless Wayland desktop (mutter) with the screen-cast portal instead of Xvfb;
# DISPLAY is unset and WAYLAND_DISPLAY, XDG_SESSION_TYPE=wayland and a private HOME are set;
# the desktop's XWayland is at KELO_TEST_XWAYLAND_DISPLAY with KELO_TEST_XAUTHORITY.
# --wayland-only: the same desktop without XWayland, as a session that runs none: every window
# is a Wayland window, and KELO_TEST_XWAYLAND_DISPLAY stays unset.
# --scale N: the Wayland desktop's monitor at a whole scale N (2 for a 200 % desktop), as GNOME's
# display settings set it; X11 programs on its XWayland are told the matching Xft.dpi, as GNOME's
# settings daemon tells them. The monitor must leave at least 800 x 480 desktop pixels.
# --shortcuts: --wayland with global shortcuts in the portal (tools/shortcut-servers.sh).
set -u
size=1920x1080
wayland=0
xwayland=1
scale=1
shortcuts=0
while [ $# -gt 0 ]; do
    case "$1" in
    --size) size=$2; shift 2 ;;
    --wayland) wayland=1; shift ;;
    --wayland-only) wayland=1; xwayland=0; shift ;;
    --scale) scale=$2; shift 2 ;;
    --shortcuts) wayland=1; shortcuts=1; shift ;;
    *) break ;;
    esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--size WxH] [--wayland | --wayland-only] [--scale N] [--shortcuts] COMMAND..." >&2; exit 2; }

runtime=$(mktemp -d /tmp/kelo-servers.XXXXXX)
chmod 700 "$runtime"
pids=()
cleanup() {
    for ((i=${#pids[@]}-1; i>=0; i--)); do kill "${pids[i]}" 2>/dev/null; done
    for p in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
        kill -9 "$p" 2>/dev/null
    done
    # The document portal (started by the desktop portal) mounts itself inside the runtime folder.
    [ -d "$runtime/doc" ] && fusermount3 -uz "$runtime/doc" 2>/dev/null
    rm -rf "$runtime"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The desktop the outer session may run must not leak in: each run names its own.
unset WAYLAND_DISPLAY DISPLAY XDG_SESSION_TYPE
if [ $wayland = 0 ]; then
# Xvfb picks a free display itself and reports it on the given descriptor.
exec 3>"$runtime/display"
# -noreset: Xvfb would otherwise reset (and move the pointer) whenever its last client leaves.
Xvfb -displayfd 3 -screen 0 "${size}x24" -noreset -nolisten tcp +extension MIT-SHM +extension DAMAGE +extension RANDR \
    >"$runtime/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
for _ in $(seq 100); do [ -s "$runtime/display" ] && break; sleep 0.05; done
[ -s "$runtime/display" ] || { echo "with-servers: Xvfb did not start" >&2; cat "$runtime/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$runtime/display")"
fi

export XDG_RUNTIME_DIR="$runtime"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$runtime/bus"
dbus-daemon --session --address="$DBUS_SESSION_BUS_ADDRESS" --nofork --nopidfile >"$runtime/dbus.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$runtime/bus" ] && break; sleep 0.05; done
pipewire >"$runtime/pipewire.log" 2>&1 &
pids+=($!)
# Tests that hold the sound server up (SIGSTOP) find it by these.
export KELO_TEST_PIPEWIRE_PID=$!
for _ in $(seq 100); do [ -S "$runtime/pipewire-0" ] && break; sleep 0.05; done
wireplumber >"$runtime/wireplumber.log" 2>&1 &
pids+=($!)
pipewire-pulse >"$runtime/pipewire-pulse.log" 2>&1 &
pids+=($!)
export KELO_TEST_PIPEWIRE_PULSE_PID=$!
export PULSE_SERVER="unix:$runtime/pulse/native"
audio_ok=0
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && { audio_ok=1; break; }; sleep 0.1; done
if [ $audio_ok = 1 ]; then
    pactl load-module module-null-sink sink_name=kelo_sys >/dev/null
    # A source fed like a sink (paplay), without the dropouts of a player linked into a
    # virtual source by hand.
    pactl load-module module-null-sink sink_name=kelo_mic_feed >/dev/null
    pactl load-module module-remap-source source_name=kelo_mic master=kelo_mic_feed.monitor >/dev/null
    for _ in $(seq 50); do
        pactl list short sinks | grep -q kelo_sys && pactl list short sources | grep -q kelo_mic && break
        sleep 0.1
    done
    pactl set-default-sink kelo_sys
    pactl set-default-source kelo_mic
else
    echo "with-servers: audio server did not start; tests that need sound will fail" >&2
fi
[ $wayland = 0 ] || . "$(dirname "$0")/wayland-servers.sh"
export KELO_TEST_SERVERS=1
"$@"
