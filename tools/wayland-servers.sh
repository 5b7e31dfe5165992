# Sourced by tools/with-servers.sh --wayland after dbus and PipeWire are up: starts a headless
# Wayland desktop (mutter, one virtual monitor of $size) and the desktop portal with its GNOME
# backend, appends their process ids to pids (stopped by the caller) and exports what a
# client of that desktop needs. A private HOME keeps the portal's permission store and the
# program's settings (and so its screen-cast restore token) inside the run.
mkdir -p "$runtime/home" "$runtime/config" "$runtime/data"
export HOME="$runtime/home" XDG_CONFIG_HOME="$runtime/config" XDG_DATA_HOME="$runtime/data"
export XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland WAYLAND_DISPLAY=wayland-k NO_AT_BRIDGE=1
export GSETTINGS_BACKEND=memory
# Services the bus starts on demand (the permission store) see the same session.
gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.UpdateActivationEnvironment \
    "{'HOME': '$HOME', 'XDG_CONFIG_HOME': '$XDG_CONFIG_HOME', 'XDG_DATA_HOME': '$XDG_DATA_HOME',
      'XDG_RUNTIME_DIR': '$XDG_RUNTIME_DIR', 'XDG_CURRENT_DESKTOP': 'GNOME', 'XDG_SESSION_TYPE': 'wayland',
      'WAYLAND_DISPLAY': 'wayland-k', 'GSETTINGS_BACKEND': 'memory', 'NO_AT_BRIDGE': '1'}" >/dev/null
x11_option=""
[ "${xwayland:-1}" = 1 ] || x11_option="--no-x11"
mutter --headless --wayland $x11_option --wayland-display=wayland-k --virtual-monitor "${size}@60" --sm-disable \
    >"$runtime/mutter.log" 2>&1 &
pids+=($!)
export KELO_TEST_MUTTER_PID=$!
for _ in $(seq 200); do [ -S "$runtime/wayland-k" ] && break; sleep 0.05; done
[ -S "$runtime/wayland-k" ] || { echo "with-servers: mutter did not start" >&2; cat "$runtime/mutter.log" >&2; exit 1; }
# XWayland, as in a desktop session, for X11 programs (SDL's window takes it when there is one).
# DISPLAY stays unset: a test opts in with these two.
for _ in $(seq 200); do
    [ "${xwayland:-1}" = 1 ] || break
    KELO_TEST_XWAYLAND_DISPLAY=$(sed -n 's/.*Using public X11 display \(:[0-9]*\).*/\1/p' "$runtime/mutter.log" | head -n1)
    KELO_TEST_XAUTHORITY=$(ls "$runtime"/.mutter-Xwaylandauth.* 2>/dev/null | head -n1)
    [ -n "$KELO_TEST_XWAYLAND_DISPLAY" ] && [ -n "$KELO_TEST_XAUTHORITY" ] && break
    sleep 0.05
done
if [ "${xwayland:-1}" = 1 ]; then
    [ -n "$KELO_TEST_XWAYLAND_DISPLAY" ] || { echo "with-servers: XWayland did not start" >&2; cat "$runtime/mutter.log" >&2; exit 1; }
    export KELO_TEST_XWAYLAND_DISPLAY KELO_TEST_XAUTHORITY
fi
# Each service is started here, not by the bus on demand, so that its process is ours to stop;
# `gdbus wait` watches for a name without starting anything. Mutter's screen-cast service is
# what the GNOME portal talks to.
gdbus wait --session --timeout 20 org.gnome.Mutter.ScreenCast ||
    { echo "with-servers: mutter's screen cast did not start" >&2; cat "$runtime/mutter.log" >&2; exit 1; }
[ "${shortcuts:-0}" = 0 ] || . "$(dirname "$0")/shortcut-servers.sh"
/usr/libexec/xdg-desktop-portal-gnome >"$runtime/portal-gnome.log" 2>&1 &
pids+=($!)
gdbus wait --session --timeout 20 org.freedesktop.impl.portal.desktop.gnome ||
    { echo "with-servers: the GNOME portal did not start" >&2; cat "$runtime/portal-gnome.log" >&2; exit 1; }
XDG_CURRENT_DESKTOP=${portal_desktops:-GNOME} /usr/libexec/xdg-desktop-portal >"$runtime/portal.log" 2>&1 &
pids+=($!)
gdbus wait --session --timeout 20 org.freedesktop.portal.Desktop ||
    { echo "with-servers: the desktop portal did not start" >&2; cat "$runtime/portal.log" >&2; exit 1; }
# The portal processes, for tests that take the portal away mid-recording (and mutter's, for
# benchmarks that count the compositor's processor time).
export KELO_TEST_PORTAL_PIDS="${pids[*]: -2}"
