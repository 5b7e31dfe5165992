// What kind of desktop session the program runs in. Any thread.
#pragma once

// A Wayland session: WAYLAND_DISPLAY set or XDG_SESSION_TYPE=wayland. There XWayland refuses
// to hand out the desktop's pixels (only the portal can record it), X11 key grabs are not
// global and no tray is certain.
bool linux_session_is_wayland();
