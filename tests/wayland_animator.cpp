// Test client for the Wayland recordings: a fullscreen xdg-shell window drawn with wl_shm that
// shows a new numbered picture at every frame the compositor asks for. The picture: red =
// x / 8, green = y / 8, blue 128 (so a decoded pixel tells where it came from), and across the
// top left a row of 16 cells of 32 x 32 pixels, white for the set bits of the picture's number
// (lowest bit leftmost), black for the others. The picture is drawn at the monitor's scale, so
// that each of its pixels is a pixel of the monitor (x and y in monitor pixels). One thread.
//
//   wayland_animator     prints "ready W H" (monitor pixels) once the first picture is shown;
//                        on SIGTERM or SIGINT prints "frames N" (pictures the compositor
//                        showed) and ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "xdg-shell-client-protocol.h"

namespace {

constexpr int CELLS = 16, CELL = 32;
constexpr int BUFFERS = 3;

volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

struct Buffer {
    wl_buffer* buffer = nullptr;
    uint32_t* pixels = nullptr;
    bool busy = false;
};

struct App {
    wl_display* display = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    xdg_wm_base* wm_base = nullptr;
    wl_output* output = nullptr;
    int scale = 1;            // of the (one) monitor: picture pixels per surface unit
    wl_surface* surface = nullptr;
    xdg_surface* xsurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    int width = 0, height = 0;  // the picture's, in monitor pixels
    bool configured = false;
    bool frame_pending = false;
    Buffer buffers[BUFFERS];
    uint32_t number = 0;      // the next picture's number
    long shown = 0;           // frame callbacks: pictures the compositor put on screen
    bool announced = false;
};

void registry_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
    App* a = static_cast<App*>(data);
    if (!strcmp(interface, wl_compositor_interface.name))
        a->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
    else if (!strcmp(interface, wl_shm_interface.name))
        a->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
    else if (!strcmp(interface, xdg_wm_base_interface.name))
        a->wm_base = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    else if (!strcmp(interface, wl_output_interface.name) && !a->output)
        a->output = static_cast<wl_output*>(wl_registry_bind(registry, name, &wl_output_interface, 2));
}
void registry_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener REGISTRY = {registry_global, registry_remove};

void output_geometry(void*, wl_output*, int32_t, int32_t, int32_t, int32_t, int32_t, const char*, const char*,
                     int32_t) {}
void output_mode(void*, wl_output*, uint32_t, int32_t, int32_t, int32_t) {}
void output_done(void*, wl_output*) {}
void output_scale(void* data, wl_output*, int32_t factor) { static_cast<App*>(data)->scale = factor > 0 ? factor : 1; }
wl_output_listener make_output_listener() {
    wl_output_listener l{};
    l.geometry = output_geometry;
    l.mode = output_mode;
    l.done = output_done;
    l.scale = output_scale;
    return l;
}
const wl_output_listener OUTPUT = make_output_listener();

void wm_ping(void*, xdg_wm_base* base, uint32_t serial) { xdg_wm_base_pong(base, serial); }
const xdg_wm_base_listener WM_BASE = {wm_ping};

void surface_configure(void* data, xdg_surface* surface, uint32_t serial) {
    xdg_surface_ack_configure(surface, serial);
    static_cast<App*>(data)->configured = true;
}
const xdg_surface_listener XDG_SURFACE = {surface_configure};

void toplevel_configure(void* data, xdg_toplevel*, int32_t w, int32_t h, wl_array*) {
    App* a = static_cast<App*>(data);
    if (w > 0 && h > 0 && a->width == 0) {
        a->width = w * a->scale;
        a->height = h * a->scale;
    }
}
void toplevel_close(void*, xdg_toplevel*) { g_quit = 1; }
xdg_toplevel_listener make_toplevel_listener() {
    xdg_toplevel_listener l{};
    l.configure = toplevel_configure;
    l.close = toplevel_close;
    return l;
}
const xdg_toplevel_listener TOPLEVEL = make_toplevel_listener();

void buffer_release(void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; }
const wl_buffer_listener BUFFER = {buffer_release};

void draw_and_commit(App* a);

void frame_done(void* data, wl_callback* callback, uint32_t) {
    wl_callback_destroy(callback);
    App* a = static_cast<App*>(data);
    a->frame_pending = false;
    a->shown++;
    draw_and_commit(a);
}
const wl_callback_listener FRAME = {frame_done};

