/*
 * Plays the desktop panel's part of the tray icon protocol on the user's session bus, so tests can
 * watch an item register and then inspect and operate it. Watcher owns the well-known name and
 * answers calls on a thread of its own, recording registrations and signals in lists that a mutex
 * shares with the test thread. Client makes blocking calls over a separate connection. A test
 * starts the watcher, waits for the item of a given process, and passes the service name it gets
 * to the client. The menu's object path is not fixed: the client asks the item for it before each
 * menu call.
 */
#include "tests/sni_test_util.h"

#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform/clock.h"

namespace sni_test {

namespace {

// Serves as both the bus name that is claimed and the interface name of the watcher object.
constexpr char WATCHER_NAME[] = "org.kde.StatusNotifierWatcher";
constexpr char ITEM_PATH[] = "/StatusNotifierItem";
constexpr char ITEM_INTERFACE[] = "org.kde.StatusNotifierItem";
constexpr char MENU_INTERFACE[] = "com.canonical.dbusmenu";

// The userdata is the Watcher that start() passed when it installed the object and the signal
// matches.
Watcher* watcher(void* userdata) { return static_cast<Watcher*>(userdata); }

// Runs on the watcher's thread. The service text belongs to the message and is valid only while
// the message is. A negative return makes sd-bus answer the caller with an error.
int method_register(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* service = nullptr;
    int r = sd_bus_message_read(m, "s", &service);
    if (r < 0) return r;
    const char* sender = sd_bus_message_get_sender(m);
    // Recorded before the reply goes out, so once the item sees its call succeed, the test can
    // already find the registration.
    watcher(userdata)->add_registration({service, sender ? sender : "", platform_monotonic_seconds()});
    sd_bus_emit_signal(sd_bus_message_get_bus(m), "/StatusNotifierWatcher", WATCHER_NAME, "StatusNotifierItemRegistered",
                       "s", service);
    return sd_bus_reply_method_return(m, "");
}

int method_register_host(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Works on a copy of the list, so the mutex is not held while the reply is built. The first
// failure stays in r and stops further appends. An item that registered twice is listed twice.
int get_items(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    std::vector<Registration> all = watcher(userdata)->registrations();
    int r = sd_bus_message_open_container(reply, 'a', "s");
    for (const Registration& reg : all)
        if (r >= 0) r = sd_bus_message_append(reply, "s", reg.service.c_str());
    return r < 0 ? r : sd_bus_message_close_container(reply);
}

// Items are told that a host is present without one having to register. The value is passed as an
// int because sd-bus represents booleans that way.
int get_true(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
}

int get_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

const sd_bus_vtable WATCHER_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", method_register, 0),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", method_register_host, 0),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", get_items, 0, 0),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", get_true, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", get_version, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierItemUnregistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END};

// Serves both signal matches and keeps only the member name, not the interface, so equal names
// from the item and its menu would count together. Returning 0 lets other handlers see the message
// as well.
int on_item_signal(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const char* sender = sd_bus_message_get_sender(m);
    const char* member = sd_bus_message_get_member(m);
    watcher(userdata)->add_signal({sender ? sender : "", member ? member : "", platform_monotonic_seconds()});
    return 0;
}

// The variant at the read position as text ("true"/"false" for booleans).
std::string read_variant_text(sd_bus_message* m) {
    char type = 0;
    const char* contents = nullptr;
    // Peeking does not move the read position, and for a variant it also gives the signature of
    // its contents, which decides how to read it.
    if (sd_bus_message_peek_type(m, &type, &contents) < 0 || type != 'v') return "";
    std::string out;
    if (strcmp(contents, "s") == 0) {
        const char* s = nullptr;
        if (sd_bus_message_read(m, "v", "s", &s) >= 0 && s) out = s;
    } else if (strcmp(contents, "b") == 0) {
        int b = 0;
        if (sd_bus_message_read(m, "v", "b", &b) >= 0) out = b ? "true" : "false";
    } else {
        // Other types give an empty text but must still be consumed: sd-bus refuses to leave a
        // container that has unread data, and read_properties() would then fail.
        sd_bus_message_skip(m, "v");
    }
    return out;
}

// Reads one property dictionary into the entry. Properties that are absent leave their fields as
// they were, so the entry's initial values act as defaults; unknown keys are read and ignored. The
// last argument may be null when the caller has no use for it.
bool read_properties(sd_bus_message* m, MenuEntry* e, std::string* children_display) {
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return false;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if (sd_bus_message_read(m, "s", &key) < 0) return false;
        std::string value = read_variant_text(m);
        if (strcmp(key, "label") == 0) e->label = value;
        else if (strcmp(key, "type") == 0) e->type = value;
        else if (strcmp(key, "visible") == 0) e->visible = value == "true";
        else if (strcmp(key, "enabled") == 0) e->enabled = value == "true";
        else if (strcmp(key, "children-display") == 0 && children_display) *children_display = value;
        if (sd_bus_message_exit_container(m) < 0) return false;
    }
    return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

// Everything is set up on the calling thread before the loop starts, because an sd-bus connection
// must not be used by two threads at once. Calls that arrive between claiming the name and
// starting the thread wait in the connection's queue.
bool Watcher::start() {
    stop_ = false;
    if (sd_bus_open_user(&bus_) < 0) return false;
    // A watcher that has just stopped may still hold the name for a moment.
    int claimed = -EEXIST;
    // Tries up to 100 times with 50 ms pauses, about 5 seconds. Any result other than "name taken"
    // ends the loop at once.
    for (int i = 0; i < 100 && claimed == -EEXIST; i++) {
        claimed = sd_bus_request_name(bus_, WATCHER_NAME, 0);
        if (claimed == -EEXIST) platform_sleep_ms(50);
    }
    if (claimed < 0 ||
        sd_bus_add_object_vtable(bus_, nullptr, "/StatusNotifierWatcher", WATCHER_NAME, WATCHER_VTABLE, this) < 0 ||
        sd_bus_add_match(bus_, nullptr, "type='signal',interface='org.kde.StatusNotifierItem'", on_item_signal, this) < 0 ||
        sd_bus_add_match(bus_, nullptr, "type='signal',interface='com.canonical.dbusmenu'", on_item_signal, this) < 0) {
        // The call returns null, so after a failed start stop() finds no connection and does
        // nothing.
        bus_ = sd_bus_flush_close_unref(bus_);
        return false;
    }
    thread_ = std::thread([this] { loop(); });
    return true;
}

void Watcher::loop() {
    while (!stop_) {
        int r = sd_bus_process(bus_, nullptr);
        if (r < 0) break;
        // Waits only when nothing was processed, and for at most 20000 microseconds, so an idle
        // loop notices stop_ within about 20 ms.
        if (r == 0) sd_bus_wait(bus_, 20000);
    }
}

void Watcher::stop() {
    if (!bus_) return;
    stop_ = true;
    // The thread must have ended before the connection is touched here, since loop() uses it
    // without a lock. Clearing bus_ below makes a second stop() harmless.
    if (thread_.joinable()) thread_.join();
    sd_bus_release_name(bus_, WATCHER_NAME);
    bus_ = sd_bus_flush_close_unref(bus_);
}

// Called from the bus thread while tests read the list. Neither start() nor stop() clears the
// records, so they carry over a restart of the same object.
void Watcher::add_registration(const Registration& r) {
    std::lock_guard<std::mutex> lock(mutex_);
    registrations_.push_back(r);
}

void Watcher::add_signal(const Signal& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    signals_.push_back(s);
}

// Returns a copy made under the lock, so callers can walk it while new registrations arrive.
std::vector<Registration> Watcher::registrations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

// Polls every 20 ms and returns an empty string on timeout; with a timeout of 0 the list is not
// looked at. The dash after the process number matters: for 123 the prefix ends in "-123-", which
// does not match an item of process 1234.
std::string Watcher::wait_for_item(int pid, double timeout_s) {
    const std::string wanted = "org.kde.StatusNotifierItem-" + std::to_string(pid) + "-";
    double end = platform_monotonic_seconds() + timeout_s;
    while (platform_monotonic_seconds() < end) {
        for (const Registration& r : registrations())
            if (r.service.compare(0, wanted.size(), wanted) == 0) return r.service;
        platform_sleep_ms(20);
    }
    return "";
}

int Watcher::signals(const std::string& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const Signal& s : signals_) n += s.member == member;
    return n;
}

// Signals are stored in order of arrival, so the last match is the latest. The result is 0 if
// there was none, otherwise a time on the same monotonic clock that the registrations use.
double Watcher::last_signal_at(const std::string& member) {
    std::lock_guard<std::mutex> lock(mutex_);
    double at = 0;
    for (const Signal& s : signals_)
        if (s.member == member) at = s.at;
    return at;
}

Client::Client() {
    // The limit is in microseconds, so a call that gets no answer fails after 10 seconds instead
    // of blocking the test for longer.
    if (sd_bus_open_user(&bus_) < 0) bus_ = nullptr;
    else sd_bus_set_method_call_timeout(bus_, 10u * 1000u * 1000u);
}

Client::~Client() {
    if (bus_) sd_bus_flush_close_unref(bus_);
}

// Returns the first image and, if count is given, the number of images offered. With an empty list
// the result is false and the size and pixels stay untouched.
bool Client::icon(const std::string& service, int* w, int* h, std::vector<uint8_t>* argb, int* count) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, service.c_str(), ITEM_PATH, ITEM_INTERFACE, "IconPixmap", &error, &reply, "a(iiay)");
    sd_bus_error_free(&error);
    if (r < 0) return false;
    bool ok = false;
    int n = 0;
    if (sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
        while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
            int32_t pw = 0, ph = 0;
            const void* bytes = nullptr;
            size_t size = 0;
            // The test for the first image comes last on purpose: later images must still be read
            // to their end, or leaving their container would fail and the loop could not move on.
            if (sd_bus_message_read(reply, "ii", &pw, &ph) >= 0 &&
                sd_bus_message_read_array(reply, 'y', &bytes, &size) >= 0 && n == 0) {
                *w = pw;
                *h = ph;
                // The bytes point into the reply, so they are copied before it is released.
                argb->assign((const uint8_t*)bytes, (const uint8_t*)bytes + size);
                ok = true;
            }
            n++;
            sd_bus_message_exit_container(reply);
        }
    }
    if (count) *count = n;
    sd_bus_message_unref(reply);
    return ok;
}

