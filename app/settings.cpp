// The settings file: defaults, limits, reading line by line, and writing it whole.
// Main thread only; recording threads read the atomic options of g_settings.
#include "app/settings.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/display.h"
#include "platform/files.h"
#include "platform/paths.h"

Settings g_settings;
RecordingSettings& g_recording_settings = g_settings;

namespace {

WindowPlacement (*g_window_source)() = nullptr;
PanelPlacement (*g_pane_source)() = nullptr;
bool g_read_only = false;

// The `encoder` setting's values, by MediaWriterChoice.
const char* const ENCODER_NAMES[] = {"auto", "mf", "portable"};

// The reader's piece size: a physical line is read in pieces of at most this many bytes.
constexpr int LINE_PIECE_BYTES = 291;
// The file holds a few hundred bytes; anything past this is not a settings file of ours, and
// reading on (a link to an endless device) would only hold up the start.
constexpr long long SETTINGS_READ_MAX_BYTES = 1 << 20;
// Sizes and positions in the file are desktop pixels; no screen, window or region comes near
// this, and keeping every number inside it keeps every sum of them far from overflowing.
constexpr int32_t SETTINGS_MAX_PIXELS = 16384;
// The output folder holds at most 259 UTF-16 units (260 with the terminator).
constexpr int OUT_MAX_UTF16_UNITS = 259;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A "%d" conversion: optional blanks, an optional sign, at least one digit. Values beyond
// 32 bits saturate instead of wrapping, so a huge number can never turn into a small one.
bool scan_int(const char*& p, int32_t* value) {
    const char* s = p;
    while (is_blank(*s)) s++;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = *s++ == '-';
    if (*s < '0' || *s > '9') return false;
    int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        if (v <= (int64_t)INT32_MAX + 1) v = v * 10 + (*s - '0');
        s++;
    }
    if (negative) v = -v;
    if (v > INT32_MAX) v = INT32_MAX;
    if (v < INT32_MIN) v = INT32_MIN;
    *value = (int32_t)v;
    p = s;
    return true;
}

// A "%f" conversion. Non-finite values do not match: a panel position of NaN or infinity
// would hide the panel for good, so such a line is ignored like any malformed one.
bool scan_float(const char*& p, float* value) {
    char* end = nullptr;
    float v = strtof(p, &end);
    if (end == p || !std::isfinite(v)) return false;
    *value = v;
    p = end;
    return true;
}

int32_t clamp_pixels(int32_t v) {
    return v < -SETTINGS_MAX_PIXELS ? -SETTINGS_MAX_PIXELS : v > SETTINGS_MAX_PIXELS ? SETTINGS_MAX_PIXELS : v;
}

float clamp_pixels(float v) {
    return v < -SETTINGS_MAX_PIXELS ? (float)-SETTINGS_MAX_PIXELS : v > SETTINGS_MAX_PIXELS ? (float)SETTINGS_MAX_PIXELS : v;
}

bool scan_ints(const char* p, int32_t* values, int count) {
    for (int i = 0; i < count; i++)
        if (!scan_int(p, &values[i])) return false;
    return true;
}

// "key=%d": the literal key at the start of the line, then one number.
bool match_int(const char* line, const char* key, int32_t* value) {
    size_t n = strlen(key);
    if (strncmp(line, key, n) != 0) return false;
    const char* p = line + n;
    return scan_int(p, value);
}

// Length of the UTF-8 sequence starting at s (at most `available` bytes), or 0 when it is
// not a valid sequence. *units is how many UTF-16 units it becomes.
int utf8_sequence(const unsigned char* s, size_t available, int* units) {
    unsigned char c = s[0];
    int len;
    uint32_t cp;
    if (c < 0x80) { *units = 1; return 1; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    if ((size_t)len > available) return 0;
    for (int i = 1; i < len; i++) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = cp << 6 | (s[i] & 0x3F);
    }
    if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
        return 0;
    *units = cp >= 0x10000 ? 2 : 1;
    return len;
}

