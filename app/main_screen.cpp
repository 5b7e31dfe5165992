// The main window's content: status text, layout, and drawing of every control, then the
// overlays that lie above it. Main thread only.
#include "app/main_screen.h"

#include <SDL.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "app/settings.h"
#include "cursor/cursor_shapes.h"
#include "draw/button.h"
#include "draw/pixel_font.h"
#include "draw/shapes.h"
#include "draw/text.h"
#include "overlays/recording_overlay.h"
#include "platform/display.h"
#include "platform/paths.h"
#include "recorder/recorder.h"
#include "recorder/zoom_camera.h"
#include "ui/floating_panel.h"
#include "ui/ui_context.h"

MainScreenRects g_screen_rects;

namespace {

constexpr Rgba TEXT_COLOUR{0.9f, 0.92f, 0.94f, 1.0f};
constexpr Rgba TEXT_DIM{0.9f, 0.92f, 0.94f, 0.42f};

void update_status_text(bool active) {
    char before[sizeof g_app.status_text];
    memcpy(before, g_app.status_text, sizeof before);
    int32_t state = g_recorder.state.load();
    if (g_app.was_recording && !active) {
        const int32_t frames = g_recorder.frames.load();
        if (state == REC_FAILED) snprintf(g_app.status_text, sizeof g_app.status_text, "%.63s", g_recorder.status);
        // Stopped before its first frame: no file was kept, so nothing may read as saved.
        else if (frames == 0) snprintf(g_app.status_text, sizeof g_app.status_text, "NOTHING RECORDED");
        // Where the system has two writers, the status says which one made the file.
        else if (const char* writer = g_recorder.writer_name.load())
            snprintf(g_app.status_text, sizeof g_app.status_text, "SAVED  %d FRAMES  %s", frames, writer);
        else snprintf(g_app.status_text, sizeof g_app.status_text, "SAVED  %d FRAMES", frames);
    }
    g_app.was_recording = active;
    // An error stays on screen every frame until the next start empties the text.
    if (state == REC_FAILED && !active) snprintf(g_app.status_text, sizeof g_app.status_text, "%.63s", g_recorder.status);
    if (memcmp(before, g_app.status_text, sizeof before) != 0) g_app.redraw = true;
}

// The border and preview follow the recording; a main window that stepped aside for it
// comes back once it has ended.
void drive_desktop_overlay(bool active) {
    if (g_app.snapshot_mode) return;
    const CaptureRect& rect = g_recorder.capture_rect;
    if (active && g_settings.marquee.load() && g_recorder.state.load() == REC_RECORDING && rect.valid.load()) {
        overlay_update(&rect, g_settings.pip.load(), g_settings.round.load());
        overlay_tick(g_frame.now);
    } else {
        overlay_update(nullptr, 0, 0);
    }
    if (g_app.hidden_for_recording && !recording_is_active()) {
        g_app.hidden_for_recording = false;
        SDL_Window* window = g_main_window.window;
        if (!g_app.minimized_for_recording) {
            g_app.hidden = false;
            platform_window_return(window);  // the user may be typing elsewhere by now
        } else {
            // Still minimized: a window the user brought back is no longer marked so (the main
            // loop sees it regain the focus, also where the system reports no minimizing).
            platform_window_bring_back(window);
        }
        g_app.minimized_for_recording = false;
    }
}

void layout(float title_width) {
    float cx = g_frame.width / 2, h = g_frame.height;
    MainScreenRects& r = g_screen_rects;
    r.title = {cx - title_width / 2, 6, title_width, 46};
    r.record = {cx - 100, 88, 200, 64};
    r.zoom_minus = {cx - 84, 190, 28, 28};
    r.zoom_plus = {cx + 56, 190, 28, 28};
    r.region = {cx - 124, 246, 116, 28};
    r.full = {cx + 8, 246, 116, 28};
    r.folder = {cx - 60, h - 56, 120, 28};
}

void draw_button(const RectF& rect, const char* label, uint32_t number, bool selected) {
    static ButtonStyle style;
    static bool style_ready = false;
    if (!style_ready) {
        button_style_default(&style);
        style_ready = true;
    }
    bool hovered = g_frame.mouse_inside && rect_contains(rect, g_frame.mouse_x, g_frame.mouse_y);
    ui_button(g_canvas, &g_button_anims, ui_id(number == 3 ? "REC" : label, number), rect, label, selected, &style,
           hovered, hovered && g_frame.left_down, g_frame.dt, g_frame.reduce_motion);
}

char g_opened_folder[RECORDER_PATH_BYTES];

// Where nothing can show folders, the status line at least says where the recordings are:
// the path in the pixel font's alphabet (one "?" per other character), its end kept when long.
void show_folder_in_status(const char* folder) {
    char text[RECORDER_PATH_BYTES];
    size_t n = 0;
    for (const unsigned char* s = (const unsigned char*)folder; *s && n + 1 < sizeof text; s++) {
        if (*s >= 0x80 && *s < 0xC0) continue;  // UTF-8 continuation byte
        text[n++] = *s >= 32 && *s <= 126 ? (char)*s : '?';
    }
    text[n] = 0;
    const size_t room = sizeof g_app.status_text - 1;
    if (n <= room) snprintf(g_app.status_text, sizeof g_app.status_text, "%s", text);
    else snprintf(g_app.status_text, sizeof g_app.status_text, "...%s", text + n - (room - 3));
}

}  // namespace

