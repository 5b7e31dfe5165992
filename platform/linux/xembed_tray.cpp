// The tray icon in an XEmbed system tray (_NET_SYSTEM_TRAY_S<n>), its hover tip, and the
// popup menu drawn in the program's look. Used when no StatusNotifierWatcher is on the bus.
// Hotkey thread.
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/linux/desktop_linux.h"
#include "platform/linux/xsettings.h"

namespace {

// Puts a small window of the program into the tray that owns the tray selection, then turns X
// events and timer deadlines into drawing, a tip, a menu and handler calls. xembed_dock builds the
// window and asks the tray to take it; xembed_event then routes events by window to the menu, the
// tip or the icon, while xembed_next_timer and xembed_timers drive the delayed tip and the
// repeated grabs. All state lives in DesktopIntegration, where a window of None means that part is
// not there. A lost tray must go through xembed_undock before a new dock, because xembed_dock does
// nothing while docked is set.
constexpr long SYSTEM_TRAY_REQUEST_DOCK = 0;
constexpr long XEMBED_MAPPED = 1;
// Largest distance in pixels, per axis and inclusive, between the two presses of a double click.
constexpr int DOUBLE_CLICK_SLOP = 4;
constexpr double TIP_DELAY_S = 0.6;
// Another client may hold the pointer for a moment (the tray itself after the click); the
// menu asks again every 20 ms for one second.
constexpr int MENU_GRAB_TRIES = 50;
constexpr double MENU_GRAB_RETRY_S = 0.02;
// Trays give icons a few dozen pixels; anything larger is drawn at this size in its corner.
constexpr int ICON_MAX_SIDE = 512;

void set_names(DesktopIntegration* d, Window w, const char* name) {
    XStoreName(d->x, w, name);
    XChangeProperty(d->x, w, d->atom_wm_name, d->atom_utf8, 8, PropModeReplace, (const unsigned char*)name,
                    (int)strlen(name));
    // The class tells the tray's windows apart from the main window of the same name.
    XClassHint hint{(char*)"kelo", (char*)"KeloTray"};
    XSetClassHint(d->x, w, &hint);
    // Xlib takes format 32 property data as an array of long, even where long has 64 bits, so the
    // pid is widened before its address is passed.
    long pid = (long)getpid();
    XChangeProperty(d->x, w, d->atom_wm_pid, XA_CARDINAL, 32, PropModeReplace, (const unsigned char*)&pid, 1);
}

void set_window_type(DesktopIntegration* d, Window w, Atom type) {
    XChangeProperty(d->x, w, d->atom_window_type, XA_ATOM, 32, PropModeReplace, (const unsigned char*)&type, 1);
}

// The ARGB visual the tray asks for, if it names one.
Visual* tray_visual(DesktopIntegration* d, Window manager, int* depth) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Visual* visual = nullptr;
    if (XGetWindowProperty(d->x, manager, d->atom_tray_visual, 0, 1, False, XA_VISUALID, &type, &format, &count,
                           &after, &data) == Success &&
        data && count == 1 && format == 32) {
        XVisualInfo want{};
        // Format 32 data comes back as unsigned long items, not as 32-bit ones, hence the cast.
        want.visualid = (VisualID) * (unsigned long*)data;
        want.screen = d->screen;
        int n = 0;
        XVisualInfo* info = XGetVisualInfo(d->x, VisualIDMask | VisualScreenMask, &want, &n);
        if (info && n > 0) {
            // The Visual belongs to the display connection, so it stays valid after the info list
            // is freed.
            visual = info[0].visual;
            *depth = info[0].depth;
        }
        if (info) XFree(info);
    }
    if (data) XFree(data);
    return visual;
}

