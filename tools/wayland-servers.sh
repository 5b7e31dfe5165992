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
if [ "${scale:-1}" != 1 ]; then
    # The monitor's scale as GNOME's display settings set it: mutter's DisplayConfig, for this
    # run only. The mode's name and the configuration's serial come from the current state.
    display_config() {
        gdbus call --session --dest org.gnome.Mutter.DisplayConfig --object-path /org/gnome/Mutter/DisplayConfig \
            --method "org.gnome.Mutter.DisplayConfig.$1" "${@:2}"
    }
    state=$(display_config GetCurrentState)
    serial=$(sed -n 's/^(uint32 \([0-9]*\),.*/\1/p' <<<"$state")
    mode=$(grep -o "'[0-9]*x[0-9]*@[0-9.]*'" <<<"$state" | head -n1)
    display_config ApplyMonitorsConfig "$serial" 1 "[(0, 0, $scale.0, 0, true, [('Meta-0', $mode, {})])]" "{}" \
        >/dev/null || { echo "with-servers: mutter refused scale $scale at $size" >&2; exit 1; }
    display_config GetCurrentState | grep -q "\[(0, 0, $scale.0," ||
        { echo "with-servers: the monitor did not take scale $scale" >&2; exit 1; }
    # What GNOME's settings daemon tells X11 programs of a scaled desktop.
    [ "${xwayland:-1}" = 0 ] || echo "Xft.dpi: $((96 * scale))" |
        DISPLAY=$KELO_TEST_XWAYLAND_DISPLAY XAUTHORITY=$KELO_TEST_XAUTHORITY xrdb -nocpp -merge ||
        { echo "with-servers: XWayland did not take Xft.dpi" >&2; exit 1; }
fi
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
