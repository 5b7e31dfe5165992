// Entry point and main loop: start-up in a fixed order, event routing, the frame clock,
// cross-thread requests, the two unattended modes (--record, --snapshot) and shut-down.
// Main thread only; Requests may be raised from any thread or a signal handler.
#include <SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/app.h"
#include "app/command_line_help.h"
#include "app/hotkeys.h"
#include "app/main_screen.h"
#include "app/settings.h"
#include "app/settings_panel.h"
#include "cursor/cursor_state.h"
#include "draw/text.h"
#include "overlays/recording_overlay.h"
#include "overlays/region_picker.h"
#include "recorder/camera_capture.h"
#include "platform/clock.h"
#include "platform/display.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "recorder/recorder.h"
#include "recorder/zoom_camera.h"

AppState g_app;
FrameContext g_frame;
Requests g_requests;
MainWindow g_main_window;
Canvas* g_canvas;
TextSystem* g_text;
ButtonAnimTable g_button_anims;
FloatingPanel g_settings_panel;
CursorState g_cursor;
KeyboardPanel g_keyboard_panel;

namespace {

enum ExitCode {
    EXIT_NO_VIDEO = 10,
    EXIT_NO_WINDOW = 11,
    EXIT_NO_CANVAS = 12,
    EXIT_SNAPSHOT_TARGET = 13,
    EXIT_SNAPSHOT_READ = 14,
    EXIT_SNAPSHOT_SAVE = 15,
    // A timed recording (--record) that failed or recorded nothing; stderr says why, so that
    // scripts can tell.
    EXIT_RECORDING_FAILED = 16,
    // The connection to the display went away (the X server ended); a running recording was
    // finished first.
    EXIT_DISPLAY_LOST = 17,
};

constexpr float DEFAULT_REFRESH_HZ = 60.0f;

// "--record" values: optional blanks and sign, then digits; 0 when no number starts it.
// Out-of-range values saturate rather than wrap.
int32_t parse_seconds(const char* text) {
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text) return 0;
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

// --help and --version print and end the program before anything starts; the first one given
// wins. They are tested where an option name may stand, so a value such as "--record --help"
// stays a value.
enum InfoRequest { INFO_NONE, INFO_HELP, INFO_VERSION };
InfoRequest g_info_request = INFO_NONE;

void parse_arguments(int argc, char** argv) {
    for (int i = 1; i < argc; i++) {
        if (g_info_request == INFO_NONE && (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0))
            g_info_request = INFO_HELP;
        if (g_info_request == INFO_NONE && strcmp(argv[i], "--version") == 0) g_info_request = INFO_VERSION;
        if (i + 1 >= argc) break;  // an option without a value is ignored
        if (strcmp(argv[i], "--snapshot") == 0) {
            g_app.snapshot_dir = argv[++i];
        } else if (strcmp(argv[i], "--record") == 0) {
            g_app.record_seconds = parse_seconds(argv[++i]);
        }
    }
    g_app.snapshot_mode = g_app.snapshot_dir != nullptr;
    if (g_app.record_seconds < 0) g_app.record_seconds = 0;
}

// An end request from outside (SIGINT, SIGTERM, SIGHUP, Ctrl+C) ends the program like the
// tray's "Quit": the running recording is finished and the settings are written. The recording
// is told at once, so that it ends however long the main loop may take to see the request.
// Storing to lock-free atomics is signal-safe.
void on_end_request() {
    g_requests.quit.store(1);
    recording_stop();
}

// Frames are drawn only when something changed or moves, at most at the display's refresh
// rate. The renderer's own vsync is preferred; where presents come back at once (virtual
// screens, drivers that ignore vsync) the next frame waits out the rest of the refresh period.
float display_refresh_hz(SDL_Window* window) {
    SDL_DisplayMode mode;
    int display = SDL_GetWindowDisplayIndex(window);
    if (display >= 0 && SDL_GetCurrentDisplayMode(display, &mode) == 0 && mode.refresh_rate > 0)
        return (float)mode.refresh_rate;
    return DEFAULT_REFRESH_HZ;
}

// Longest waits for an event when nothing moves: requests raised by a signal (which cannot wake
// the loop) and the recording's state are looked at then. While a recording runs, the desktop
// border's dashes march at their own pace and need the loop more often.
constexpr double IDLE_WAIT_S = 0.25;
constexpr double RECORDING_WAIT_S = 0.03;

// An event of the program's own that wakes the main loop out of its wait (another thread raised
// a request); 0 until registered.
Uint32 g_wake_event;

void wake_main_loop() {
    SDL_Event e{};
    e.type = g_wake_event;
    SDL_PushEvent(&e);
}

void set_render_hints() {
    // Direct3D 11 is asked for only where SDL has that driver; elsewhere SDL picks.
    int drivers = SDL_GetNumRenderDrivers();
    for (int i = 0; i < drivers; i++) {
        SDL_RendererInfo info;
        if (SDL_GetRenderDriverInfo(i, &info) == 0 && strcmp(info.name, "direct3d11") == 0)
            SDL_SetHint("SDL_RENDER_DRIVER", "direct3d11");
    }
    SDL_SetHint("SDL_RENDER_BATCHING", "1");
    SDL_SetHint("SDL_MOUSE_FOCUS_CLICKTHROUGH", "1");
}

// The picker's loop keeps the application's windows drawing; a quit request ends it. Their
// events are read in (and wait in SDL's queue for the main loop) as a modal loop would
// dispatch them, which also keeps the pointer position current.
bool redraw_while_picking(void*) {
    SDL_PumpEvents();
    main_screen_frame();
    SDL_RenderPresent(g_main_window.renderer);
    return g_requests.quit.load() == 0;
}

// The region picker from the REGION button or the G key; true when a region was chosen.
bool pick_region_now() {
    if (recording_is_active()) return false;
    g_app.picking = true;
    cursor_release_pointer();  // the picker shows the system's own cursors
    bool picked = pick_region(&g_settings.region, redraw_while_picking, nullptr);
    g_app.picking = false;
    return picked;
}

// The press that hides the window (REC, the close button) never sees its release there: the
// pointer is let go first, as for the picker, or the window would come back with it held.
void release_pointer_before_hiding() {
    platform_window_release_pointer(g_main_window.window);
    cursor_release_pointer();
}

void hide_to_tray() {
    release_pointer_before_hiding();
    SDL_HideWindow(g_main_window.window);
    g_app.hidden = true;
}

// Where the system cannot keep the main window out of screen capture, it steps aside (as if
// hidden to the tray, or minimized where a hidden window could not be brought back) for a
// recording that would show it; the main screen brings it back.
void step_aside_for_recording() {
    SDL_Window* window = g_main_window.window;
    if (g_app.hidden || g_app.snapshot_mode || !window) return;
    Uint32 flags = SDL_GetWindowFlags(window);
    if (!(flags & SDL_WINDOW_SHOWN) || (flags & SDL_WINDOW_MINIMIZED)) return;
    int x = 0, y = 0;
    SDL_GetWindowPosition(window, &x, &y);
    if (!overlay_window_would_be_recorded(g_settings.region, x, y, g_main_window.pixel_width,
                                          g_main_window.pixel_height))
        return;
    if (platform_hidden_window_reachable()) {
        hide_to_tray();
    } else {
        release_pointer_before_hiding();
        SDL_MinimizeWindow(window);
        g_app.minimized_for_recording = true;
    }
    g_app.hidden_for_recording = true;
    layered_window_settle_desktop();
}

// A left press on the main screen: the controls of the previous frame, first hit wins.
void route_click(float x, float y) {
    const MainScreenRects& r = g_screen_rects;
    if (rect_contains(r.title, x, y)) {
        if (!panel_is_open(&g_settings_panel)) panel_open(&g_settings_panel, g_frame.now);
        g_app.dirty = true;
    } else if (rect_contains(r.record, x, y)) {
        app_toggle_recording();
    } else if (rect_contains(r.zoom_plus, x, y)) {
        app_change_zoom(+1);
    } else if (rect_contains(r.zoom_minus, x, y)) {
        app_change_zoom(-1);
    } else if (rect_contains(r.region, x, y)) {
        if (pick_region_now()) g_app.dirty = true;
    } else if (rect_contains(r.full, x, y)) {
        if (!recording_is_active()) {
            g_settings.region.enabled = 0;
            g_app.dirty = true;
        }
    } else if (rect_contains(r.folder, x, y)) {
        open_output_folder();
    }
}

void route_key(const SDL_KeyboardEvent& key) {
    switch (key.keysym.sym) {
    case SDLK_ESCAPE:
        if (panel_is_open(&g_settings_panel)) {
            panel_close(&g_settings_panel, g_frame.now);
        } else {
            hide_to_tray();
        }
        break;
    case SDLK_COMMA:
        if (key.keysym.mod & KMOD_CTRL) {
            panel_toggle(&g_settings_panel, g_frame.now);
            g_app.dirty = true;
        }
        break;
    case SDLK_SPACE:
        app_toggle_recording();
        break;
    case SDLK_g:
        if (pick_region_now()) g_app.dirty = true;
        break;
    case SDLK_r:
        // Ctrl+Alt+R that reaches the window (sent by the keyboard panel, or not taken by the
        // global hotkey) does what the hotkey does.
        if ((key.keysym.mod & KMOD_CTRL) && (key.keysym.mod & KMOD_ALT)) app_toggle_recording();
        break;
    case SDLK_EQUALS:
    case SDLK_PLUS:
    case SDLK_KP_PLUS:
        app_change_zoom(+1);
        break;
    case SDLK_MINUS:
    case SDLK_KP_MINUS:
        app_change_zoom(-1);
        break;
    default:
        break;
    }
}

void route_event(const SDL_Event& e) {
    MainWindow* w = &g_main_window;
    // A window minimized for a recording and brought back by the user (the dock, the task list)
    // is the user's again: it is drawn, and left alone when the recording ends. Where the system
    // does not report minimizing (a Wayland window), its regaining the focus tells.
    if (g_app.minimized_for_recording && e.type == SDL_WINDOWEVENT && w->window &&
        e.window.windowID == SDL_GetWindowID(w->window) &&
        (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED || e.window.event == SDL_WINDOWEVENT_RESTORED)) {
        g_app.minimized_for_recording = false;
        g_app.hidden_for_recording = false;
    }
    if (e.type == SDL_MOUSEMOTION && w->window && e.motion.windowID == SDL_GetWindowID(w->window)) {
        g_frame.mouse_x = e.motion.x / g_frame.scale;
        g_frame.mouse_y = e.motion.y / g_frame.scale;
    }
    // The close request is taken before a consumed event leaves: the caption's close button
    // raises it on a press the filter consumes, and the window must hide in that frame.
    bool consumed = main_window_handle_event(w, &e);
    if (w->close_requested) {
        w->close_requested = false;
        hide_to_tray();
    }
    if (consumed) return;
    if (e.type == SDL_KEYDOWN && !e.key.repeat && keyboard_panel_is_toggle_key(&e.key, true)) {
        keyboard_panel_toggle(&g_keyboard_panel, g_frame.now);
        return;
    }
    if (keyboard_panel_event(&g_keyboard_panel, &e, g_frame.scale, g_frame.now)) return;
    if (panel_handle_event(&g_settings_panel, &e, g_frame.scale, g_frame.now)) {
        g_app.dirty = true;
        return;
    }
    if (e.type == SDL_RENDER_TARGETS_RESET || e.type == SDL_RENDER_DEVICE_RESET) {
        canvas_device_reset(g_canvas);
        text_cache_clear(g_text);
        return;
    }
    if (e.type == SDL_MOUSEBUTTONDOWN) {
        if (e.button.button == SDL_BUTTON_LEFT) route_click(e.button.x / g_frame.scale, e.button.y / g_frame.scale);
        return;
    }
    if (e.type == SDL_KEYDOWN && !e.key.repeat) route_key(e.key);
}

int run_snapshot() {
    SDL_Renderer* renderer = g_main_window.renderer;
    int w = g_main_window.pixel_width, h = g_main_window.pixel_height;
    SDL_Texture* texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_TARGET, w, h);
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, w, h, 32, SDL_PIXELFORMAT_ARGB8888);
    if (!texture || !surface) return EXIT_SNAPSHOT_TARGET;
    g_frame.mouse_inside = true;
    g_frame.focused = true;
    g_settings.region.enabled = 1;
    g_settings.region.w = 1280;
    g_settings.region.h = 720;
    panel_open(&g_settings_panel, g_frame.now - 10);
    for (int i = 0; i < 40; i++) {
        g_frame.mouse_x = 0.5f * g_frame.width;
        g_frame.mouse_y = 0.6f * g_frame.height;
        SDL_SetRenderTarget(renderer, texture);
        main_screen_frame();
        platform_sleep_ms(8);
    }
    if (SDL_RenderReadPixels(renderer, nullptr, SDL_PIXELFORMAT_ARGB8888, surface->pixels, surface->pitch) != 0)
        return EXIT_SNAPSHOT_READ;
    char path[4096];
    int n = snprintf(path, sizeof path, "%s%sKELO.bmp", g_app.snapshot_dir, PLATFORM_PATH_SEPARATOR);
    SDL_RWops* file = (n > 0 && n < (int)sizeof path) ? SDL_RWFromFile(path, "wb") : nullptr;
    if (!file || SDL_SaveBMP_RW(surface, file, 1) != 0) return EXIT_SNAPSHOT_SAVE;
    SDL_SetRenderTarget(renderer, nullptr);
    SDL_FreeSurface(surface);
    SDL_DestroyTexture(texture);
    g_app.running = false;
    return 0;
}