// Gives the monitor that holds the point, with right and bottom exclusive. The root window's size
// is filled in first and stays when no monitor contains the point, so the outputs are set even
// then.
void monitor_bounds(DesktopIntegration* d, int x, int y, int* left, int* top, int* right, int* bottom) {
    XWindowAttributes root{};
    XGetWindowAttributes(d->x, d->root, &root);
    *left = 0;
    *top = 0;
    *right = root.width;
    *bottom = root.height;
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d->x, d->root, True, &n);
    for (int i = 0; monitors && i < n; i++) {
        const XRRMonitorInfo& m = monitors[i];
        if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height) {
            *left = m.x;
            *top = m.y;
            *right = m.x + m.width;
            *bottom = m.y + m.height;
            break;
        }
    }
    if (monitors) XRRFreeMonitors(monitors);
}

// Places a w x h popup at the point, flipped left or up where it would leave the monitor.
void place_popup(DesktopIntegration* d, int px, int py, int w, int h, int* x, int* y) {
    int left, top, right, bottom;
    monitor_bounds(d, px, py, &left, &top, &right, &bottom);
    *x = px + w > right ? px - w : px;
    *y = py + h > bottom ? py - h : py;
    if (*x + w > right) *x = right - w;
    if (*y + h > bottom) *y = bottom - h;
    if (*x < left) *x = left;
    if (*y < top) *y = top;
}

// Override-redirect keeps the window manager from placing or decorating the popup. Visual and
// depth come from the root window, which is why the tip and menu pictures are put with the
// screen's default visual and depth. Names and type are set before mapping, so they are there when
// the window appears.
Window create_popup(DesktopIntegration* d, int x, int y, int w, int h, long events, const char* name, Atom type) {
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.save_under = True;
    attrs.event_mask = events;
    attrs.background_pixel = BlackPixel(d->x, d->screen);
    Window window = XCreateWindow(d->x, d->root, x, y, (unsigned)w, (unsigned)h, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect | CWSaveUnder | CWEventMask | CWBackPixel, &attrs);
    set_names(d, window, name);
    set_window_type(d, window, type);
    XMapRaised(d->x, window);
    return window;
}

// Trays size an embedded icon from its size hints along the free direction and fill the
// other: asking for a square of the given side keeps the picture square.
void set_icon_size_hint(DesktopIntegration* d, Window icon, int side) {
    // Remembered so that a later ConfigureNotify can tell the side we asked for from the side the
    // tray chose.
    d->icon_hint = side;
    XSizeHints hints{};
    hints.flags = PMinSize | PBaseSize;
    hints.min_width = hints.min_height = hints.base_width = hints.base_height = side;
    XSetWMNormalHints(d->x, icon, &hints);
}

// Also cancels a tip that is still waiting for its delay, so it may be called whether or not a
// window exists.
void tip_close(DesktopIntegration* d) {
    d->tip_at = 0;
    if (!d->tip_window) return;
    XDestroyWindow(d->x, d->tip_window);
    d->tip_window = None;
}

// Measures the text afresh and resizes the window, since the text may have changed since the tip
// was opened. Needs an existing tip_window.
void tip_draw(DesktopIntegration* d) {
    const char* text = desktop_tip(d);
    int w = 0, h = 0;
    d->painter.tip_size(text, d->ui_scale, &w, &h);
    if (w <= 0 || h <= 0) return;
    uint32_t* pixels = (uint32_t*)malloc((size_t)w * h * 4);
    if (!pixels) return;
    d->painter.tip_draw(text, d->ui_scale, pixels, w, h, w);
    XResizeWindow(d->x, d->tip_window, (unsigned)w, (unsigned)h);
    x11_put_picture(d, d->tip_window, DefaultVisual(d->x, d->screen), DefaultDepth(d->x, d->screen), pixels, w, h, w,
                    None);
    free(pixels);
}

// The tip is the program's own window: like the other overlays it keeps out of what is being
// recorded, and out of the way altogether while the recorded area is not known yet.
bool tip_would_be_recorded(DesktopIntegration* d, int x, int y, int w, int h) {
    // Outside a recording nothing can be caught, so the area is not even asked for.
    if (!d->recording) return false;
    const DesktopHandlers* handlers = d->handlers;
    int32_t ax = 0, ay = 0, aw = 0, ah = 0;
    if (!handlers || !handlers->recorded_area || !handlers->recorded_area(handlers->user, &ax, &ay, &aw, &ah))
        return true;
    // Overlap of two half-open rectangles: for an area starting at 100 and 200 wide, a tip at x =
    // 300 merely touches the edge and does not count, while one at 299 does.
    return x < ax + aw && ax < x + w && y < ay + ah && ay < y + h;
}

