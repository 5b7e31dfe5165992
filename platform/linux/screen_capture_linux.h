// The two Linux screen-capture backends behind platform/screen_capture.h: X11 sessions read the
// root window, Wayland sessions go through the desktop's screen-cast portal and PipeWire.
// screen_capture_linux.cpp picks one per session. Same threads as the contract.
#pragma once
#include <cstdint>

#include "platform/linux/session_linux.h"
#include "platform/screen_capture.h"


struct X11ScreenCapture;
X11ScreenCapture* x11_screen_capture_open(int32_t x, int32_t y, ScreenCaptureMonitor* monitor,
                                          ScreenCaptureOpenError* error);
const char* x11_screen_capture_open_error_text(ScreenCaptureOpenError error);
ScreenCaptureResult x11_screen_capture_wait(X11ScreenCapture* capture, int timeout_ms);
bool x11_screen_capture_changed(X11ScreenCapture* capture, ScreenRect rect);
ScreenCaptureResult x11_screen_capture_grab(X11ScreenCapture* capture, int index, ScreenRect rect, ScreenImage* image);
bool x11_screen_capture_regain(X11ScreenCapture* capture);
bool x11_screen_capture_pointer(X11ScreenCapture* capture, int32_t* x, int32_t* y, bool* left_down);
void x11_screen_capture_close(X11ScreenCapture* capture);
bool x11_screen_pointer_position(int32_t* x, int32_t* y);

// The portal backend. Opening asks the portal for a monitor (its dialog, or none with a
// stored restore token) and may block while the user answers. No pointer buttons: Wayland
// gives applications none outside their own windows.
struct PortalScreenCapture;
PortalScreenCapture* portal_screen_capture_open(ScreenCaptureMonitor* monitor, ScreenCaptureOpenError* error,
                                                const ScreenCaptureOpening* opening);
const char* portal_screen_capture_open_error_text(ScreenCaptureOpenError error);
ScreenCaptureResult portal_screen_capture_wait(PortalScreenCapture* capture, int timeout_ms);
bool portal_screen_capture_changed(PortalScreenCapture* capture, ScreenRect rect);
ScreenCaptureResult portal_screen_capture_grab(PortalScreenCapture* capture, int index, ScreenRect rect,
                                               ScreenImage* image);
bool portal_screen_capture_regain(PortalScreenCapture* capture);
bool portal_screen_capture_pointer(PortalScreenCapture* capture, int32_t* x, int32_t* y, bool* left_down);
void portal_screen_capture_close(PortalScreenCapture* capture);

// The file (beside the settings file) that keeps the portal's restore token, so later
// recordings start without the dialog; false when no settings folder can be named.
bool portal_restore_token_path(char* out, size_t capacity);
