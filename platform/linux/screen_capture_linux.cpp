// Chooses the screen-capture backend for the session the program runs in (X11 or the
// Wayland portal) and forwards the contract's calls to it. Recording thread, as the contract.
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/linux/screen_capture_linux.h"

struct ScreenCapture {
    X11ScreenCapture* x11;
    PortalScreenCapture* portal;
};

ScreenCapture* screen_capture_open(int32_t x, int32_t y, ScreenCaptureMonitor* monitor, ScreenCaptureOpenError* error,
                                   const ScreenCaptureOpening* opening) {
    ScreenCapture* c = new (std::nothrow) ScreenCapture{};
    if (!c) {
        if (error) *error = SCREEN_CAPTURE_NO_BUFFER;
        return nullptr;
    }
    // The portal hands over the monitor the user picks in its dialog; (x, y) does not choose it.
    if (linux_session_is_wayland()) c->portal = portal_screen_capture_open(monitor, error, opening);
    else c->x11 = x11_screen_capture_open(x, y, monitor, error);
    if (!c->portal && !c->x11) {
        delete c;
        return nullptr;
    }
    return c;
}

const char* screen_capture_open_error_text(ScreenCaptureOpenError error) {
    return linux_session_is_wayland() ? portal_screen_capture_open_error_text(error)
                                      : x11_screen_capture_open_error_text(error);
}

ScreenCaptureResult screen_capture_wait(ScreenCapture* c, int timeout_ms) {
    if (!c) return SCREEN_CAPTURE_ACCESS_LOST;
    return c->portal ? portal_screen_capture_wait(c->portal, timeout_ms) : x11_screen_capture_wait(c->x11, timeout_ms);
}

bool screen_capture_changed(ScreenCapture* c, ScreenRect rect) {
    if (!c) return true;
    return c->portal ? portal_screen_capture_changed(c->portal, rect) : x11_screen_capture_changed(c->x11, rect);
}

ScreenCaptureResult screen_capture_grab(ScreenCapture* c, int index, ScreenRect rect, ScreenImage* image) {
    if (!c) return SCREEN_CAPTURE_ACCESS_LOST;
    return c->portal ? portal_screen_capture_grab(c->portal, index, rect, image)
                     : x11_screen_capture_grab(c->x11, index, rect, image);
}

bool screen_capture_regain(ScreenCapture* c) {
    if (!c) return false;
    return c->portal ? portal_screen_capture_regain(c->portal) : x11_screen_capture_regain(c->x11);
}

bool screen_capture_pointer(ScreenCapture* c, int32_t* x, int32_t* y, bool* left_down) {
    if (!c) return false;
    return c->portal ? portal_screen_capture_pointer(c->portal, x, y, left_down)
                     : x11_screen_capture_pointer(c->x11, x, y, left_down);
}

void screen_capture_close(ScreenCapture* c) {
    if (!c) return;
    if (c->portal) portal_screen_capture_close(c->portal);
    if (c->x11) x11_screen_capture_close(c->x11);
    delete c;
}

bool screen_pointer_position(int32_t* x, int32_t* y) {
    // On Wayland an X client sees the pointer only over X windows, so an answer would be stale;
    // the portal's cursor metadata gives it once a recording runs.
    if (linux_session_is_wayland()) return false;
    return x11_screen_pointer_position(x, y);
}