void tip_show(DesktopIntegration* d) {
    // Cleared before the checks, so a tip that cannot be shown now is dropped instead of being
    // tried again at every timer pass.
    d->tip_at = 0;
    if (d->tip_window || !d->icon_window || d->menu_window || !d->painter.tip_size || !d->painter.tip_draw) return;
    int ix = 0, iy = 0;
    Window child;
    if (!XTranslateCoordinates(d->x, d->icon_window, d->root, 0, 0, &ix, &iy, &child)) return;
    int w = 0, h = 0;
    d->painter.tip_size(desktop_tip(d), d->ui_scale, &w, &h);
    if (w <= 0 || h <= 0) return;
    // Under the icon, or above it where the tray sits at the bottom of the screen.
    int x = 0, y = 0;
    place_popup(d, ix, iy + d->icon_h + 4, w, h, &x, &y);
    // place_popup may have flipped or pushed the tip over the icon. With iy 1050, an icon 30 high,
    // a tip 24 high and a screen ending at 1080, it returns 1056, which is above the icon's lower
    // edge at 1080; the tip then moves to 1050 - 24 - 4 = 1022 and ends 4 pixels above the icon.
    if (y < iy + d->icon_h) y = iy - h - 4;
    // Tested on the final position, before the window is created, so no frame can catch it even
    // briefly.
    if (tip_would_be_recorded(d, x, y, w, h)) return;
    d->tip_window = create_popup(d, x, y, w, h, ExposureMask, "KELO tip", d->atom_type_tooltip);
    tip_draw(d);
}

void menu_draw(DesktopIntegration* d) {
    if (!d->menu_window || !d->menu_pixels) return;
    d->painter.menu_draw(d->menu_entries, d->menu_count, d->ui_scale, d->menu_hover, d->menu_pixels, d->menu_w);
    x11_put_picture(d, d->menu_window, DefaultVisual(d->x, d->screen), DefaultDepth(d->x, d->screen), d->menu_pixels,
                    d->menu_w, d->menu_h, d->menu_w, None);
}

void menu_set_hover(DesktopIntegration* d, int hover) {
    // Motion events arrive for small movements within one entry; without this test each would
    // repaint the whole menu.
    if (hover == d->menu_hover) return;
    d->menu_hover = hover;
    menu_draw(d);
}

// Indexes outside the list, such as the -1 for no hover, are ignored and leave the menu open, and
// so does a separator.
void menu_choose(DesktopIntegration* d, int index) {
    // Command 0 is a separator.
    if (index < 0 || index >= d->menu_count || d->menu_entries[index].command == 0) return;
    // The command is taken out first and the menu closed before the handler runs, so the handler
    // does not start with the menu's pointer and keyboard grabs still held.
    int32_t command = d->menu_entries[index].command;
    menu_close(d);
    const DesktopHandlers* h = d->handlers;
    if (h && h->menu_command) h->menu_command(h->user, command);
}

// Keyboard movement skips separators and wraps around.
void menu_step(DesktopIntegration* d, int direction) {
    int n = d->menu_count;
    int i = d->menu_hover;
    for (int tries = 0; tries < n; tries++) {
        // Without a hover, Down starts at the first entry and Up at the last. Otherwise n is added
        // before the modulo to keep it from going negative: with 5 entries, Up from 0 gives (0 - 1
        // + 5) % 5 = 4. The loop makes at most n steps, so a menu of separators alone ends with
        // the hover unchanged.
        i = i < 0 ? (direction > 0 ? 0 : n - 1) : (i + direction + n) % n;
        if (d->menu_entries[i].command != 0) {
            menu_set_hover(d, i);
            return;
        }
    }
}

