# Sourced by tools/wayland-servers.sh for tools/with-servers.sh --shortcuts, before the desktop
# portal starts: KDE's global-shortcut service (kglobalaccel5) and KDE's portal backend, which
# give the portal global shortcuts beside GNOME's screen cast. Without a KDE compositor
# kglobalaccel reads the keys from an X server of its own that stands for the keyboard: tests
# type there (DISPLAY=$KELO_TEST_SHORTCUT_KEYBOARD xdotool ...); the program under test does
# not see it. Appends the process ids to pids.
exec 4>"$runtime/keyboard-display"
Xvfb -displayfd 4 -screen 0 640x480x24 -noreset -nolisten tcp >"$runtime/keyboard-xvfb.log" 2>&1 &
pids+=($!)
exec 4>&-
for _ in $(seq 100); do [ -s "$runtime/keyboard-display" ] && break; sleep 0.05; done
[ -s "$runtime/keyboard-display" ] ||
    { echo "with-servers: the keyboard's X server did not start" >&2; cat "$runtime/keyboard-xvfb.log" >&2; exit 1; }
export KELO_TEST_SHORTCUT_KEYBOARD=":$(head -n1 "$runtime/keyboard-display")"
DISPLAY=$KELO_TEST_SHORTCUT_KEYBOARD QT_QPA_PLATFORM=xcb kglobalaccel5 >"$runtime/kglobalaccel.log" 2>&1 &
pids+=($!)
gdbus wait --session --timeout 20 org.kde.kglobalaccel ||
    { echo "with-servers: kglobalaccel did not start" >&2; cat "$runtime/kglobalaccel.log" >&2; exit 1; }
# The backend's own path, as the bus would start it.
kde_portal=$(sed -n 's/^Exec=//p' /usr/share/dbus-1/services/org.freedesktop.impl.portal.desktop.kde.service)
# It offers global shortcuts only inside a KDE session.
XDG_CURRENT_DESKTOP=KDE QT_QPA_PLATFORM=offscreen "$kde_portal" >"$runtime/portal-kde.log" 2>&1 &
pids+=($!)
gdbus wait --session --timeout 20 org.freedesktop.impl.portal.desktop.kde ||
    { echo "with-servers: the KDE portal did not start" >&2; cat "$runtime/portal-kde.log" >&2; exit 1; }
# For tests that take the desktop's portal away and start it again.
export KELO_TEST_KDE_PORTAL_PID=$! KELO_TEST_KDE_PORTAL="$kde_portal"
# GNOME's backends first (the screen cast), KDE's for what GNOME lacks (the global shortcuts).
portal_desktops=GNOME:KDE
