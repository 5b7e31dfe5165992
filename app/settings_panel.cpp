// The settings panel's content: captions and thirteen toggle buttons laid out from the content
// rectangle, and the clicks that change the settings record. Main thread only.
#include "app/settings_panel.h"

#include <cstdio>
#include <cstring>

#include "app/app.h"
#include "app/main_screen.h"
#include "app/settings.h"
#include "cursor/cursor_state.h"
#include "draw/pixel_font.h"
#include "draw/shapes.h"
#include "platform/folder_dialog.h"
#include "platform/paths.h"
#include "recorder/camera_capture.h"
#include "recorder/recorder.h"
#include "ui/ui_context.h"

namespace {

constexpr float BUTTON_H = 26.0f;
constexpr int OUT_MAX_UTF16_UNITS = 259;

enum ButtonIndex {
    B_FPS30, B_FPS60, B_CLICKS, B_MARQUEE, B_INVERTPAN, B_PIP, B_ROUND, B_CAMERA_DEVICE,
    B_SYS, B_MIC, B_OUTPUT, B_DEFAULT, B_OPEN,
};

// Position of each button relative to (L, y0), and its width.
struct ButtonSpot {
    float dx, dy, w;
};
constexpr ButtonSpot SPOTS[SETTINGS_PANEL_BUTTONS] = {
    {0, 22, 56},   {60, 22, 56},  {0, 56, 116},   {124, 56, 116}, {0, 90, 116},
    {0, 138, 56},  {60, 138, 56}, {124, 138, 116}, {0, 186, 116},  {124, 186, 116},
    {0, 234, 76},  {80, 234, 76}, {160, 234, 76},
};

const char* const FIXED_LABELS[SETTINGS_PANEL_BUTTONS] = {
    "30", "60", "CLICKS", "MARQUEE", "INVERT PAN", "CAMERA", "ROUND", "CAMDEV",
    "SYSTEM", "MIC", "OUTPUT", "DEFAULT", "OPEN",
};

const Rgba CAPTION_COLOUR{0.9f, 0.92f, 0.94f, 0.42f};
// How much of a locked button the card's colour covers: enough to read as disabled, little
// enough that its state (selected or not) still shows.
constexpr float LOCKED_VEIL_ALPHA = 0.6f;

RectF g_rects[SETTINGS_PANEL_BUTTONS];
char g_camera_label[SETTINGS_CAMERA_LABEL_CHARS + 1];
char g_videos_caption[32];

void toggle(std::atomic<int32_t>& option) { option.store(option.load(std::memory_order_relaxed) ^ 1, std::memory_order_relaxed); }

// Options that would change a running recording; they do nothing while one runs.
bool locked_while_recording(int index) {
    return index == B_FPS30 || index == B_FPS60 || index == B_PIP || index == B_CAMERA_DEVICE || index == B_SYS ||
           index == B_MIC;
}

bool selected(int index) {
    switch (index) {
    case B_FPS30: return g_settings.fps == 30;
    case B_FPS60: return g_settings.fps == 60;
    case B_CLICKS: return g_settings.clicks != 0;
    case B_MARQUEE: return g_settings.marquee != 0;
    case B_INVERTPAN: return g_settings.invertpan != 0;
    case B_PIP: return g_settings.pip != 0;
    case B_ROUND: return g_settings.round != 0;
    case B_SYS: return g_settings.sys != 0;
    case B_MIC: return g_settings.mic != 0;
    default: return false;
    }
}

// While the chooser is up the main loop waits, as behind any modal dialog. SDL's queue is
// still pumped so the window manager sees the program answering (and the main window's
// live-redraw watch repaints it when exposed); pointer and key input made meanwhile is
// dropped rather than replayed as clicks once the chooser closes.
void pump_while_modal(void*) {
    SDL_PumpEvents();
    SDL_FlushEvents(SDL_KEYDOWN, SDL_MULTIGESTURE);
}

void pick_output_folder() {
    char chosen[SETTINGS_OUT_BYTES];
    cursor_release_pointer();
    if (!platform_pick_folder("KELO OUTPUT FOLDER", g_settings.out, chosen, sizeof chosen, pump_while_modal, nullptr))
        return;
    if (!settings_panel_folder_fits(chosen)) return;
    memcpy(g_settings.out, chosen, strlen(chosen) + 1);
}

void click(int index) {
    const bool locked = recording_is_active();
    switch (index) {
    case B_FPS30: if (!locked) g_settings.fps = 30; break;
    case B_FPS60: if (!locked) g_settings.fps = 60; break;
    case B_CLICKS: toggle(g_settings.clicks); break;
    case B_MARQUEE: toggle(g_settings.marquee); break;
    case B_INVERTPAN: toggle(g_settings.invertpan); break;
    case B_PIP: if (!locked) toggle(g_settings.pip); break;
    case B_ROUND: toggle(g_settings.round); break;
    case B_CAMERA_DEVICE: {
        int n = camera_enumerate();
        if (n >= 1 && !recording_is_active()) g_settings.camera = (g_settings.camera + 1) % n;
        break;
    }
    case B_SYS: if (!locked) toggle(g_settings.sys); break;
    case B_MIC: if (!locked) toggle(g_settings.mic); break;
    case B_OUTPUT: pick_output_folder(); break;
    case B_DEFAULT: g_settings.out[0] = 0; break;
    case B_OPEN: open_output_folder(); break;
    default: break;
    }
}

}  // namespace