// Asks just for the grab that is still missing, so one already won is kept between tries. Both use
// owner_events = True: events over the program's own windows go to those windows as usual, so the
// icon still sees its clicks, while clicks elsewhere are reported to the menu window.
void menu_try_grab(DesktopIntegration* d) {
    const unsigned pointer_events = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
    if (!d->menu_pointer_grabbed)
        d->menu_pointer_grabbed = XGrabPointer(d->x, d->menu_window, True, pointer_events, GrabModeAsync, GrabModeAsync,
                                               None, None, CurrentTime) == GrabSuccess;
    if (!d->menu_keyboard_grabbed)
        d->menu_keyboard_grabbed =
            XGrabKeyboard(d->x, d->menu_window, True, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    d->menu_grab_retry_at = 0;
    if (d->menu_pointer_grabbed && d->menu_keyboard_grabbed) return;
    // The call from menu_open counts as the first try, so the last one comes after 49 waits of
    // 0.02 s, about 0.98 s. If just the keyboard is missing by then, the menu stays open and works
    // with the mouse.
    if (++d->menu_grab_tries < MENU_GRAB_TRIES) {
        d->menu_grab_retry_at = platform_monotonic_seconds() + MENU_GRAB_RETRY_S;
    } else if (!d->menu_pointer_grabbed) {
        // Without the pointer a click elsewhere could never close it: no menu is better.
        menu_close(d);
    }
}

int menu_item_at(DesktopIntegration* d, int x, int y) {
    return d->painter.menu_item_at(d->menu_entries, d->menu_count, d->ui_scale, x, y);
}

bool menu_event(DesktopIntegration* d, XEvent* e) {
    switch (e->type) {
    case Expose:
        // The server splits an exposure into several events; count is the number still to follow,
        // so the menu is painted once, at the last.
        if (e->xexpose.count == 0) menu_draw(d);
        return true;
    case MotionNotify:
        menu_set_hover(d, menu_item_at(d, e->xmotion.x, e->xmotion.y));
        return true;
    case LeaveNotify:
        menu_set_hover(d, -1);
        return true;
    case ButtonPress: {
        int x = e->xbutton.x, y = e->xbutton.y;
        // Coordinates are relative to the menu window even for a click elsewhere on the screen,
        // which the pointer grab delivers here. They are then negative or beyond the size, and
        // that closes the menu.
        if (x < 0 || y < 0 || x >= d->menu_w || y >= d->menu_h) menu_close(d);
        return true;
    }
    case ButtonRelease:
        if (e->xbutton.button == Button1 || e->xbutton.button == Button3)
            menu_choose(d, menu_item_at(d, e->xbutton.x, e->xbutton.y));
        return true;
    case KeyPress: {
        // Index 0 is the key's unshifted symbol, so Shift or Caps Lock does not change what a key
        // does here.
        KeySym sym = XLookupKeysym(&e->xkey, 0);
        if (sym == XK_Escape) menu_close(d);
        else if (sym == XK_Up) menu_step(d, -1);
        else if (sym == XK_Down) menu_step(d, +1);
        else if (sym == XK_Return || sym == XK_KP_Enter || sym == XK_space) menu_choose(d, d->menu_hover);
        return true;
    }
    default:
        return true;
    }
}

// A press ties the pointer to the icon until the release, so the release can arrive with
// coordinates off the icon. Dragging away before letting go thus cancels the click.
bool inside_icon(const DesktopIntegration* d, int x, int y) { return x >= 0 && y >= 0 && x < d->icon_w && y < d->icon_h; }

void icon_event(DesktopIntegration* d, XEvent* e) {
    const DesktopHandlers* h = d->handlers;
    switch (e->type) {
    case Expose:
        if (e->xexpose.count == 0) xembed_redraw(d);
        break;
    case ConfigureNotify:
        // A ConfigureNotify may report just a move; hint and picture are renewed when the size
        // differs. If 22 was asked for and the tray gives 22 x 32, the width equals the hint, so
        // 32 is the tray's side and becomes the new hint; 32 x 22 leads to 32 as well.
        if (e->xconfigure.width != d->icon_w || e->xconfigure.height != d->icon_h) {
            d->icon_w = e->xconfigure.width;
            d->icon_h = e->xconfigure.height;
            // The side the tray fixed is the one that is not what we asked for.
            if (d->icon_w != d->icon_h)
                set_icon_size_hint(d, d->icon_window, d->icon_w != d->icon_hint ? d->icon_w : d->icon_h);
            xembed_redraw(d);
        }
        break;
    case ReparentNotify:
        // Back on the root window: the tray died and the server handed the icon back.
        if (e->xreparent.parent == d->root) {
            // The old window must be given up first, as the state has to be undocked before a tray
            // can be joined again.
            xembed_undock(d);
            desktop_update_tray_mode(d);
        }
        break;
    case EnterNotify:
        // Sets a deadline only; xembed_timers opens the tip when it has passed, and leaving or
        // pressing the icon before that clears it.
        if (!d->tip_window && !d->menu_window) d->tip_at = platform_monotonic_seconds() + TIP_DELAY_S;
        break;
    case LeaveNotify:
        tip_close(d);
        break;
    case ButtonPress: {
        tip_close(d);
        if (d->menu_window) {
            // A click on the icon while its menu is open only closes the menu.
            menu_close(d);
            // The menu opens on a release, so without this the release of a right click that
            // closed the menu would open it again at once.
            d->swallow_release = true;
            d->last_press_time = 0;
            break;
        }
        if (e->xbutton.button != Button1) break;
        const XButtonEvent& b = e->xbutton;
        // A last_press_time of 0 means there is no earlier press to pair with. It is reset after a
        // double click, so a third quick press starts a new pair instead of making a second double
        // click.
        bool second = d->last_press_time != 0 && (Time)(b.time - d->last_press_time) <= (Time)x11_double_click_ms(d->x) &&
                      abs(b.x - d->last_press_x) <= DOUBLE_CLICK_SLOP && abs(b.y - d->last_press_y) <= DOUBLE_CLICK_SLOP;
        if (second) {
            // The release ending a double click is not a click of its own, or a double
            // click would start and at once stop a recording.
            d->last_press_time = 0;
            d->swallow_release = true;
            if (h && h->tray_double_click) h->tray_double_click(h->user);
        } else {
            // An event time of 0 is stored as 1, because 0 is the mark for no press.
            d->last_press_time = b.time ? b.time : 1;
            d->last_press_x = b.x;
            d->last_press_y = b.y;
        }
        break;
    }
    case ButtonRelease:
        // Comes before the position test, so the flag is used up even when the button is let go
        // off the icon and cannot eat a later click.
        if (d->swallow_release) {
            d->swallow_release = false;
            break;
        }
        if (!inside_icon(d, e->xbutton.x, e->xbutton.y)) break;
        if (e->xbutton.button == Button1) {
            if (h && h->tray_click) h->tray_click(h->user);
        } else if (e->xbutton.button == Button3) {
            menu_open(d, e->xbutton.x_root, e->xbutton.y_root);
        }
        break;
    default:
        break;
    }
}

}  // namespace

