// Object paths of the desktop portal's requests and sessions, worked out from the caller's
// unique bus name. Any thread.
#include "platform/linux/desktop_portal.h"

#include <systemd/sd-bus.h>

#include <cstdio>

namespace {

bool portal_object_path(sd_bus* bus, const char* kind, const char* token, char* out, size_t capacity) {
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) return false;
    char sender[128];
    size_t n = 0;
    for (const char* p = unique[0] == ':' ? unique + 1 : unique; *p && n + 1 < sizeof sender; p++)
        sender[n++] = *p == '.' ? '_' : *p;
    sender[n] = 0;
    const int written = snprintf(out, capacity, "%s/%s/%s/%s", PORTAL_PATH, kind, sender, token);
    return written > 0 && (size_t)written < capacity;
}

}  // namespace

bool portal_request_path(sd_bus* bus, const char* token, char* out, size_t capacity) {
    return portal_object_path(bus, "request", token, out, capacity);
}

bool portal_session_path(sd_bus* bus, const char* token, char* out, size_t capacity) {
    return portal_object_path(bus, "session", token, out, capacity);
}
