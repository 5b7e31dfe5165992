// XSETTINGS: the values a desktop's settings manager publishes to every X client (the
// animation preference, the double-click time). Any thread, on the caller's connection.
#include "platform/linux/xsettings.h"

#include <cstdio>
#include <cstring>

namespace {

// The desktop's value when it gives none: GTK's and GNOME's default.
constexpr int32_t USUAL_DOUBLE_CLICK_MS = 400;
// What a double-click time can mean; a value outside comes from a broken settings manager.
constexpr int32_t DOUBLE_CLICK_MIN_MS = 100, DOUBLE_CLICK_MAX_MS = 5000;

// The casts to uint32_t come before the shifts, since a byte of 0x80 or more shifted by 24 as an
// int would reach the sign bit. Big-endian bytes 00 00 01 90 give 400.
uint32_t read_card32(const unsigned char* p, bool big_endian) {
    if (big_endian) return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
}

uint16_t read_card16(const unsigned char* p, bool big_endian) {
    return big_endian ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[1] << 8 | p[0]);
}

}  // namespace

// Walks the property's entries until the first integer entry with the wanted name. *result is
// written only on that match, so on false it keeps the caller's value.
bool xsettings_int(Display* display, const char* wanted, int32_t* result) {
    char selection_name[32];
    snprintf(selection_name, sizeof selection_name, "_XSETTINGS_S%d", DefaultScreen(display));
    // True asks only for an atom that already exists: None means no client has ever named this
    // selection, so nobody can own it.
    Atom selection = XInternAtom(display, selection_name, True);
    Atom property = XInternAtom(display, "_XSETTINGS_SETTINGS", True);
    if (selection == None || property == None) return false;
    Window owner = XGetSelectionOwner(display, selection);
    if (owner == None) return false;
    Atom type;
    int format;
    unsigned long items, remaining;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, owner, property, 0, 1 << 16, False, property, &type, &format, &items, &remaining,
                           &data) != Success || !data)
        return false;
    // Xlib hands back other formats as shorts or longs, so items would not be a byte count; zero
    // skips the parsing but still reaches XFree.
    if (format != 8) items = 0;
    bool found = false;
    const unsigned char* p = data;
    const unsigned char* end = data + items;
    if (end - p >= 12) {
        bool big = p[0] == 1;
        uint32_t count = read_card32(p + 8, big);
        p += 12;
        size_t wanted_len = strlen(wanted);
        for (uint32_t i = 0; i < count && !found && end - p >= 4; i++) {
            unsigned char kind = p[0];
            uint16_t name_len = read_card16(p + 2, big);
            // Names are padded to a multiple of 4: the 19 bytes of "Net/DoubleClickTime" take 20,
            // so its value starts 4 + 20 + 4 = 28 bytes into the entry.
            size_t name_padded = (name_len + 3u) & ~3u;
            const unsigned char* name = p + 4;
            // Checked before p moves, so p never passes end and the cast of end - p stays valid.
            if ((size_t)(end - p) < 4 + name_padded + 4) break;
            p += 4 + name_padded + 4;  // name and the last-change serial
            if (kind == 0) {  // integer
                if (end - p < 4) break;
                if (name_len == wanted_len && memcmp(name, wanted, wanted_len) == 0) {
                    *result = (int32_t)read_card32(p, big);
                    found = true;
                }
                p += 4;
            } else if (kind == 1) {  // string
                if (end - p < 4) break;
                uint32_t len = read_card32(p, big);
                p += 4;
                if ((size_t)(end - p) < ((len + 3u) & ~3u)) break;
                p += (len + 3u) & ~3u;
            } else if (kind == 2) {  // colour
                if (end - p < 8) break;
                p += 8;
            } else {
                // An unknown kind has an unknown length, so the next entry cannot be found.
                break;
            }
        }
    }
    XFree(data);
    return found;
}

int32_t x11_double_click_ms(Display* display) {
    int32_t ms = 0;
    // A null display, a missing entry and an out-of-range value such as 0 all end in the usual
    // time.
    if (display && xsettings_int(display, "Net/DoubleClickTime", &ms) && ms >= DOUBLE_CLICK_MIN_MS &&
        ms <= DOUBLE_CLICK_MAX_MS)
        return ms;
    return USUAL_DOUBLE_CLICK_MS;
}
