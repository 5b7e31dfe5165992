// Monitor capture on X11 sessions: MIT-SHM grabs of parts of the root window, XDamage to learn when
// the desktop changed, XRandR for the monitor, XInput2 raw presses for clicks. Driven by the
// recording thread; the grabbed images are read by the frame composer.
#include "platform/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/clock.h"
#include "platform/capture_area.h"
#include "platform/linux/screen_capture_linux.h"
#include "platform/linux/x11_connection.h"

struct X11ScreenCapture {
    Display* display;
    Window root;
    ScreenCaptureMonitor monitor;  // fixed at open; regaining looks for the same rectangle
    bool io_lost;                  // the connection broke (set by the I/O error exit handler)
    bool protocol_error;           // a request failed (set by the error handler)
    bool monitor_gone;             // RandR says the monitor no longer covers our rectangle
    DirtyBox dirty;                // what may show something new since the last grab
    bool pressed_since_query;      // a left press arrived since the last pointer query
    bool use_shm;
    // The images: shared segments the server writes into (SHM path), or plain buffers that
    // XGetImage's results are copied into. Each holds the whole monitor.
    XShmSegmentInfo shm[SCREEN_CAPTURE_IMAGES];
    XImage* image[SCREEN_CAPTURE_IMAGES];
    uint32_t* plain[SCREEN_CAPTURE_IMAGES];
    bool has_damage;
    int damage_event_base;
    Damage damage;
    int randr_event_base;
    bool has_randr;
    int xi_opcode;
    bool has_xi;
};

namespace {

// Xlib's error handler is process-wide; ours answers for capture connections and hands
// everything else to whoever was installed before, so the rest of the program keeps its
// own handling.
std::mutex g_handler_mutex;
constexpr int MAX_CAPTURES = 4;
X11ScreenCapture* g_captures[MAX_CAPTURES];
XErrorHandler g_previous_handler;
bool g_handler_installed;

int x11_capture_error_handler(Display* display, XErrorEvent* event) {
    {
        std::lock_guard<std::mutex> lock(g_handler_mutex);
        for (X11ScreenCapture* c : g_captures) {
            if (c && c->display == display) {
                c->protocol_error = true;
                return 0;
            }
        }
    }
    return g_previous_handler ? g_previous_handler(display, event) : 0;
}

void x11_capture_io_lost(void* user) { static_cast<X11ScreenCapture*>(user)->io_lost = true; }

// A connection's error handler registration (MAX_CAPTURES is far above the one recording
// that runs at a time; when full the capture still works but protocol errors go to the
// previous handler).
void x11_capture_register(X11ScreenCapture* c, bool on) {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    if (!g_handler_installed) {
        g_previous_handler = XSetErrorHandler(x11_capture_error_handler);
        g_handler_installed = true;
    }
    for (X11ScreenCapture*& slot : g_captures) {
        if (on && !slot) {
            slot = c;
            return;
        }
        if (!on && slot == c) slot = nullptr;
    }
}

void x11_capture_dirty_all(X11ScreenCapture* c) { dirty_box_all(&c->dirty, c->monitor.width, c->monitor.height); }

// Adds a desktop rectangle to the dirty box (clipped to the monitor).
void x11_capture_dirty_add(X11ScreenCapture* c, int x, int y, int w, int h) {
    const ScreenCaptureMonitor& m = c->monitor;
    dirty_box_add(&c->dirty, x - m.left, y - m.top, x - m.left + w, y - m.top + h, m.width, m.height);
}

bool rect_inside(const ScreenCaptureMonitor& inner, int x, int y, int w, int h) {
    return inner.left >= x && inner.top >= y && inner.left + inner.width <= x + w &&
           inner.top + inner.height <= y + h;
}

// Whether some monitor still covers the captured rectangle (and the root window holds it).
bool x11_capture_monitor_present(X11ScreenCapture* c) {
    XWindowAttributes root_attr;
    if (!XGetWindowAttributes(c->display, c->root, &root_attr)) return false;
    if (!rect_inside(c->monitor, 0, 0, root_attr.width, root_attr.height)) return false;
    if (!c->has_randr) return true;
    int n = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(c->display, c->root, True, &n);
    bool found = false;
    for (int i = 0; i < n && !found; i++)
        found = rect_inside(c->monitor, monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height);
    if (monitors) XRRFreeMonitors(monitors);
    return found || n == 0;
}

// Picks the monitor containing (x, y), else the primary one, else the first; without
// RandR the whole root window is the monitor.
bool x11_capture_pick_monitor(X11ScreenCapture* c, int x, int y) {
    XWindowAttributes root_attr;
    if (!XGetWindowAttributes(c->display, c->root, &root_attr)) return false;
    ScreenCaptureMonitor whole{0, 0, root_attr.width, root_attr.height};
    int n = 0;
    XRRMonitorInfo* monitors = c->has_randr ? XRRGetMonitors(c->display, c->root, True, &n) : nullptr;
    int chosen = -1;
    for (int i = 0; i < n && chosen < 0; i++) {
        const XRRMonitorInfo& m = monitors[i];
        if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height) chosen = i;
    }
    for (int i = 0; i < n && chosen < 0; i++)
        if (monitors[i].primary) chosen = i;
    if (chosen < 0 && n > 0) chosen = 0;
    if (chosen >= 0) {
        c->monitor = {monitors[chosen].x, monitors[chosen].y, monitors[chosen].width, monitors[chosen].height};
    } else {
        c->monitor = whole;
    }
    if (monitors) XRRFreeMonitors(monitors);
    // A monitor reaching past the root window cannot be read; keep the readable part.
    if (c->monitor.left < 0 || c->monitor.top < 0) return false;
    if (c->monitor.left + c->monitor.width > whole.width) c->monitor.width = whole.width - c->monitor.left;
    if (c->monitor.top + c->monitor.height > whole.height) c->monitor.height = whole.height - c->monitor.top;
    return c->monitor.width > 0 && c->monitor.height > 0;
}