void xembed_dock(DesktopIntegration* d) {
    // Can be called repeatedly: it does nothing while docked, before have_look is set, or while
    // the StatusNotifier mode is active.
    if (!d->x || d->x_lost.load() || d->docked || !d->have_look || d->mode == TRAY_MODE_SNI) return;
    Window manager = XGetSelectionOwner(d->x, d->atom_tray_selection);
    if (manager == None) return;  // the next MANAGER announcement brings us back here
    // Everything up to the dock request may fail if the tray vanishes in between.
    x11_trap_begin(d);
    // Brings the tray's DestroyNotify to xembed_event, which undocks on it.
    XSelectInput(d->x, manager, StructureNotifyMask);
    int depth = 0;
    Visual* visual = tray_visual(d, manager, &depth);
    bool argb = visual && depth == 32;
    if (!argb) {
        visual = DefaultVisual(d->x, d->screen);
        depth = DefaultDepth(d->x, d->screen);
    }
    XSetWindowAttributes attrs{};
    unsigned long mask = CWEventMask;
    attrs.event_mask = ExposureMask | StructureNotifyMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                       LeaveWindowMask;
    Colormap colormap = None;
    // A window whose visual differs from its parent's needs its own colormap and an explicit
    // border pixel; the inherited defaults would make XCreateWindow fail with BadMatch. Background
    // 0 is fully transparent here.
    if (argb) {
        colormap = XCreateColormap(d->x, d->root, visual, AllocNone);
        attrs.colormap = colormap;
        attrs.background_pixel = 0;
        attrs.border_pixel = 0;
        mask |= CWColormap | CWBackPixel | CWBorderPixel;
    } else {
        // The tray's own background shows through the picture's transparent pixels.
        attrs.background_pixmap = ParentRelative;
        mask |= CWBackPixmap;
    }
    Window icon = XCreateWindow(d->x, d->root, 0, 0, DESKTOP_ICON_SIZE, DESKTOP_ICON_SIZE, 0, depth, InputOutput,
                                visual, mask, &attrs);
    set_names(d, icon, d->title);
    set_icon_size_hint(d, icon, DESKTOP_ICON_SIZE);
    // Format 32 again means longs: the protocol version, then the flags. The icon is not mapped
    // here; the mapped flag asks the tray to do that once it has embedded the window.
    long info[2] = {0, XEMBED_MAPPED};
    XChangeProperty(d->x, icon, d->atom_xembed_info, d->atom_xembed_info, 32, PropModeReplace,
                    (const unsigned char*)info, 2);
    XEvent request{};
    request.xclient.type = ClientMessage;
    request.xclient.window = manager;
    request.xclient.message_type = d->atom_tray_opcode;
    request.xclient.format = 32;
    request.xclient.data.l[0] = CurrentTime;
    request.xclient.data.l[1] = SYSTEM_TRAY_REQUEST_DOCK;
    request.xclient.data.l[2] = (long)icon;
    XSendEvent(d->x, manager, False, NoEventMask, &request);
    // On an error the tray fields below have not been written yet, so the state stays undocked.
    // The cleanup gets a trap of its own, since the window or colormap may never have been
    // created.
    if (x11_trap_end(d)) {
        x11_trap_begin(d);
        XDestroyWindow(d->x, icon);
        if (colormap) XFreeColormap(d->x, colormap);
        x11_trap_end(d);
        return;
    }
    d->icon_window = icon;
    d->icon_colormap = colormap;
    d->icon_visual = visual;
    d->icon_depth = depth;
    d->icon_argb = argb;
    // Holds until the first ConfigureNotify with another size.
    d->icon_w = d->icon_h = DESKTOP_ICON_SIZE;
    d->tray_manager = manager;
    d->docked = true;
    d->last_press_time = 0;
    d->swallow_release = false;
    d->mode = TRAY_MODE_XEMBED;
}

