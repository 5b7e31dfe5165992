// XSETTINGS: the values a desktop's settings manager publishes to every X client. Any
// thread, on the caller's connection.
#pragma once
#include <X11/Xlib.h>

#include <cstdint>

// Looks up an integer entry; false when there is no settings manager or no such entry.
bool xsettings_int(Display* display, const char* name, int32_t* result);

// The desktop's double-click time in milliseconds (Net/DoubleClickTime), else the usual 400.
int32_t x11_double_click_ms(Display* display);