// The pixel layout we copy straight into 0xAARRGGBB words: 32 bits per pixel, red in
// bits 16-23, green 8-15, blue 0-7, least significant byte first.
bool x11_capture_format_ok(Display* display, int screen) {
    Visual* visual = DefaultVisual(display, screen);
    int depth = DefaultDepth(display, screen);
    if (depth != 24 && depth != 32) return false;
    if (visual->red_mask != 0xFF0000 || visual->green_mask != 0xFF00 || visual->blue_mask != 0xFF) return false;
    if (ImageByteOrder(display) != LSBFirst) return false;
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    bool ok = false;
    for (int i = 0; i < count; i++)
        if (formats[i].depth == depth) ok = formats[i].bits_per_pixel == 32;
    if (formats) XFree(formats);
    return ok;
}

void x11_capture_release_images(X11ScreenCapture* c, bool detach_from_server) {
    for (int i = 0; i < SCREEN_CAPTURE_IMAGES; i++) {
        free(c->plain[i]);
        c->plain[i] = nullptr;
        XImage* image = c->image[i];
        if (!image) continue;
        if (detach_from_server && c->display && !c->io_lost && c->shm[i].shmseg) XShmDetach(c->display, &c->shm[i]);
        image->data = nullptr;
        XDestroyImage(image);
        c->image[i] = nullptr;
        if (c->shm[i].shmaddr && c->shm[i].shmaddr != (char*)-1) shmdt(c->shm[i].shmaddr);
        c->shm[i] = XShmSegmentInfo{};
    }
}

void x11_capture_disconnect(X11ScreenCapture* c) {
    if (!c->display) return;
    if (c->io_lost) {
        // The connection is dead: only local memory is freed, nothing more is sent.
        x11_capture_release_images(c, false);
    } else {
        x11_capture_release_images(c, true);
        if (c->has_damage) XDamageDestroy(c->display, c->damage);
    }
    x11_capture_register(c, false);
    x11_connection_unwatch(c->display);
    XCloseDisplay(c->display);
    c->display = nullptr;
}