// Whether anyone can see a frame: the main window shown and neither hidden nor minimized (one
// minimized for a recording counts as such even where the system cannot say), or the settings
// panel open in a window of its own.
bool something_to_draw() {
    const bool main_visible = g_main_window.shown && !g_app.hidden && !g_main_window.minimized &&
                              !g_app.minimized_for_recording;
    return main_visible || (panel_is_open(&g_settings_panel) && g_settings_panel.detached);
}

void run_main_loop() {
    double next_frame = 0;  // monotonic time from which the next frame may be drawn
    bool draw = true;       // something changed or moves: a frame is due
    while (g_app.running) {
        const double now = platform_monotonic_seconds();
        const double longest = recording_is_active() ? RECORDING_WAIT_S : IDLE_WAIT_S;
        const double until = draw ? std::max(next_frame, now) : now + longest;
        SDL_Event e;
        if (SDL_WaitEventTimeout(&e, (int)std::ceil((until - now) * 1000))) {
            do {
                route_event(e);
            } while (SDL_PollEvent(&e));
            g_app.redraw = true;
        }
        // Nothing can be shown any more: the recording is finished by the caller.
        if (platform_display_lost()) return;

        if (g_app.record_seconds > 0) {
            if (g_app.record_started_at == 0) {
                // Once the window is on screen: only then can it step aside, and the recording
                // would otherwise catch it appearing. The recording ends itself after the time
                // asked for, counted from its first frame.
                if (g_main_window.shown) app_start_recording(g_app.record_seconds);
            } else if (!recording_is_active()) {
                // Its time is up, or it ended otherwise (stopped, failed, its capture lost).
                g_app.record_seconds = -1;
                g_app.running = false;
            }
        }

        main_screen_tick();
        draw = draw || g_app.redraw;
        if (draw && platform_monotonic_seconds() >= next_frame) {
            g_app.redraw = false;
            if (something_to_draw()) {
                main_screen_draw();
                SDL_RenderPresent(g_main_window.renderer);
                draw = draw_take_frame_request();
            } else {
                draw_take_frame_request();
                draw = false;
            }
            next_frame = platform_monotonic_seconds() + 1.0 / display_refresh_hz(g_main_window.window);
        }
        if (!g_main_window.shown) {
            main_window_show(&g_main_window);
            panel_raise(&g_settings_panel);  // a panel restored detached opened before the main window
        }
        if (g_app.dirty) {
            settings_save();
            g_app.dirty = false;
        }
    }
}

