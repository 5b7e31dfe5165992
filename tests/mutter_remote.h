// Test helper for the headless Wayland desktop (mutter, started by tools/with-servers.sh
// --wayland): input through mutter's own remote-desktop D-Bus API (pointer moves and buttons,
// keys), as a user's hand would give it, and pictures of the monitor through mutter's own
// screen-cast API (no portal, no consent) for checks and screenshots. One thread.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct MutterRemote;

// Opens a remote-desktop session with a screen-cast stream of the monitor "Meta-0" (absolute
// pointer moves are given against it). The session ends with close or when the process ends.
MutterRemote* mutter_remote_open(std::string* error);
// The pointer to (x, y) in monitor pixels.
bool mutter_remote_move(MutterRemote* r, double x, double y);
// The left button down or up.
bool mutter_remote_button(MutterRemote* r, bool down);
// A key press and release by X keysym (0xff0d Return, 0xff1b Escape, 0xff09 Tab, 0x20 space).
bool mutter_remote_key(MutterRemote* r, uint32_t keysym);
// The monitor's picture now, as 0xAARRGGBB words (w x h), waiting up to timeout_s for the
// stream; false when none came.
bool mutter_remote_picture(MutterRemote* r, std::vector<uint32_t>* pixels, int32_t* w, int32_t* h,
                           double timeout_s = 10);
// Answers the screen-cast portal's dialog once it shows (waiting up to timeout_s): picks the
// monitor and shares it, or cancels. False with *error set when it could not.
bool mutter_remote_answer_share_dialog(MutterRemote* r, bool share, double timeout_s, std::string* error);
// Whether the screen-cast portal's dialog shows now (its Share button, picked or not).
bool mutter_remote_share_dialog_shown(MutterRemote* r);
void mutter_remote_close(MutterRemote* r);

// A connection to the test session's PipeWire (XDG_RUNTIME_DIR/pipewire-0), as the portal
// would hand one over; -1 when there is none.
int pipewire_test_socket();