// Makes one shared image of the whole monitor; false when the segment cannot be created or
// attached (attach_refused tells the second: the server cannot reach our memory, for example
// over a network connection).
bool x11_capture_make_shm_image(X11ScreenCapture* c, int screen, int i, bool* attach_refused) {
    XShmSegmentInfo& shm = c->shm[i];
    XImage* image = XShmCreateImage(c->display, DefaultVisual(c->display, screen), DefaultDepth(c->display, screen),
                                    ZPixmap, nullptr, &shm, c->monitor.width, c->monitor.height);
    if (!image) return false;
    shm.shmid = shmget(IPC_PRIVATE, (size_t)image->bytes_per_line * image->height, IPC_CREAT | 0600);
    if (shm.shmid < 0) {
        XDestroyImage(image);
        shm = XShmSegmentInfo{};
        return false;
    }
    shm.shmaddr = image->data = (char*)shmat(shm.shmid, nullptr, 0);
    shm.readOnly = False;
    if (shm.shmaddr == (char*)-1) {
        shmctl(shm.shmid, IPC_RMID, nullptr);
        image->data = nullptr;
        XDestroyImage(image);
        shm = XShmSegmentInfo{};
        return false;
    }
#ifdef MADV_POPULATE_READ
    // Our side of the first touch, for the whole segment in one call (where the kernel has it):
    // reading fresh pages one by one during the recording costs far more, in the frames of the
    // first second.
    madvise(shm.shmaddr, (size_t)image->bytes_per_line * image->height, MADV_POPULATE_READ);
#endif
    c->image[i] = image;
    c->protocol_error = false;
    XShmAttach(c->display, &shm);
    XSync(c->display, False);
    // Marked for removal at once: the segment disappears with the last detach, even if we crash.
    shmctl(shm.shmid, IPC_RMID, nullptr);
    if (c->protocol_error || c->io_lost) {
        c->protocol_error = false;
        shm.shmseg = 0;  // never attached: nothing to detach
        *attach_refused = true;
        return false;
    }
    return true;
}

// Makes the images; false when memory for them cannot be had. Without shared memory on the
// server's side the images are plain buffers (the grab then travels over the connection).
bool x11_capture_make_images(X11ScreenCapture* c, int screen) {
    c->use_shm = false;
    int major, minor;
    Bool pixmaps;
    if (XShmQueryVersion(c->display, &major, &minor, &pixmaps)) {
        bool refused = false;
        bool ok = true;
        for (int i = 0; i < SCREEN_CAPTURE_IMAGES && ok; i++) ok = x11_capture_make_shm_image(c, screen, i, &refused);
        if (ok) {
            c->use_shm = true;
            return true;
        }
        x11_capture_release_images(c, true);
        // Only a server that cannot reach our memory is worked around; no memory is no memory.
        if (c->io_lost || !refused) return false;
    }
    for (int i = 0; i < SCREEN_CAPTURE_IMAGES; i++) {
        c->plain[i] = static_cast<uint32_t*>(malloc((size_t)c->monitor.width * c->monitor.height * 4));
        if (!c->plain[i]) {
            x11_capture_release_images(c, false);
            return false;
        }
    }
    return true;
}

// Copies rect of the monitor into image i (rows packed, rect.w apart); false when the server
// refused. The shared image is told the rectangle's size, so the server writes only that much.
bool x11_capture_grab(X11ScreenCapture* c, int i, ScreenRect rect, ScreenImage* out) {
    c->protocol_error = false;
    const int sx = c->monitor.left + rect.x, sy = c->monitor.top + rect.y;
    if (c->use_shm) {
        XImage* image = c->image[i];
        image->width = rect.w;
        image->height = rect.h;
        image->bytes_per_line = rect.w * 4;
        if (!XShmGetImage(c->display, c->root, image, sx, sy, AllPlanes)) return false;
        if (c->protocol_error || c->io_lost) return false;
        if (out) *out = ScreenImage{reinterpret_cast<const uint32_t*>(image->data), rect.w, rect};
        return true;
    }
    XImage* img = XGetImage(c->display, c->root, sx, sy, rect.w, rect.h, AllPlanes, ZPixmap);
    if (!img) return false;
    bool ok = img->bits_per_pixel == 32 && !c->protocol_error && !c->io_lost;
    if (ok) {
        uint32_t* dst = c->plain[i];
        for (int row = 0; row < rect.h; row++)
            memcpy(dst + (size_t)row * rect.w, img->data + (size_t)row * img->bytes_per_line, (size_t)rect.w * 4);
        if (out) *out = ScreenImage{dst, rect.w, rect};
    }
    XDestroyImage(img);
    return ok;
}