// How a timed recording ended, for the scripts that run one: nothing on success, otherwise a
// line on stderr and EXIT_RECORDING_FAILED.
int timed_recording_outcome() {
    if (g_app.record_started_at == 0) return 0;
    const bool failed = g_recorder.state.load() == REC_FAILED;
    const int32_t frames = g_recorder.frames.load();
    if (!failed && frames > 0) return 0;
    if (failed) fprintf(stderr, "kelo: the recording failed: %s\n", g_recorder.status);
    else fprintf(stderr, "kelo: nothing was recorded\n");
    if (frames > 0 && g_recorder.path[0]) fprintf(stderr, "kelo: what was recorded is in %s\n", g_recorder.path);
    return EXIT_RECORDING_FAILED;
}

// The display went away: nothing of SDL or X can be touched any more, but the recording still
// gets its file finished before the program ends.
int end_after_display_loss() {
    if (recording_is_active()) recording_stop();
    recording_join();
    fprintf(stderr, "kelo: lost the connection to the display\n");
    if (g_app.record_started_at != 0 && g_recorder.frames.load() > 0 && g_recorder.path[0])
        fprintf(stderr, "kelo: the recording was finished and saved as %s\n", g_recorder.path);
    settings_save();
    return EXIT_DISPLAY_LOST;
}