// Appends UTF-8 text to the output folder the way a conversion to 259 UTF-16 units would
// keep it: invalid bytes become U+FFFD and the text stops at the last whole character
// that still fits.
void append_out(const char* text, size_t length) {
    size_t used = strlen(g_settings.out);
    int units = 0;
    for (size_t i = 0; i < used;) {
        int u = 1;
        int len = utf8_sequence((const unsigned char*)g_settings.out + i, used - i, &u);
        i += len ? len : 1;
        units += u;
    }
    const unsigned char* s = (const unsigned char*)text;
    for (size_t i = 0; i < length;) {
        int u = 1;
        int len = utf8_sequence(s + i, length - i, &u);
        const char* bytes = (const char*)s + i;
        int byte_count = len;
        if (len == 0) {
            bytes = "\xEF\xBF\xBD";
            byte_count = 3;
            len = 1;
        }
        if (units + u > OUT_MAX_UTF16_UNITS || used + byte_count >= sizeof g_settings.out) break;
        memcpy(g_settings.out + used, bytes, byte_count);
        used += byte_count;
        units += u;
        i += len;
    }
    g_settings.out[used] = 0;
}

const char* const PAN_MODIFIER_NAMES[] = {"alt", "super", "ctrl+alt"};

// The whole file as settings_save writes it; the length, or -1 when it does not fit.
int settings_format(const WindowPlacement& window, const PanelPlacement& pane, char* out, size_t capacity) {
    const CaptureRegion& r = g_settings.region;
    size_t used = 0;
    auto add = [&](int n) {
        if (n < 0 || (size_t)n >= capacity - used) return false;
        used += (size_t)n;
        return true;
    };
    bool ok = add(snprintf(out, capacity,
                           "zoom=%d\r\nfps=%d\r\nclicks=%d\r\nmarquee=%d\r\ninvertpan=%d\r\npanmod=%s\r\npip=%d\r\n"
                           "round=%d\r\ncamera=%d\r\nsys=%d\r\nmic=%d\r\nencoder=%s\r\nout=%s\r\n",
                           g_settings.zoom.load(), g_settings.fps.load(), g_settings.clicks.load(),
                           g_settings.marquee.load(), g_settings.invertpan.load(),
                           settings_pan_modifier_name(g_settings.panmod.load()), g_settings.pip.load(),
                           g_settings.round.load(), g_settings.camera.load(), g_settings.sys.load(),
                           g_settings.mic.load(), ENCODER_NAMES[g_settings.encoder.load()], g_settings.out));
    if (ok && r.enabled) ok = add(snprintf(out + used, capacity - used, "region=%d %d %d %d\r\n", r.x, r.y, r.w, r.h));
    if (ok && window.valid)
        ok = add(snprintf(out + used, capacity - used, "window=%d %d %d %d %d\r\n", window.x, window.y, window.w,
                          window.h, window.maximized ? 1 : 0));
    if (ok)
        ok = add(snprintf(out + used, capacity - used, "pane=%g %g %d %d %d %d %d %d\r\n", (double)pane.docked_x,
                          (double)pane.docked_y, pane.open ? 1 : 0, pane.detached ? 1 : 0, pane.window_x,
                          pane.window_y, pane.window_w, pane.window_h));
    return ok ? (int)used : -1;
}

// True when the file exists and holds exactly these bytes.
bool file_holds(const char* path, const char* text, size_t length) {
    FILE* f = platform_file_open_regular(path, SETTINGS_FILE_BYTES);
    if (!f) return false;
    char disk[SETTINGS_FILE_BYTES];
    size_t got = fread(disk, 1, sizeof disk, f);  // one byte more than any file we write
    fclose(f);
    return got == length && memcmp(disk, text, length) == 0;
}

// One piece of a physical line, as a line reader with a LINE_PIECE_BYTES buffer gives it: up to
// and including a line end, or LINE_PIECE_BYTES bytes. A NUL byte ends the line like a line end
// (no text line holds one): the text after it is never taken for the rest of the line before.
// False at the end of the file or once SETTINGS_READ_MAX_BYTES have been read.
bool read_piece(FILE* f, char* piece, size_t* length, bool* ends_line, long long* total) {
    size_t n = 0;
    *ends_line = false;
    int c;
    while (n < (size_t)LINE_PIECE_BYTES && *total < SETTINGS_READ_MAX_BYTES && (c = getc(f)) != EOF) {
        ++*total;
        if (c == '\n' || c == 0) {
            piece[n++] = '\n';
            *ends_line = true;
            break;
        }
        piece[n++] = (char)c;
    }
    piece[n] = 0;
    *length = n;
    return n > 0;
}