void open_output_folder() {
    if (!recording_folder(g_opened_folder, sizeof g_opened_folder)) return;
    if (!platform_open_folder(g_opened_folder)) show_folder_in_status(g_opened_folder);
}

void main_screen_tick() {
    const bool active = app_frame_start();
    update_status_text(active);
    if (platform_open_folder_failed()) show_folder_in_status(g_opened_folder);
    drive_desktop_overlay(active);
    const bool asking = active && g_recorder.asking_user.load() != 0;
    if (active != g_app.drawn_active || asking != g_app.drawn_asking) g_app.redraw = true;
    g_app.frame_active = active;
}

void main_screen_frame() {
    main_screen_tick();
    main_screen_draw();
}

void main_screen_draw() {
    const bool active = g_app.frame_active;
    const bool asking = active && g_recorder.asking_user.load() != 0;
    const bool recording = active && g_recorder.state.load() == REC_RECORDING;
    g_app.drawn_active = active;
    g_app.drawn_asking = asking;
    // The pulse and the timer move while a recording is active.
    if (active) draw_request_frame();

    float title_width = 0, title_height = 0;
    text_measure(g_text, g_canvas, FONT_PIXEL, "KELO", 40, 400, &title_width, &title_height);
    layout(title_width);
    const MainScreenRects& r = g_screen_rects;
    main_window_set_caption_height(&g_main_window, 64);
    main_window_set_no_drag(&g_main_window, &r.title, 1);
    cursor_set_button(&g_cursor, g_frame.left_down);
    int32_t kind = g_frame.mouse_inside && g_frame.focused ? ui_cursor_at(g_frame.mouse_x, g_frame.mouse_y) : CURSOR_OUTSIDE;
    cursor_update(&g_cursor, g_frame.dt, kind, g_frame.mouse_x, g_frame.mouse_y, g_frame.now, g_frame.reduce_motion);

    float w = g_frame.width, h = g_frame.height, cx = w / 2;
    SDL_SetRenderDrawColor(g_main_window.renderer, 14, 15, 17, 255);
    SDL_RenderClear(g_main_window.renderer);
    canvas_begin(g_canvas, 0, 0, g_frame.scale);
    ui_begin(w, h, 6, g_main_window.maximized);

    Rgba caption{0.035f, 0.038f, 0.046f, 1};
    canvas_fill_rect(g_canvas, 0, 0, w, 64, &caption);
    ui_add_region(RectF{6, 6, w - 12, 58}, CURSOR_MOVE);
    ui_add_region(r.title, CURSOR_HAND);

    bool over_title = g_frame.mouse_inside && rect_contains(r.title, g_frame.mouse_x, g_frame.mouse_y);
    float pulse = g_frame.reduce_motion ? 1.0f : 0.5f + 0.5f * std::sin(5.0f * (float)g_frame.now);
    float alpha = active ? 0.65f + 0.35f * pulse : 0.55f;
    if (over_title) alpha += 0.3f;
    Rgba title_colour{0.9f, 0.92f, 0.94f, alpha > 1 ? 1 : alpha};
    text_draw(g_text, g_canvas, FONT_PIXEL, "KELO", r.title.x, 2, 40, 400, &title_colour, 0);

    draw_button(r.record, active ? "STOP" : "REC", 3, active);
    if (active) {
        Rgba red{0.96f, 0.22f, 0.2f, 1};
        canvas_fill_rect(g_canvas, r.record.x + 10, r.record.y + 10, 8, 8, &red);
    }
    // The timer counts the recording's own time, from its first frame: not the time a desktop's
    // dialog took to let it start.
    int seconds = recording ? (int)(clock_seconds() - g_recorder.clock_origin) : 0;
    if (seconds < 0) seconds = 0;
    char timer[16];
    snprintf(timer, sizeof timer, "%02d:%02d", seconds / 60, seconds % 60);
    text_draw(g_text, g_canvas, FONT_MONO, timer, cx, 88 + 64 + 4, 22, 400, active ? &TEXT_COLOUR : &TEXT_DIM, 1);

    draw_button(r.zoom_minus, "-", 4, false);
    draw_button(r.zoom_plus, "+", 5, false);
    char zoom[16];
    snprintf(zoom, sizeof zoom, "%.1fX", zoom_level_factor(g_settings.zoom));
    text_draw(g_text, g_canvas, FONT_MONO, zoom, cx, 193, 20, 400, &TEXT_COLOUR, 1);

    bool region_on = g_settings.region.enabled != 0;
    draw_button(r.region, "REGION", 7, region_on);
    draw_button(r.full, "FULL", 8, !region_on);
    if (region_on) {
        char size[32];
        snprintf(size, sizeof size, "%d X %d", g_settings.region.w, g_settings.region.h);
        canvas_pixel_text(g_canvas, size, cx, 282, 1, &TEXT_DIM, 1);
    }
    draw_button(r.folder, "FOLDER", 6, false);

    const char* status = g_app.status_text[0] ? g_app.status_text
                         : asking          ? "WAITING FOR PERMISSION"
                         : active          ? "RECORDING"
                                           : "CTRL+ALT+R";
    canvas_pixel_text(g_canvas, status, cx, h - 18, 1, &TEXT_DIM, 1);

    // Clamped into at least the window's minimum size: a window below it (a window manager
    // that ignores the size hints) must not pull the card, and its saved position, along.
    panel_frame(&g_settings_panel, g_canvas, std::fmax(w, g_main_window.min_width),
                std::fmax(h, g_main_window.min_height), g_frame.now, g_frame.reduce_motion);
    if (g_frame.mouse_inside) main_window_draw_caption(g_canvas, &g_main_window, g_frame.mouse_x, g_frame.mouse_y, g_frame.dt);
    else main_window_draw_caption(g_canvas, &g_main_window, -1, -1, g_frame.dt);
    keyboard_panel_draw(&g_keyboard_panel, g_canvas, g_text, w, h, g_frame.now, g_frame.dt, g_frame.reduce_motion);

    ui_end();
    canvas_end(g_canvas);
    text_frame_tick(g_text);
    cursor_draw(g_canvas, &g_cursor, g_frame.mouse_x, g_frame.mouse_y, g_frame.scale, g_frame.now);
}