void shut_down() {
    if (recording_is_active()) recording_stop();
    recording_join();
    overlay_shutdown();
    hotkeys_stop();  // the tray icon goes, the hotkeys and the wheel watch are released
    settings_save();
    cursor_shutdown(&g_cursor);
    panel_destroy(&g_settings_panel);
    text_system_destroy(g_text);
    canvas_destroy(g_canvas);
    main_window_destroy(&g_main_window);
    platform_process_end();
    SDL_Quit();
}

}  // namespace

bool app_take_request(std::atomic<int32_t>& flag) { return flag.exchange(0) != 0; }

void app_toggle_recording() {
    g_app.redraw = true;
    if (recording_is_active()) {
        recording_stop();
        return;
    }
    app_start_recording(0);
}

void app_start_recording(double seconds_limit) {
    g_app.redraw = true;
    g_app.status_text[0] = 0;
    step_aside_for_recording();
    recording_start(zoom_level_factor(g_settings.zoom), seconds_limit);
    g_app.record_started_at = g_frame.now;
}


void app_change_zoom(int delta) {
    int index = g_settings.zoom + delta;
    if (index < 0) index = 0;
    if (index > 4) index = 4;
    g_settings.zoom = index;
    g_recorder.zoom_target = zoom_target_from_factor(zoom_level_factor(index));
    g_app.dirty = true;
    g_app.redraw = true;
}