void xembed_undock(DesktopIntegration* d) {
    if (!d->x || d->x_lost.load()) return;
    tip_close(d);
    // If the tray has died, its window and perhaps the icon are already gone, so these requests
    // may fail and must not reach the normal error handling.
    x11_trap_begin(d);
    if (d->icon_window) XDestroyWindow(d->x, d->icon_window);
    if (d->icon_colormap) XFreeColormap(d->x, d->icon_colormap);
    if (d->tray_manager) XSelectInput(d->x, d->tray_manager, NoEventMask);
    x11_trap_end(d);
    d->icon_window = None;
    d->icon_colormap = None;
    d->tray_manager = None;
    d->docked = false;
    // Another mode that has been chosen in the meantime is left alone.
    if (d->mode == TRAY_MODE_XEMBED) d->mode = TRAY_MODE_NONE;
}

void xembed_hide_tip(DesktopIntegration* d) {
    // A tip still waiting for its delay counts too, or it could pop up after the caller asked for
    // it to be hidden.
    if (!d->x || d->x_lost.load() || (!d->tip_window && !d->tip_at)) return;
    tip_close(d);
    XSync(d->x, False);  // gone from the screen before whatever the key starts
}

void xembed_redraw(DesktopIntegration* d) {
    if (!d->x || d->x_lost.load()) return;
    // A recording may have started, or its area changed, since the tip was opened, so its present
    // place is tested again. If the place cannot be read, the tip is hidden as well.
    if (d->tip_window && d->recording) {
        XWindowAttributes tip{};
        int x = 0, y = 0;
        Window child;
        if (!XGetWindowAttributes(d->x, d->tip_window, &tip) ||
            !XTranslateCoordinates(d->x, d->tip_window, d->root, 0, 0, &x, &y, &child) ||
            tip_would_be_recorded(d, x, y, tip.width, tip.height))
            xembed_hide_tip(d);
    }
    if (d->tip_window) tip_draw(d);
    if (!d->icon_window) return;
    int w = d->icon_w > ICON_MAX_SIDE ? ICON_MAX_SIDE : d->icon_w;
    int h = d->icon_h > ICON_MAX_SIDE ? ICON_MAX_SIDE : d->icon_h;
    if (w <= 0 || h <= 0) return;
    uint32_t* pixels = (uint32_t*)malloc((size_t)w * h * 4);
    if (!pixels) return;
    // The square picture, scaled to the largest square that fits (nearest pixel), centred.
    int side = w < h ? w : h, ox = (w - side) / 2, oy = (h - side) / 2;
    const uint32_t* picture = desktop_picture(d);
    // In a 48 x 32 icon the square is 32 wide with ox = 8, so columns 0 to 7 and 40 to 47 stay
    // transparent. Multiplying before dividing keeps the fraction, and as i - ox is at most side -
    // 1, the index stays below DESKTOP_ICON_SIZE.
    for (int j = 0; j < h; j++)
        for (int i = 0; i < w; i++) {
            bool in = i >= ox && j >= oy && i < ox + side && j < oy + side;
            pixels[(size_t)j * w + i] =
                in ? picture[((j - oy) * DESKTOP_ICON_SIZE / side) * DESKTOP_ICON_SIZE + (i - ox) * DESKTOP_ICON_SIZE / side]
                   : 0;
        }
    x11_trap_begin(d);
    if (d->icon_argb) {
        x11_put_picture(d, d->icon_window, d->icon_visual, 32, pixels, w, h, w, None);
    } else {
        // No alpha in the tray's visual: its background first, then the opaque pixels only.
        int row_bytes = (w + 7) / 8;
        char* bits = (char*)calloc((size_t)row_bytes * h, 1);
        if (bits) {
            // The mask is in X bitmap layout: one bit per pixel, lowest bit first, rows padded to
            // whole bytes. Pixel 10 of a row is bit 2 of byte 1, and a row of 22 pixels takes 3
            // bytes. Alpha of 128 and above counts as opaque.
            for (int j = 0; j < h; j++)
                for (int i = 0; i < w; i++)
                    if ((pixels[(size_t)j * w + i] >> 24) >= 128) bits[j * row_bytes + i / 8] |= (char)(1 << (i % 8));
            Pixmap clip = XCreateBitmapFromData(d->x, d->icon_window, bits, (unsigned)w, (unsigned)h);
            XClearWindow(d->x, d->icon_window);
            x11_put_picture(d, d->icon_window, d->icon_visual, d->icon_depth, pixels, w, h, w, clip);
            XFreePixmap(d->x, clip);
            free(bits);
        }
    }
    x11_trap_end(d);
    free(pixels);
}

