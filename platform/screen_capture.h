// Capture of one monitor's desktop image, and the global pointer, for the recording thread.
// Contract (one capture object is driven by one thread only, the recording thread; the images
// it fills may be read by other threads as said below):
//  - screen_capture_open connects to the desktop, picks the monitor containing a point
//    (falling back to the primary one) and prepares SCREEN_CAPTURE_IMAGES CPU images, each
//    large enough for the whole monitor. Each failure has its own kind so the caller can
//    name it; screen_capture_open_error_text gives the backend's status text for it.
//  - screen_capture_wait waits up to timeout_ms while collecting what the desktop reports
//    meanwhile (changes, clicks, monitors coming and going). A time-out is its normal end;
//    other results: access lost (the desktop connection or the monitor went away;
//    screen_capture_regain may bring it back), ended (the user ended the capture through the
//    desktop itself - a Wayland desktop's own stop button for screen sharing: the recording
//    ends as at a stop, with no frame after it) or another error. A backend that is handed
//    desktop frames as they happen (desktop duplication) keeps the newest one meanwhile.
//  - screen_capture_changed tells whether a rectangle of the monitor may have changed since
//    the last grab: always true before the first grab, after a regain, and when the backend
//    cannot tell (then every grab is a new picture).
//  - Once a capture has ended, wait and grab keep saying so.
//  - screen_capture_grab copies a rectangle of the monitor as it is now (or as the newest
//    desktop frame shows it) into one of the images, as top-down 0xAARRGGBB pixels (alpha
//    undefined) described by a ScreenImage. Grabbing only the part a frame needs keeps the
//    cost to the desktop (the X server, the GPU copy) down on large monitors. An image keeps
//    its pixels until the same index is grabbed again or the capture regains access or is
//    closed; until then any thread may read it, so one image can be composed while the next
//    is grabbed into another.
//  - The image never contains the pointer; screen_capture_pointer reports it instead, in
//    desktop pixels, with the left button counted as down when it is down now or was
//    pressed at any moment since the previous call (so a click shorter than a frame is
//    not missed).
//  - Status texts (short, upper case, within the pixel font) for the open failures; the
//    Windows backend uses the names of its own services:
//      kind        Windows (DXGI)     Linux (X11)           Linux (Wayland portal)
//      NO_DESKTOP  "NO DXGI"          "NO X SERVER"         "NO SCREEN PORTAL"   no connection to the desktop
//      NO_MONITOR  "NO DISPLAY"       "NO DISPLAY"          "NO DISPLAY"         no monitor found
//      NO_DEVICE   "NO D3D11"         "SCREEN NOT 24-BIT"   "NO PIPEWIRE"        pixel format not capturable
//      DENIED      "CAPTURE DENIED"   "CAPTURE DENIED"      "CAPTURE DENIED"     reading the desktop refused
//      NO_BUFFER   "NO STAGING"       "NO SHARED MEMORY"    "OUT OF MEMORY"      the image buffers not made
//    On Wayland, DENIED is also the user refusing or cancelling the portal's dialog, and
//    screen_capture_open blocks while the dialog is open. Meanwhile it raises
//    ScreenCaptureOpening::asking_user; a stop requested meanwhile is taken once the user
//    has answered (the program never closes the dialog or the desktop's session under it)
//    and ends the open with STOPPED, which is no failure: nothing was recorded.
#pragma once
#include <atomic>
#include <cstdint>

struct ScreenCapture;

// Images a capture keeps: one being composed, two waiting for the composer, one being grabbed.
inline constexpr int SCREEN_CAPTURE_IMAGES = 4;

enum ScreenCaptureOpenError {
    SCREEN_CAPTURE_OPEN_OK = 0,
    SCREEN_CAPTURE_NO_DESKTOP,     // no connection to the desktop at all
    SCREEN_CAPTURE_NO_MONITOR,     // no monitor could be found
    SCREEN_CAPTURE_NO_DEVICE,      // the desktop's pixel format cannot be captured
    SCREEN_CAPTURE_DENIED,         // reading the desktop image was refused
    SCREEN_CAPTURE_NO_BUFFER,      // the image buffers could not be made
    SCREEN_CAPTURE_STOPPED,        // a stop was asked for while the desktop asked the user
};

// What the recording thread shares with an open that may wait for the user: the stop request
// it watches (the capture may watch it as long as it lives, wherever it waits for the desktop),
// and the flag it raises while the desktop asks the user (either may be null).
struct ScreenCaptureOpening {
    const std::atomic<int32_t>* stop;
    std::atomic<int32_t>* asking_user;
};

enum ScreenCaptureResult {
    SCREEN_CAPTURE_NEW_IMAGE = 0,
    SCREEN_CAPTURE_TIMEOUT,
    SCREEN_CAPTURE_ACCESS_LOST,
    SCREEN_CAPTURE_ERROR,
    SCREEN_CAPTURE_ENDED,  // the user ended the capture from the desktop: a stop, not a failure
};

struct ScreenCaptureMonitor {
    int32_t left, top, width, height;  // desktop pixels
};

// A rectangle of the monitor, relative to its top-left corner.
struct ScreenRect {
    int32_t x, y, w, h;
};

// One grabbed picture: pixel (x, y) of the monitor inside rect is
// pixels[(y - rect.y) * stride + (x - rect.x)].
struct ScreenImage {
    const uint32_t* pixels;
    int32_t stride;  // pixels from one row to the next
    ScreenRect rect;
};

// Opens the capture of the monitor containing (x, y); null with *error set on failure.
ScreenCapture* screen_capture_open(int32_t x, int32_t y, ScreenCaptureMonitor* monitor, ScreenCaptureOpenError* error,
                                   const ScreenCaptureOpening* opening = nullptr);
// The status text for an open failure (a fixed string; never null).
const char* screen_capture_open_error_text(ScreenCaptureOpenError error);
// Waits up to timeout_ms, taking in the desktop's reports; SCREEN_CAPTURE_TIMEOUT when all is well.
ScreenCaptureResult screen_capture_wait(ScreenCapture* capture, int timeout_ms);
// Whether rect (monitor-relative) may have changed since the last grab.
bool screen_capture_changed(ScreenCapture* capture, ScreenRect rect);
// Copies rect (clipped to the monitor) into image `index` (0 .. SCREEN_CAPTURE_IMAGES - 1) and
// describes it in *image. Results: a new image, access lost, ended, or another error.
ScreenCaptureResult screen_capture_grab(ScreenCapture* capture, int index, ScreenRect rect, ScreenImage* image);
// After access was lost: one attempt to get the same monitor back; true on success. Every
// image is invalid afterwards, so nothing may read them while this runs.
bool screen_capture_regain(ScreenCapture* capture);
// Pointer in desktop pixels and whether the left button is (or went) down since the last call.
bool screen_capture_pointer(ScreenCapture* capture, int32_t* x, int32_t* y, bool* left_down);
void screen_capture_close(ScreenCapture* capture);

// The pointer in desktop pixels, without an open capture (any thread); false when unknown.
bool screen_pointer_position(int32_t* x, int32_t* y);