void settings_panel_camera_label(const char* name, char* out) {
    int n = 0;
    for (const unsigned char* s = (const unsigned char*)(name ? name : ""); *s && n < SETTINGS_CAMERA_LABEL_CHARS; s++) {
        unsigned char c = *s;
        if (c >= 'a' && c <= 'z') c = (unsigned char)(c - 'a' + 'A');
        else if (c < 32 || c > 126) c = '?';
        out[n++] = (char)c;
    }
    out[n] = 0;
}

const char* settings_panel_folder_caption() {
    if (g_settings.out[0]) return "CUSTOM";
    if (!g_videos_caption[0])
        snprintf(g_videos_caption, sizeof g_videos_caption, "VIDEOS%sKELO", PLATFORM_PATH_SEPARATOR);
    return g_videos_caption;
}

bool settings_panel_folder_fits(const char* path) {
    if (!path || !path[0]) return false;
    const unsigned char* s = (const unsigned char*)path;
    size_t bytes = strlen(path);
    if (bytes >= SETTINGS_OUT_BYTES) return false;
    int units = 0;
    for (size_t i = 0; i < bytes;) {
        unsigned char c = s[i];
        int len;
        unsigned cp;
        if (c < 0x80) { len = 1; cp = c; }
        else if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1Fu; }
        else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0Fu; }
        else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07u; }
        else return false;
        if (i + len > bytes) return false;
        for (int k = 1; k < len; k++) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (s[i + k] & 0x3Fu);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        units += cp >= 0x10000 ? 2 : 1;
        i += len;
    }
    return units <= OUT_MAX_UTF16_UNITS;
}

const RectF* settings_panel_button_rects() { return g_rects; }
const char* settings_panel_camera_shown() { return g_camera_label; }

void settings_panel_draw(Canvas* canvas, FloatingPanel* panel, const RectF* content, void*) {
    if (!canvas || !content) return;
    const float x0 = content->x, y0 = content->y, W = content->w;
    const float L = x0 + 12;
    const bool hover_ok = panel && !panel->detached && g_frame.mouse_inside;
    const float mx = g_frame.mouse_x, my = g_frame.mouse_y;

    for (int i = 0; i < SETTINGS_PANEL_BUTTONS; i++)
        g_rects[i] = RectF{L + SPOTS[i].dx, y0 + SPOTS[i].dy, SPOTS[i].w, BUTTON_H};

    // Enumerated every drawn frame so a camera plugged in while the panel is open shows at once.
    settings_panel_camera_label(camera_enumerate() > 0 ? camera_name(g_settings.camera) : "NO CAMERA", g_camera_label);

    canvas_pixel_text(canvas, settings_panel_folder_caption(), L, y0 + 270, 1, &CAPTION_COLOUR, 0);
    canvas_pixel_text(canvas, "KELO 1.0.1", x0 + W - 12, y0 + 270, 1, &CAPTION_COLOUR, 2);
    const bool recording = recording_is_active();
    const Rgba& card = panel ? panel->colours.background : ui_theme()[1];
    const Rgba locked_veil{card.r, card.g, card.b, LOCKED_VEIL_ALPHA};
    for (int i = 0; i < SETTINGS_PANEL_BUTTONS; i++) {
        if (i == B_FPS30) canvas_pixel_text(canvas, "FPS", L, y0 + 8, 1, &CAPTION_COLOUR, 0);
        if (i == B_PIP) canvas_pixel_text(canvas, "CAMERA", L, y0 + 124, 1, &CAPTION_COLOUR, 0);
        if (i == B_SYS) canvas_pixel_text(canvas, "SOUND", L, y0 + 172, 1, &CAPTION_COLOUR, 0);
        if (i == B_OUTPUT) canvas_pixel_text(canvas, "FOLDER", L, y0 + 220, 1, &CAPTION_COLOUR, 0);
        const RectF& r = g_rects[i];
        const bool locked = recording && locked_while_recording(i);
        // A locked button answers neither hover nor press, and is veiled with the card's own
        // colour so it reads as disabled; its region asks for the plain arrow.
        const bool hovered = !locked && hover_ok && rect_contains(r, mx, my);
        const bool pressed = hovered && g_frame.left_down;
        const char* label = i == B_CAMERA_DEVICE ? g_camera_label : FIXED_LABELS[i];
        ui_button(canvas, &g_button_anims, ui_id(FIXED_LABELS[i], (uint32_t)(i + 20)), r, label, selected(i), nullptr,
               hovered, pressed, g_frame.dt, g_frame.reduce_motion);
        if (locked) {
            canvas_fill_rect(canvas, r.x, r.y, r.w, r.h, &locked_veil);
            ui_add_region(r, CURSOR_ARROW);
        }
    }
}

bool settings_panel_event(FloatingPanel*, const SDL_Event* event, float x, float y, void*) {
    if (!event || event->type != SDL_MOUSEBUTTONDOWN || event->button.button != SDL_BUTTON_LEFT) return false;
    for (int i = 0; i < SETTINGS_PANEL_BUTTONS; i++) {
        const RectF& r = g_rects[i];
        if (x >= r.x && y >= r.y && x < r.x + r.w && y < r.y + BUTTON_H) {
            click(i);
            g_app.dirty = true;
            return true;
        }
    }
    return false;
}
