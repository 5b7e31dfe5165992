// Monitors, DPI, the animation preference, the double-click time and capture exclusion of
// windows. Main thread, except platform_monitors, which the recording thread may call too.
// Contract: monitors are in virtual-desktop pixels with the primary one first; the DPI
// scale is 1.0 when unknown; "unknown" is a valid answer for reduce-motion; excluding a
// window from capture may be a no-op where the system cannot do it (X11), in which case
// callers keep their windows out of the recorded area instead.
#pragma once
#include <cstdint>

struct SDL_Window;

struct PlatformMonitor {
    int x, y, w, h;
    bool primary;
};

// Fills up to max monitors; returns how many there are (at most max), 0 on failure.
int platform_monitors(PlatformMonitor* out, int max);
// The window's DPI divided by 96; 1.0 when it cannot be read.
float platform_window_dpi_scale(SDL_Window* window);
// True and *reduce set when the desktop tells (for the window's display) whether
// animations are wanted; false when unknown.
bool platform_reduce_motion(SDL_Window* window, bool* reduce);
// The desktop's double-click time in milliseconds (for the window's display).
int32_t platform_double_click_ms(SDL_Window* window);
// Keeps the window out of screen captures where the system supports it; false otherwise.
bool platform_exclude_from_capture(SDL_Window* window);
// True where the system moves and resizes windows in a modal loop that blocks the program's
// event loop (Windows); false where the program keeps running meanwhile (X11).
bool platform_window_moves_block_loop();
// True where a press on an area the hit test calls draggable goes to the window manager and
// never reaches the program (X11): the program then keeps its caption presses (the hit test
// calls them normal), recognises the double click itself and starts the move with
// platform_window_begin_move once the pointer drags. False where the system moves and
// maximizes from the caption itself (Windows).
bool platform_caption_presses_go_to_window_manager();
// Hands the window to the window manager for a move with the left button, which is held now;
// false when it could not be asked (or the button is up already). Only where caption presses
// go to the window manager.
bool platform_window_begin_move(SDL_Window* window);
// Makes the borderless window, when maximized, cover its monitor's work area (the taskbar
// stays visible) instead of the whole screen. Call once before the window is first shown. True
// when in place or when the window manager already does it (X11); false when it could not be set.
bool platform_maximize_to_work_area(SDL_Window* window);
// True where a hidden window can always be brought back from outside the program (the tray, a
// global hotkey); false where neither is certain (a Wayland desktop): there a window that steps
// aside minimizes instead, so the desktop's dock or task list still brings it back.
bool platform_hidden_window_reachable();
// Shows the window (from hidden or minimized) in front, on the user's request from outside it
// (the tray, a second start of the program): on the desktop the user is looking at, with the
// keyboard focus.
void platform_window_bring_back(SDL_Window* window);
// Shows the hidden window where it was without taking the keyboard focus or rising above the
// active window: it comes back by itself (after a recording it stepped aside for) while the
// user may be typing elsewhere.
void platform_window_return(SDL_Window* window);
// Lets go of the mouse buttons the program still counts as held in the window. Called as the
// window hides: the release of a press that hid it goes elsewhere, and the window would come
// back with the button held (and ignore the next press as one it already has).
void platform_window_release_pointer(SDL_Window* window);
// Keeps the loss of the window's connection to the desktop (the X server gone) from ending the
// program on the spot, inside whatever call met it: platform_display_lost() turns true instead,
// and the main loop ends the program in order, a running recording finished. Where the system
// has no such connection to lose, nothing is watched and the answer stays false.
void platform_watch_display(SDL_Window* window);
bool platform_display_lost();