bool app_frame_start() {
    double t = platform_monotonic_seconds() - g_frame.t0 + 100.0;
    bool active = recording_is_active();
    if (g_frame.now > 0) {
        float dt = (float)(t - g_frame.now);
        g_frame.dt = dt > 0.1f ? 0.1f : dt;
    } else {
        g_frame.dt = 1.0f / 60.0f;
    }
    g_frame.now = t;

    main_window_refresh(&g_main_window);
    g_frame.scale = g_main_window.scale;
    g_frame.width = g_main_window.width;
    g_frame.height = g_main_window.height;
    if (!g_app.snapshot_mode) {
        g_frame.focused = g_main_window.focused;
        g_frame.mouse_inside = main_window_mouse(&g_main_window, &g_frame.mouse_x, &g_frame.mouse_y);
    }
    if (g_frame.now - g_frame.motion_read_at > 1.0) {
        bool reduce = false;
        const bool was = g_frame.reduce_motion;
        g_frame.reduce_motion = platform_reduce_motion(g_main_window.window, &reduce) && reduce;
        if (g_frame.reduce_motion != was) g_app.redraw = true;
        g_frame.motion_read_at = g_frame.now;
        g_main_window.reduce_motion = g_frame.reduce_motion;
        // SDL counts the caption's double clicks with its own fixed time unless told the desktop's.
        const int32_t double_click_ms = platform_double_click_ms(g_main_window.window);
        if (double_click_ms != g_frame.double_click_ms) {
            g_frame.double_click_ms = double_click_ms;
            char value[16];
            snprintf(value, sizeof value, "%d", (int)double_click_ms);
            SDL_SetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME, value);
        }
    }
    g_frame.left_down = SDL_GetMouseState(nullptr, nullptr) & SDL_BUTTON_LMASK;
    button_anims_next_frame(&g_button_anims);

    // Behind the modal region picker the requests wait, as behind any modal loop.
    if (g_app.picking) return active;
    if (app_take_request(g_requests.record_hotkey)) app_toggle_recording();
    if (app_take_request(g_requests.record_tray)) app_toggle_recording();
    if (app_take_request(g_requests.show)) {
        g_app.redraw = true;
        platform_window_bring_back(g_main_window.window);
        g_app.hidden = false;
        g_app.hidden_for_recording = false;  // shown on request: the user's to hide again
        g_app.minimized_for_recording = false;
    }
    if (app_take_request(g_requests.quit)) g_app.running = false;
    if (active != g_app.tray_posted_recording && hotkeys_post_recording(active)) g_app.tray_posted_recording = active;
    if (app_take_request(g_requests.zoom_in)) app_change_zoom(+1);
    if (app_take_request(g_requests.zoom_out)) app_change_zoom(-1);
    return active;
}