// Connects and sets everything up. pick: choose the monitor from (x, y); otherwise the
// connection must find the monitor rectangle chosen before.
ScreenCaptureOpenError x11_capture_connect(X11ScreenCapture* c, bool pick, int x, int y) {
    c->io_lost = c->protocol_error = c->monitor_gone = false;
    // Nothing of an earlier connection carries over.
    c->has_damage = c->has_xi = c->has_randr = c->use_shm = false;
    c->display = XOpenDisplay(nullptr);
    if (!c->display) return SCREEN_CAPTURE_NO_DESKTOP;
    x11_connection_watch(c->display, x11_capture_io_lost, c);
    x11_capture_register(c, true);
    int screen = DefaultScreen(c->display);
    c->root = RootWindow(c->display, screen);

    int error_base, major = 1, minor = 5;
    c->has_randr = XRRQueryExtension(c->display, &c->randr_event_base, &error_base) &&
                   XRRQueryVersion(c->display, &major, &minor) && (major > 1 || minor >= 5);
    if (pick) {
        if (!x11_capture_pick_monitor(c, x, y)) return SCREEN_CAPTURE_NO_MONITOR;
    } else if (!x11_capture_monitor_present(c)) {
        return SCREEN_CAPTURE_NO_MONITOR;
    }
    if (!x11_capture_format_ok(c->display, screen)) return SCREEN_CAPTURE_NO_DEVICE;
    if (!x11_capture_make_images(c, screen)) return SCREEN_CAPTURE_NO_BUFFER;
    // One small read tells whether the desktop may be read at all.
    if (!x11_capture_grab(c, 0, ScreenRect{0, 0, 1, 1}, nullptr)) return SCREEN_CAPTURE_DENIED;
    // The server's side of the first touch: its first write into each page of a segment costs
    // it far more than the copy itself (at 3840 x 2160, 120 ms against 2.5 ms on this machine),
    // which during the recording would hold up a grab in each of the first frames. Done here
    // once, before the recording's clock starts. (A lost connection shows below.)
    for (int i = 0; c->use_shm && i < SCREEN_CAPTURE_IMAGES; i++)
        x11_capture_grab(c, i, ScreenRect{0, 0, c->monitor.width, c->monitor.height}, nullptr);

    c->has_damage = XDamageQueryExtension(c->display, &c->damage_event_base, &error_base);
    if (c->has_damage) {
        int dmajor, dminor;
        c->has_damage = XDamageQueryVersion(c->display, &dmajor, &dminor);
    }
    if (c->has_damage) c->damage = XDamageCreate(c->display, c->root, XDamageReportBoundingBox);
    if (c->has_randr) XRRSelectInput(c->display, c->root, RRScreenChangeNotifyMask);

    int event, xi_error, xi_major = 2, xi_minor = 0;
    c->has_xi = XQueryExtension(c->display, "XInputExtension", &c->xi_opcode, &event, &xi_error) &&
                XIQueryVersion(c->display, &xi_major, &xi_minor) == Success;
    if (c->has_xi) {
        unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
        XISetMask(bits, XI_RawButtonPress);
        XIEventMask mask{XIAllMasterDevices, (int)sizeof bits, bits};
        XISelectEvents(c->display, c->root, &mask, 1);
    }
    c->protocol_error = false;
    XSync(c->display, False);
    if (c->protocol_error) {
        // Damage or input selection refused: fall back to polling and button sampling.
        c->has_damage = false;
        c->has_xi = false;
        c->protocol_error = false;
    }
    // The first grab always counts as new, as after any regain.
    x11_capture_dirty_all(c);
    return c->io_lost ? SCREEN_CAPTURE_NO_DESKTOP : SCREEN_CAPTURE_OPEN_OK;
}

