// X connections of the program's own that must outlive the X server. When the server goes away
// (or a connection is killed with xkill) Xlib ends the whole process from inside whichever call
// met the loss, on whatever thread; a watched connection instead tells its owner, whose calls on
// it then return at once, so a recording can still be finished and the program end in order.
// Any thread.
#pragma once
#include <X11/Xlib.h>

// `lost` runs once, inside the Xlib call that met the loss, on that call's thread: it may only
// note the fact (set a flag, wake a waiter).
void x11_connection_watch(Display* display, void (*lost)(void* user), void* user);
// Before XCloseDisplay of a watched connection.
void x11_connection_unwatch(Display* display);