int main(int argc, char** argv) {
    parse_arguments(argc, argv);
    if (g_info_request != INFO_NONE) platform_use_parent_console();
    if (g_info_request == INFO_HELP) print_help(stdout);
    if (g_info_request == INFO_VERSION) print_version(stdout);
    if (g_info_request != INFO_NONE) return 0;
    set_render_hints();
    if (SDL_Init(SDL_INIT_VIDEO) != 0) return EXIT_NO_VIDEO;
    platform_process_start();
    platform_on_end_request(on_end_request);
    const Uint32 wake = SDL_RegisterEvents(1);
    if (wake != (Uint32)-1) {
        g_wake_event = wake;
        g_requests.wake = wake_main_loop;
    }

    settings_set_read_only(g_app.snapshot_mode);
    settings_load();
    g_recorder.zoom_target = zoom_target_from_factor(zoom_level_factor(g_settings.zoom));
    // A plain second start shows the running instance's window instead of running beside it.
    if (!g_app.snapshot_mode && hotkeys_open(g_settings.path, g_app.record_seconds == 0) == HOTKEYS_OTHER_INSTANCE) {
        SDL_Quit();
        return 0;
    }

    const bool stored_placement = g_settings.has_window && !g_app.snapshot_mode;
    WindowPlacement placement{0, 0, 560, 470, false, false};
    if (stored_placement) placement = g_settings.window;
    if (!main_window_create(&g_main_window, "KELO", &placement, 480, 400, true)) return EXIT_NO_WINDOW;
    if (!stored_placement && g_main_window.scale != 1.0f) {
        // The first window is 560 x 470 logical units, as large to the eye on a scaled desktop
        // as elsewhere (the scale is known only once the window exists); a stored placement is
        // in the system's pixels already.
        SDL_SetWindowSize(g_main_window.window, (int)(560 * g_main_window.scale + 0.5f),
                          (int)(470 * g_main_window.scale + 0.5f));
        main_window_refresh(&g_main_window);
    }
    settings_set_placement_sources([] { return main_window_placement(&g_main_window); },
                                   [] { return panel_placement(&g_settings_panel); });
    main_window_set_caption_height(&g_main_window, 64);
    main_window_set_overlay_test(
        &g_main_window,
        [](float x, float y, void*) {
            return keyboard_panel_visible(&g_keyboard_panel) || panel_contains(&g_settings_panel, x, y);
        },
        nullptr);
    platform_exclude_from_capture(g_main_window.window);
    platform_watch_display(g_main_window.window);

    g_canvas = canvas_create(g_main_window.renderer);
    g_text = text_system_create(g_main_window.renderer);
    if (!g_canvas || !g_text) return EXIT_NO_CANVAS;
    cursor_init(&g_cursor);
    button_anims_reset(&g_button_anims);
    panel_init(&g_settings_panel, "SETTINGS", 300, 70, SETTINGS_PANEL_WIDTH, SETTINGS_PANEL_HEIGHT,
               settings_panel_draw, settings_panel_event, nullptr);
    keyboard_panel_init(&g_keyboard_panel, SHORTCUT_GROUPS, 1, shortcut_icon_draw, nullptr);

    g_frame.t0 = platform_monotonic_seconds();
    g_frame.now = 100.0;
    g_frame.motion_read_at = -10.0;
    if (g_settings.has_pane && !g_app.snapshot_mode) panel_restore(&g_settings_panel, &g_settings.pane, g_frame.now);
    g_app.running = true;
    camera_enumerate();
    if (!g_app.snapshot_mode) hotkeys_start();

    int code = 0;
    if (g_app.snapshot_mode) {
        code = run_snapshot();
    } else {
        main_window_set_live_redraw(
            &g_main_window,
            [](void*) {
                main_screen_frame();
                SDL_RenderPresent(g_main_window.renderer);
            },
            nullptr);
        run_main_loop();
        if (platform_display_lost()) return end_after_display_loss();
    }
    if (code != 0) return code;
    shut_down();
    return timed_recording_outcome();
}