std::string Client::tool_tip_title(const std::string& service) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, service.c_str(), ITEM_PATH, ITEM_INTERFACE, "ToolTip", &error, &reply,
                                "(sa(iiay)ss)");
    sd_bus_error_free(&error);
    if (r < 0) return "<error>";
    std::string title;
    const char *icon = nullptr, *t = nullptr, *description = nullptr;
    // The title is the third field, so the icon name is read and the image list skipped to reach
    // it. A reply that cannot be read gives an empty title, while a failed call gives "<error>".
    if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0 && sd_bus_message_read(reply, "s", &icon) >= 0 &&
        sd_bus_message_skip(reply, "a(iiay)") >= 0 && sd_bus_message_read(reply, "ss", &t, &description) >= 0)
        title = t;
    sd_bus_message_unref(reply);
    return title;
}

std::string Client::string_property(const std::string& service, const char* path, const char* interface,
                                    const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus_, service.c_str(), path, interface, name, &error, &value);
    sd_bus_error_free(&error);
    if (r < 0) return "<error>";
    std::string out = value;
    // sd-bus allocates this string for the caller, unlike the texts read from a message, which
    // belong to the message.
    free(value);
    return out;
}

bool Client::bool_property(const std::string& service, const char* name, bool* value) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // sd-bus writes a boolean as an int, so a C++ bool would be too small a target. It stays 0 if
    // the call fails, and the caller's value then becomes false.
    int b = 0;
    int r = sd_bus_get_property_trivial(bus_, service.c_str(), ITEM_PATH, ITEM_INTERFACE, name, &error, 'b', &b);
    sd_bus_error_free(&error);
    *value = b != 0;
    return r >= 0;
}