// Returns true when the event was dealt with here, and false to leave it to the caller. Events for
// the menu, tip and icon windows are all taken, even those that cause no action.
bool xembed_event(DesktopIntegration* d, XEvent* e) {
    Window w = e->xany.window;
    if (d->menu_window && w == d->menu_window) return menu_event(d, e);
    if (d->tip_window && w == d->tip_window) {
        if (e->type == Expose && e->xexpose.count == 0) tip_draw(d);
        return true;
    }
    if (d->icon_window && w == d->icon_window) {
        icon_event(d, e);
        return true;
    }
    if (e->type == ClientMessage) {
        if (w == d->instance_window && e->xclient.message_type == d->atom_show) {
            const DesktopHandlers* h = d->handlers;
            if (h && h->show) h->show(h->user);
            return true;
        }
        if (w == d->root && e->xclient.message_type == d->atom_manager &&
            (Atom)e->xclient.data.l[1] == d->atom_tray_selection) {
            // A (new) tray took the selection: the icon moves in, unless a watcher has it.
            if (d->docked) xembed_undock(d);
            desktop_update_tray_mode(d);
            return true;
        }
        return false;
    }
    if (e->type == DestroyNotify && d->tray_manager && e->xdestroywindow.window == d->tray_manager) {
        xembed_undock(d);
        desktop_update_tray_mode(d);
        return true;
    }
    return false;
}