bool make_buffers(App* a) {
    const size_t one = (size_t)a->width * a->height * 4;
    char name[64];
    snprintf(name, sizeof name, "/kelo-animator-%d", (int)getpid());
    int fd = shm_open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return false;
    shm_unlink(name);
    if (ftruncate(fd, (off_t)(one * BUFFERS)) != 0) return false;
    void* memory = mmap(nullptr, one * BUFFERS, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (memory == MAP_FAILED) return false;
    wl_shm_pool* pool = wl_shm_create_pool(a->shm, fd, (int32_t)(one * BUFFERS));
    for (int i = 0; i < BUFFERS; i++) {
        Buffer& b = a->buffers[i];
        b.pixels = reinterpret_cast<uint32_t*>(static_cast<char*>(memory) + one * i);
        b.buffer = wl_shm_pool_create_buffer(pool, (int32_t)(one * i), a->width, a->height, a->width * 4,
                                             WL_SHM_FORMAT_XRGB8888);
        wl_buffer_add_listener(b.buffer, &BUFFER, &b);
        // The background once: only the number's cells change from picture to picture.
        for (int y = 0; y < a->height; y++)
            for (int x = 0; x < a->width; x++)
                b.pixels[(size_t)y * a->width + x] = ((x / 8) & 255) << 16 | ((y / 8) & 255) << 8 | 128;
    }
    wl_shm_pool_destroy(pool);
    close(fd);
    return true;
}

void draw_and_commit(App* a) {
    Buffer* b = nullptr;
    for (Buffer& candidate : a->buffers)
        if (!candidate.busy) {
            b = &candidate;
            break;
        }
    if (!b) return;  // all with the compositor: the next release or frame brings one back
    const uint32_t n = a->number++;
    for (int cell = 0; cell < CELLS; cell++) {
        const uint32_t colour = (n >> cell) & 1 ? 0xFFFFFF : 0x000000;
        for (int y = 0; y < CELL; y++)
            for (int x = 0; x < CELL; x++) b->pixels[(size_t)y * a->width + cell * CELL + x] = colour;
    }
    b->busy = true;
    wl_surface_attach(a->surface, b->buffer, 0, 0);
    wl_surface_damage_buffer(a->surface, 0, 0, CELLS * CELL, CELL);
    wl_callback* callback = wl_surface_frame(a->surface);
    wl_callback_add_listener(callback, &FRAME, a);
    a->frame_pending = true;
    wl_surface_commit(a->surface);
}

}  // namespace

int main() {
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    App a;
    a.display = wl_display_connect(nullptr);
    if (!a.display) {
        fprintf(stderr, "wayland_animator: no Wayland display\n");
        return 1;
    }
    wl_registry* registry = wl_display_get_registry(a.display);
    wl_registry_add_listener(registry, &REGISTRY, &a);
    wl_display_roundtrip(a.display);
    if (!a.compositor || !a.shm || !a.wm_base) {
        fprintf(stderr, "wayland_animator: the compositor lacks wl_shm or xdg-shell\n");
        return 1;
    }
    xdg_wm_base_add_listener(a.wm_base, &WM_BASE, &a);
    if (a.output) {
        wl_output_add_listener(a.output, &OUTPUT, &a);
        wl_display_roundtrip(a.display);  // the monitor's scale
    }
    a.surface = wl_compositor_create_surface(a.compositor);
    wl_surface_set_buffer_scale(a.surface, a.scale);
    a.xsurface = xdg_wm_base_get_xdg_surface(a.wm_base, a.surface);
    xdg_surface_add_listener(a.xsurface, &XDG_SURFACE, &a);
    a.toplevel = xdg_surface_get_toplevel(a.xsurface);
    xdg_toplevel_add_listener(a.toplevel, &TOPLEVEL, &a);
    xdg_toplevel_set_title(a.toplevel, "kelo animator");
    xdg_toplevel_set_fullscreen(a.toplevel, nullptr);
    wl_surface_commit(a.surface);
    while (!a.configured && wl_display_dispatch(a.display) >= 0) {
    }
    if (a.width <= 0 || a.height <= 0) {
        fprintf(stderr, "wayland_animator: not given a size\n");
        return 1;
    }
    if (!make_buffers(&a)) {
        fprintf(stderr, "wayland_animator: no shared memory\n");
        return 1;
    }
    draw_and_commit(&a);
    wl_display_roundtrip(a.display);
    while (!g_quit) {
        if (!a.announced && a.shown > 0) {
            printf("ready %d %d\n", a.width, a.height);
            fflush(stdout);
            a.announced = true;
        }
        if (!a.frame_pending) draw_and_commit(&a);
        wl_display_flush(a.display);
        pollfd pfd{wl_display_get_fd(a.display), POLLIN, 0};
        if (poll(&pfd, 1, 100) > 0) {
            if (wl_display_dispatch(a.display) < 0) break;
        } else {
            wl_display_dispatch_pending(a.display);
        }
    }
    printf("frames %ld\n", a.shown);
    fflush(stdout);
    wl_display_disconnect(a.display);
    return 0;
}