void settings_read(FILE* f) {
    char piece[LINE_PIECE_BYTES + 1];
    // Whether the previous piece ended a physical line; a piece that does not start one
    // is a line of its own, except after "out=", whose folder may be longer than a piece.
    bool at_line_start = true;
    bool continuing_out = false;
    long long total = 0;
    size_t length = 0;
    bool ends_line = false;
    while (read_piece(f, piece, &length, &ends_line, &total)) {
        size_t cut = strcspn(piece, "\r\n");
        piece[cut] = 0;
        if (!at_line_start && continuing_out) {
            append_out(piece, cut);
        } else {
            settings_apply_line(piece);
            continuing_out = strncmp(piece, "out=", 4) == 0 && cut == length;
        }
        // A CR inside a piece ends the usable part of the physical line.
        if (cut < length && !ends_line) continuing_out = false;
        at_line_start = ends_line;
        if (at_line_start) continuing_out = false;
    }
}

// A region must lie on the desktop to mean anything: one reaching past it is cut to the part
// on it, and one left smaller than the picker's smallest is off. Where no monitor can be
// listed the numbers stay as read (each is already within SETTINGS_MAX_PIXELS).
void settings_keep_region_on_desktop() {
    CaptureRegion& r = g_settings.region;
    PlatformMonitor monitors[16];
    int count = platform_monitors(monitors, 16);
    if (!r.enabled || count <= 0) return;
    int64_t left = monitors[0].x, top = monitors[0].y;
    int64_t right = left + monitors[0].w, bottom = top + monitors[0].h;
    for (int i = 1; i < count; i++) {
        left = std::min<int64_t>(left, monitors[i].x);
        top = std::min<int64_t>(top, monitors[i].y);
        right = std::max<int64_t>(right, (int64_t)monitors[i].x + monitors[i].w);
        bottom = std::max<int64_t>(bottom, (int64_t)monitors[i].y + monitors[i].h);
    }
    const int64_t x0 = std::max<int64_t>(r.x, left), y0 = std::max<int64_t>(r.y, top);
    const int64_t x1 = std::min<int64_t>((int64_t)r.x + r.w, right), y1 = std::min<int64_t>((int64_t)r.y + r.h, bottom);
    r = {x1 - x0 >= 64 && y1 - y0 >= 64 ? 1 : 0, (int32_t)x0, (int32_t)y0, (int32_t)std::max<int64_t>(x1 - x0, 0),
         (int32_t)std::max<int64_t>(y1 - y0, 0)};
}

}  // namespace

const char* settings_pan_modifier_name(int32_t panmod) {
    return panmod >= 0 && panmod < (int32_t)(sizeof PAN_MODIFIER_NAMES / sizeof PAN_MODIFIER_NAMES[0])
               ? PAN_MODIFIER_NAMES[panmod]
               : PAN_MODIFIER_NAMES[PAN_MOD_ALT];
}

void settings_defaults() {
    g_settings.fps = 60;
    g_settings.clicks = 1;
    g_settings.marquee = 1;
    g_settings.invertpan = 0;
    g_settings.panmod = PAN_MOD_ALT;
    g_settings.pip = 1;
    g_settings.round = 1;
    g_settings.camera = 0;
    g_settings.sys = 1;
    g_settings.mic = 0;
    g_settings.encoder = MEDIA_WRITER_AUTO;
    g_settings.out[0] = 0;
    g_settings.region = {};
    g_settings.zoom = 2;
    g_settings.window = {};
    g_settings.has_window = false;
    g_settings.pane = {300, 70, false, false, 0, 0, 0, 0};
    g_settings.has_pane = false;
}

