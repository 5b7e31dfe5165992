// Desktop capture for the older capture interface (screen_capture_acquire), which the
// duplication backend does not fill: every call answers that capture is missing, so a
// recording fails at once with the engine's own text ("NO DXGI"); nothing pretends to record.
// Only the pointer position is real. Any thread.
#include <windows.h>

#include "platform/screen_capture.h"

ScreenCapture* screen_capture_open(int32_t, int32_t, ScreenCaptureMonitor*, ScreenCaptureOpenError* error) {
    if (error) *error = SCREEN_CAPTURE_NO_DESKTOP;
    return nullptr;
}

ScreenCaptureResult screen_capture_acquire(ScreenCapture*, int, uint32_t*) { return SCREEN_CAPTURE_ERROR; }

bool screen_capture_regain(ScreenCapture*) { return false; }

bool screen_capture_pointer(ScreenCapture*, int32_t*, int32_t*, bool*) { return false; }

void screen_capture_close(ScreenCapture*) {}

bool screen_pointer_position(int32_t* x, int32_t* y) {
    POINT p;
    if (!x || !y || !GetCursorPos(&p)) return false;
    *x = p.x;
    *y = p.y;
    return true;
}