// now must come from the same clock as platform_monotonic_seconds, which set the deadlines.
void xembed_timers(DesktopIntegration* d, double now) {
    if (!d->x || d->x_lost.load()) return;
    if (d->tip_at > 0 && now >= d->tip_at) tip_show(d);
    if (d->menu_window && d->menu_grab_retry_at > 0 && now >= d->menu_grab_retry_at) menu_try_grab(d);
}

// Returns the earlier of the two deadlines, or 0 when nothing is pending: a tip due at 12.5 and a
// grab retry at 12.3 give 12.3.
double xembed_next_timer(const DesktopIntegration* d) {
    double next = 0;
    if (d->tip_at > 0) next = d->tip_at;
    if (d->menu_window && d->menu_grab_retry_at > 0 && (next == 0 || d->menu_grab_retry_at < next))
        next = d->menu_grab_retry_at;
    return next;
}

void menu_open(DesktopIntegration* d, int x_root, int y_root) {
    if (!d->x || d->x_lost.load()) return;
    // Closing a menu that is still open frees its pixels and grabs before the fields are filled
    // anew.
    menu_close(d);
    tip_close(d);
    const DesktopTrayPainter& p = d->painter;
    if (!p.menu_size || !p.menu_item_at || !p.menu_draw) return;
    // The entries are stored in d and serve drawing, hit testing and choosing until the menu
    // closes, so an index means the same entry throughout.
    const int n = desktop_menu_entries(d, d->menu_entries, DESKTOP_MENU_MAX_ITEMS);
    if (n <= 0) return;
    d->menu_count = n;
    p.menu_size(d->menu_entries, n, d->ui_scale, &d->menu_w, &d->menu_h);
    if (d->menu_w <= 0 || d->menu_h <= 0) return;
    // The last step that can return early. The buffer is freed by menu_close, which acts only when
    // menu_window is set, so a return between here and the window's creation would leak it.
    d->menu_pixels = (uint32_t*)malloc((size_t)d->menu_w * d->menu_h * 4);
    if (!d->menu_pixels) return;
    int x = 0, y = 0;
    place_popup(d, x_root, y_root, d->menu_w, d->menu_h, &x, &y);
    const long events = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask | LeaveWindowMask |
                        KeyPressMask | StructureNotifyMask;
    d->menu_window = create_popup(d, x, y, d->menu_w, d->menu_h, events, "KELO menu", d->atom_type_popup);
    d->menu_hover = -1;
    d->menu_pointer_grabbed = d->menu_keyboard_grabbed = false;
    d->menu_grab_tries = 0;
    menu_draw(d);
    // Comes last because a failed grab may close the menu again.
    menu_try_grab(d);
}

void menu_close(DesktopIntegration* d) {
    if (!d->menu_window) return;
    // On a lost connection the X calls are skipped, but the fields are still reset and the pixels
    // freed.
    if (!d->x_lost.load()) {
        if (d->menu_pointer_grabbed) XUngrabPointer(d->x, CurrentTime);
        if (d->menu_keyboard_grabbed) XUngrabKeyboard(d->x, CurrentTime);
        XDestroyWindow(d->x, d->menu_window);
        // Sends the ungrab and destroy requests now instead of leaving them in the output buffer,
        // so the grabs do not linger while a chosen command runs.
        XFlush(d->x);
    }
    d->menu_window = None;
    d->menu_pointer_grabbed = d->menu_keyboard_grabbed = false;
    d->menu_grab_retry_at = 0;
    free(d->menu_pixels);
    d->menu_pixels = nullptr;
}