std::string Client::object_property(const std::string& service, const char* name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, service.c_str(), ITEM_PATH, ITEM_INTERFACE, name, &error, &reply, "o");
    sd_bus_error_free(&error);
    if (r < 0) return "<error>";
    const char* path = nullptr;
    std::string out = sd_bus_message_read(reply, "o", &path) >= 0 ? path : "<error>";
    sd_bus_message_unref(reply);
    return out;
}

bool Client::activate(const std::string& service) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // Blocks until the item answers, so true means that its handler replied without an error. The
    // two numbers are the screen position of the pretended click.
    int r = sd_bus_call_method(bus_, service.c_str(), ITEM_PATH, ITEM_INTERFACE, "Activate", &error, nullptr, "ii", 10, 10);
    sd_bus_error_free(&error);
    return r >= 0;
}

bool Client::layout(const std::string& service, Layout* out) {
    std::string menu = object_property(service, "Menu");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Asks for the tree from the root, 0, at unlimited depth, -1. The final 0 is the length of the
    // property name array; an empty list requests all properties.
    int r = sd_bus_call_method(bus_, service.c_str(), menu.c_str(), MENU_INTERFACE, "GetLayout", &error, &reply, "iias",
                               0, -1, 0);
    sd_bus_error_free(&error);
    if (r < 0) return false;
    *out = Layout{};
    bool ok = sd_bus_message_read(reply, "u", &out->revision) >= 0 &&
              sd_bus_message_enter_container(reply, 'r', "ia{sv}av") >= 0;
    int32_t root = -1;
    MenuEntry root_entry;
    // Each step runs only if the ones before it succeeded, because a read after a failure would
    // start at the wrong position. The root must have id 0, and only its children-display is kept.
    ok = ok && sd_bus_message_read(reply, "i", &root) >= 0 && root == 0 &&
         read_properties(reply, &root_entry, &out->root_children_display) &&
         sd_bus_message_enter_container(reply, 'a', "v") >= 0;
    while (ok && sd_bus_message_enter_container(reply, 'v', "(ia{sv}av)") > 0) {
        MenuEntry e;
        // Reads one top-level entry and skips its children, so items of submenus do not appear in
        // the list. Two containers were entered, the variant and the structure inside it, so two
        // have to be left before the next entry.
        ok = sd_bus_message_enter_container(reply, 'r', "ia{sv}av") >= 0 && sd_bus_message_read(reply, "i", &e.id) >= 0 &&
             read_properties(reply, &e, nullptr) && sd_bus_message_skip(reply, "av") >= 0 &&
             sd_bus_message_exit_container(reply) >= 0 && sd_bus_message_exit_container(reply) >= 0;
        if (ok) out->entries.push_back(e);
    }
    sd_bus_message_unref(reply);
    return ok;
}