void x11_capture_handle_event(X11ScreenCapture* c, XEvent* ev) {
    if (c->has_damage && ev->type == c->damage_event_base + XDamageNotify) {
        const XDamageNotifyEvent* d = reinterpret_cast<XDamageNotifyEvent*>(ev);
        x11_capture_dirty_add(c, d->area.x, d->area.y, d->area.width, d->area.height);
    } else if (c->has_randr && ev->type == c->randr_event_base + RRScreenChangeNotify) {
        XRRUpdateConfiguration(ev);
        if (!x11_capture_monitor_present(c)) c->monitor_gone = true;
        x11_capture_dirty_all(c);
    } else if (c->has_xi && ev->type == GenericEvent && ev->xcookie.extension == c->xi_opcode) {
        if (XGetEventData(c->display, &ev->xcookie)) {
            if (ev->xcookie.evtype == XI_RawButtonPress) {
                const XIRawEvent* raw = static_cast<XIRawEvent*>(ev->xcookie.data);
                if (raw->detail == 1) c->pressed_since_query = true;
            }
            XFreeEventData(c->display, &ev->xcookie);
        }
    }
}

void x11_capture_drain(X11ScreenCapture* c) {
    while (!c->io_lost && XPending(c->display) > 0) {
        XEvent ev;
        XNextEvent(c->display, &ev);
        x11_capture_handle_event(c, &ev);
    }
}

}  // namespace

X11ScreenCapture* x11_screen_capture_open(int32_t x, int32_t y, ScreenCaptureMonitor* monitor,
                                   ScreenCaptureOpenError* error) {
    X11ScreenCapture* c = new (std::nothrow) X11ScreenCapture{};
    if (!c) {
        if (error) *error = SCREEN_CAPTURE_NO_BUFFER;
        return nullptr;
    }
    ScreenCaptureOpenError result = x11_capture_connect(c, true, x, y);
    if (result != SCREEN_CAPTURE_OPEN_OK) {
        x11_capture_disconnect(c);
        delete c;
        if (error) *error = result;
        return nullptr;
    }
    if (monitor) *monitor = c->monitor;
    if (error) *error = SCREEN_CAPTURE_OPEN_OK;
    return c;
}

const char* x11_screen_capture_open_error_text(ScreenCaptureOpenError error) {
    switch (error) {
    case SCREEN_CAPTURE_NO_DESKTOP: return "NO X SERVER";
    case SCREEN_CAPTURE_NO_MONITOR: return "NO DISPLAY";
    case SCREEN_CAPTURE_NO_DEVICE: return "SCREEN NOT 24-BIT";
    case SCREEN_CAPTURE_DENIED: return "CAPTURE DENIED";
    case SCREEN_CAPTURE_OPEN_OK:
    case SCREEN_CAPTURE_NO_BUFFER:
    default: return "NO SHARED MEMORY";
    }
}

ScreenCaptureResult x11_screen_capture_wait(X11ScreenCapture* c, int timeout_ms) {
    if (!c || !c->display) return SCREEN_CAPTURE_ACCESS_LOST;
    const double deadline = platform_monotonic_seconds() + (timeout_ms > 0 ? timeout_ms : 0) / 1000.0;
    for (;;) {
        x11_capture_drain(c);
        if (c->io_lost || c->monitor_gone) return SCREEN_CAPTURE_ACCESS_LOST;
        const double left_ms = (deadline - platform_monotonic_seconds()) * 1000.0;
        if (left_ms <= 0) return SCREEN_CAPTURE_TIMEOUT;
        pollfd pfd{ConnectionNumber(c->display), POLLIN, 0};
        int r = poll(&pfd, 1, (int)std::ceil(left_ms));
        if (r > 0 && (pfd.revents & (POLLHUP | POLLERR))) {
            // Let Xlib notice the broken connection itself, which raises io_lost.
            XNoOp(c->display);
            XSync(c->display, False);
        }
    }
}