void settings_apply_line(const char* line) {
    int32_t v[8];
    if (match_int(line, "zoom=", &v[0])) {
        if (v[0] >= 0 && v[0] <= 4) g_settings.zoom = v[0];
    } else if (match_int(line, "fps=", &v[0])) {
        g_settings.fps = v[0] == 30 ? 30 : 60;
    } else if (match_int(line, "clicks=", &v[0])) {
        g_settings.clicks = v[0];
    } else if (match_int(line, "marquee=", &v[0])) {
        g_settings.marquee = v[0];
    } else if (match_int(line, "invertpan=", &v[0])) {
        g_settings.invertpan = v[0];
    } else if (strncmp(line, "panmod=", 7) == 0) {
        // A word the program does not know leaves the modifier as it was.
        for (int32_t m = 0; m < (int32_t)(sizeof PAN_MODIFIER_NAMES / sizeof PAN_MODIFIER_NAMES[0]); m++)
            if (strcmp(line + 7, PAN_MODIFIER_NAMES[m]) == 0) g_settings.panmod = m;
    } else if (match_int(line, "pip=", &v[0])) {
        g_settings.pip = v[0];
    } else if (match_int(line, "round=", &v[0])) {
        g_settings.round = v[0];
    } else if (match_int(line, "camera=", &v[0])) {
        g_settings.camera = v[0] < 0 ? 0 : v[0];
    } else if (match_int(line, "sys=", &v[0])) {
        g_settings.sys = v[0];
    } else if (match_int(line, "mic=", &v[0])) {
        g_settings.mic = v[0];
    } else if (strncmp(line, "encoder=", 8) == 0) {
        // An unknown name is the default: a file from a newer version still records.
        g_settings.encoder = MEDIA_WRITER_AUTO;
        for (int i = 0; i < (int)(sizeof ENCODER_NAMES / sizeof ENCODER_NAMES[0]); i++)
            if (strcmp(line + 8, ENCODER_NAMES[i]) == 0) g_settings.encoder = i;
    } else if (strncmp(line, "out=", 4) == 0) {
        g_settings.out[0] = 0;
        append_out(line + 4, strlen(line + 4));
    } else if (strncmp(line, "region=", 7) == 0 && scan_ints(line + 7, v, 4)) {
        for (int i = 0; i < 4; i++) v[i] = clamp_pixels(v[i]);
        g_settings.region = {v[2] >= 64 && v[3] >= 64 ? 1 : 0, v[0], v[1], v[2], v[3]};
    } else if (strncmp(line, "window=", 7) == 0 && scan_ints(line + 7, v, 5)) {
        for (int i = 0; i < 4; i++) v[i] = clamp_pixels(v[i]);
        g_settings.window = {v[0], v[1], v[2], v[3], v[4] != 0, true};
        g_settings.has_window = true;
    } else if (strncmp(line, "pane=", 5) == 0) {
        const char* p = line + 5;
        float x, y;
        if (scan_float(p, &x) && scan_float(p, &y) && scan_ints(p, v, 6)) {
            for (int i = 2; i < 6; i++) v[i] = clamp_pixels(v[i]);
            g_settings.pane = {clamp_pixels(x), clamp_pixels(y), v[0] != 0, v[1] != 0, v[2], v[3], v[4], v[5]};
            g_settings.has_pane = true;
        }
    }
}

void settings_load() {
    settings_defaults();
    char root[SETTINGS_PATH_BYTES];
    char folder[SETTINGS_PATH_BYTES];
    int n = -1;
    if (platform_config_root(root, sizeof root)) {
        n = snprintf(folder, sizeof folder, "%s%sMorvanta", root, PLATFORM_PATH_SEPARATOR);
        if (n > 0 && n < (int)sizeof folder) {
            platform_create_folder(folder);
            n = snprintf(g_settings.path, sizeof g_settings.path, "%s%skelo.ini", folder, PLATFORM_PATH_SEPARATOR);
        }
    }
    if (n < 0 || n >= (int)sizeof g_settings.path) snprintf(g_settings.path, sizeof g_settings.path, "kelo.ini");

    // Only a regular file is read: a link to a device or a pipe at the name would otherwise hold
    // up the start for good.
    FILE* f = platform_file_open_regular(g_settings.path, SETTINGS_READ_MAX_BYTES);
    if (f) {
        settings_read(f);
        fclose(f);
    }
    settings_keep_region_on_desktop();
}

void settings_set_placement_sources(WindowPlacement (*window)(), PanelPlacement (*pane)()) {
    g_window_source = window;
    g_pane_source = pane;
}

void settings_set_read_only(bool read_only) { g_read_only = read_only; }

void settings_save() {
    WindowPlacement window = g_window_source ? g_window_source() : g_settings.window;
    PanelPlacement pane = g_pane_source ? g_pane_source() : g_settings.pane;
    if (g_read_only || !g_settings.path[0]) return;

    char text[SETTINGS_FILE_BYTES];
    int length = settings_format(window, pane, text, sizeof text);
    if (length < 0) return;
    // Most passes that mark the settings dirty change nothing (the pointer moving over the
    // panel): a file that already holds these bytes is left alone, sparing a synced write.
    if (file_holds(g_settings.path, text, (size_t)length)) return;

    // Written beside the file and renamed over it, so a crash or a full disk mid-write
    // leaves the previous file intact instead of a truncated one. The new file gets a name of
    // its own and is never opened through a link planted where it would go.
    char temp_path[SETTINGS_PATH_BYTES + 16];
    FILE* f = platform_file_create_beside(g_settings.path, temp_path, sizeof temp_path);
    if (!f) return;
    bool failed = fwrite(text, 1, (size_t)length, f) != (size_t)length;
    failed |= !platform_file_commit(f);
    failed |= fclose(f) != 0;
    if (failed || !platform_file_replace(temp_path, g_settings.path)) platform_file_remove(temp_path);
}
