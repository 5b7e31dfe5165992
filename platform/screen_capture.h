// Capture of one monitor's desktop image, and the global pointer, for the recording thread.
// Contract (one capture object is used by one thread only, the recording thread):
//  - screen_capture_open connects to the desktop, picks the monitor containing a point
//    (falling back to the primary one) and prepares a CPU copy of that monitor's W x H
//    image. Each failure has its own kind so the caller can name it.
//  - screen_capture_acquire waits at most timeout_ms for the desktop to change and, when
//    it did, copies the whole monitor into the caller's W x H image as top-down
//    0xAARRGGBB pixels (alpha undefined). Results: a new image, a time-out (nothing
//    changed; the image is untouched), access lost (the desktop connection or the monitor
//    went away; screen_capture_regain may bring it back), or another error.
//  - The image never contains the pointer; screen_capture_pointer reports it instead, in
//    desktop pixels, with the left button counted as down when it is down now or was
//    pressed at any moment since the previous call (so a click shorter than a frame is
//    not missed).
//  - A backend may hold a change until the time-out ends, so that a desktop changing faster
//    than the frames are taken is copied once per frame, as late (as new) as possible.
//  - A backend may wait by polling when the desktop cannot tell it about changes; then
//    every acquisition after its time-out is a new image.
#pragma once
#include <cstdint>

struct ScreenCapture;

enum ScreenCaptureOpenError {
    SCREEN_CAPTURE_OPEN_OK = 0,
    SCREEN_CAPTURE_NO_DESKTOP,     // no connection to the desktop at all
    SCREEN_CAPTURE_NO_MONITOR,     // no monitor could be found
    SCREEN_CAPTURE_NO_DEVICE,      // the desktop's pixel format cannot be captured
    SCREEN_CAPTURE_DENIED,         // reading the desktop image was refused
    SCREEN_CAPTURE_NO_BUFFER,      // the shared image buffer could not be made
};

enum ScreenCaptureResult {
    SCREEN_CAPTURE_NEW_IMAGE = 0,
    SCREEN_CAPTURE_TIMEOUT,
    SCREEN_CAPTURE_ACCESS_LOST,
    SCREEN_CAPTURE_ERROR,
};

struct ScreenCaptureMonitor {
    int32_t left, top, width, height;  // desktop pixels
};

// Opens the capture of the monitor containing (x, y); null with *error set on failure.
ScreenCapture* screen_capture_open(int32_t x, int32_t y, ScreenCaptureMonitor* monitor,
                                   ScreenCaptureOpenError* error);
// Waits up to timeout_ms for a change and copies the monitor into image (W x H, packed).
ScreenCaptureResult screen_capture_acquire(ScreenCapture* capture, int timeout_ms, uint32_t* image);
// After access was lost: one attempt to get the same monitor back; true on success.
bool screen_capture_regain(ScreenCapture* capture);
// Pointer in desktop pixels and whether the left button is (or went) down since the last call.
bool screen_capture_pointer(ScreenCapture* capture, int32_t* x, int32_t* y, bool* left_down);
void screen_capture_close(ScreenCapture* capture);

// The pointer in desktop pixels, without an open capture (any thread); false when unknown.
bool screen_pointer_position(int32_t* x, int32_t* y);