bool Client::click(const std::string& service, int32_t id) {
    std::string menu = object_property(service, "Menu");
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The variant takes two arguments, its signature "s" and an empty text, followed by the
    // timestamp 0, which must be an unsigned 32-bit value to match "u".
    int r = sd_bus_call_method(bus_, service.c_str(), menu.c_str(), MENU_INTERFACE, "Event", &error, nullptr, "isvu", id,
                               "clicked", "s", "", 0u);
    sd_bus_error_free(&error);
    return r >= 0;
}

// For calls that are expected to fail: returns the D-Bus error name, "<failed>" if the failure
// carries none, or an empty string if the call succeeded. The extra arguments must match the
// signature in type and number, as for sd-bus itself.
std::string Client::call_error(const std::string& service, const char* path, const char* interface, const char* member,
                               const char* signature, ...) {
    va_list args;
    va_start(args, signature);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    int r = sd_bus_call_methodv(bus_, service.c_str(), path, interface, member, &error, nullptr, signature, args);
    va_end(args);
    // The name is copied before the error that owns it is freed.
    std::string name = r < 0 ? (error.name ? error.name : "<failed>") : "";
    sd_bus_error_free(&error);
    return name;
}

bool Client::name_has_owner(const std::string& name) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name.c_str());
    sd_bus_error_free(&error);
    // Stays 0 when the call fails, so a failed query looks the same as a name without an owner.
    int has = 0;
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    return has != 0;
}

}  // namespace sni_test