bool x11_screen_capture_changed(X11ScreenCapture* c, ScreenRect rect) {
    if (!c || !c->display || !c->has_damage) return true;
    x11_capture_drain(c);
    if (dirty_box_meets(c->dirty, rect)) return true;
    // A change drawn just now may have its notice still on the way: one round trip brings
    // every notice the server sent before it, so "unchanged" is never a stale answer.
    XSync(c->display, False);
    x11_capture_drain(c);
    return dirty_box_meets(c->dirty, rect) || c->io_lost;
}

ScreenCaptureResult x11_screen_capture_grab(X11ScreenCapture* c, int index, ScreenRect rect, ScreenImage* image) {
    if (!c || !c->display || c->io_lost || c->monitor_gone) return SCREEN_CAPTURE_ACCESS_LOST;
    if (index < 0 || index >= SCREEN_CAPTURE_IMAGES || (!c->image[index] && !c->plain[index]))
        return SCREEN_CAPTURE_ERROR;
    x11_capture_drain(c);
    if (c->io_lost || c->monitor_gone) return SCREEN_CAPTURE_ACCESS_LOST;
    // Cleared before the grab: damage arriving during it is reported again, so nothing is
    // missed at the cost of an occasional extra grab.
    dirty_box_clear(&c->dirty);
    if (c->has_damage) XDamageSubtract(c->display, c->damage, None, None);
    if (x11_capture_grab(c, index, capture_area_clip(c->monitor, rect), image)) return SCREEN_CAPTURE_NEW_IMAGE;
    x11_capture_dirty_all(c);
    if (c->io_lost) return SCREEN_CAPTURE_ACCESS_LOST;
    // A refused grab after a screen change means the monitor is no longer readable.
    if (!x11_capture_monitor_present(c) || c->io_lost) return SCREEN_CAPTURE_ACCESS_LOST;
    return SCREEN_CAPTURE_ERROR;
}

bool x11_screen_capture_regain(X11ScreenCapture* c) {
    if (!c) return false;
    if (c->display && !c->io_lost) {
        // The connection works; the monitor may be back.
        c->monitor_gone = false;
        if (!x11_capture_monitor_present(c) || c->io_lost) {
            c->monitor_gone = true;
            return false;
        }
        x11_capture_dirty_all(c);
        return true;
    }
    x11_capture_disconnect(c);
    if (x11_capture_connect(c, false, 0, 0) == SCREEN_CAPTURE_OPEN_OK) return true;
    x11_capture_disconnect(c);
    return false;
}

bool x11_screen_capture_pointer(X11ScreenCapture* c, int32_t* x, int32_t* y, bool* left_down) {
    if (!c || !c->display || c->io_lost) return false;
    Window root_ret, child;
    int rx, ry, wx, wy;
    unsigned int mask;
    if (!XQueryPointer(c->display, c->root, &root_ret, &child, &rx, &ry, &wx, &wy, &mask) || c->io_lost)
        return false;
    x11_capture_drain(c);
    *x = rx;
    *y = ry;
    *left_down = (mask & Button1Mask) != 0 || c->pressed_since_query;
    c->pressed_since_query = false;
    return true;
}

void x11_screen_capture_close(X11ScreenCapture* c) {
    if (!c) return;
    x11_capture_disconnect(c);
    delete c;
}

bool x11_screen_pointer_position(int32_t* x, int32_t* y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window root_ret, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned int mask;
    bool ok = XQueryPointer(display, DefaultRootWindow(display), &root_ret, &child, &rx, &ry, &wx, &wy, &mask);
    XCloseDisplay(display);
    if (ok) {
        *x = rx;
        *y = ry;
    }
    return ok;
}
