// The session bus side of the desktop backend (sd-bus): the one-instance name, the tray icon
// as a StatusNotifierItem registered with org.kde.StatusNotifierWatcher, and its menu over
// com.canonical.dbusmenu. sd-bus checks every call's signature against the tables below and
// answers unknown or malformed calls with an error. Hotkey thread (sni_connect and
// sni_claim_instance: main thread at start-up).
#include <poll.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/desktop_linux.h"

namespace {

// The same string serves as the watcher's bus name and as its interface name when sni_register
// calls it.
constexpr char WATCHER_NAME[] = "org.kde.StatusNotifierWatcher";
constexpr char WATCHER_PATH[] = "/StatusNotifierWatcher";
constexpr char ITEM_PATH[] = "/StatusNotifierItem";
constexpr char ITEM_INTERFACE[] = "org.kde.StatusNotifierItem";
constexpr char MENU_PATH[] = "/MenuBar";
constexpr char MENU_INTERFACE[] = "com.canonical.dbusmenu";
constexpr char INSTANCE_PATH[] = "/org/morvanta/Kelo";
constexpr char INSTANCE_INTERFACE[] = "org.morvanta.Kelo";
// The arg0 filter limits the signals to those about the watcher's own name; without it every
// program joining or leaving the bus would wake on_watcher_changed.
constexpr char WATCHER_MATCH[] =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',interface='org.freedesktop.DBus',"
    "member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'";
// A blocking call (only the start-up's "show yourself" to another instance) waits this long.
constexpr uint64_t CALL_TIMEOUT_US = 5u * 1000u * 1000u;
constexpr int MAX_EVENT_ERRORS = 16;  // ids reported back from one EventGroup; further ones are dropped

// sd-bus hands each callback the pointer given when the object, match or call was set up, which
// here is the DesktopIntegration. The tables use offset 0 throughout, so the property getters
// receive that pointer unshifted too.
DesktopIntegration* self(void* userdata) { return static_cast<DesktopIntegration*>(userdata); }

// May be null: d->handlers is set only while a dispatch is running, so callers test the result,
// and then the single handler, before calling through it.
const DesktopHandlers* handlers(DesktopIntegration* d) { return d->handlers; }

// Releases an array from sd_bus_message_read_strv, which gives the caller ownership of both the
// strings and the null-terminated array. Null is accepted, so a list that was never filled needs
// no special case.
void free_strv(char** strv) {
    if (!strv) return;
    for (char** p = strv; *p; p++) free(*p);
    free(strv);
}

// Applies a menu host's property filter. With names {"label"}, "label" is wanted and "enabled" is
// not; a null or empty list lets everything through.
bool strv_wants(char** names, const char* name) {
    if (!names || !names[0]) return true;  // an empty list asks for every property
    for (char** p = names; *p; p++)
        if (strcmp(*p, name) == 0) return true;
    return false;
}

// ---- The item's properties

int append_pixmaps(sd_bus_message* m, const uint32_t* picture) {
    // The array is opened and closed even when there is no picture, because a property of type
    // a(iiay) must still hold an array, in that case one with no elements. A negative result
    // leaves the message half built, so callers must pass it on instead of continuing.
    int r = sd_bus_message_open_container(m, 'a', "(iiay)");
    if (r < 0) return r;
    if (picture) {
        // ARGB32 in network byte order: A, R, G, B per pixel, rows top first.
        uint8_t bytes[DESKTOP_ICON_SIZE * DESKTOP_ICON_SIZE * 4];
        for (int i = 0; i < DESKTOP_ICON_SIZE * DESKTOP_ICON_SIZE; i++) {
            // Shifting instead of copying memory gives the same byte order on little-endian and
            // big-endian machines: 0x80FF2010 becomes 80 FF 20 10.
            uint32_t p = picture[i];
            bytes[4 * i + 0] = (uint8_t)(p >> 24);
            bytes[4 * i + 1] = (uint8_t)(p >> 16);
            bytes[4 * i + 2] = (uint8_t)(p >> 8);
            bytes[4 * i + 3] = (uint8_t)p;
        }
        if ((r = sd_bus_message_open_container(m, 'r', "iiay")) < 0) return r;
        if ((r = sd_bus_message_append(m, "ii", DESKTOP_ICON_SIZE, DESKTOP_ICON_SIZE)) < 0) return r;
        // The length is in bytes, not pixels. It must be width * height * 4 to agree with the two
        // sizes appended just before.
        if ((r = sd_bus_message_append_array(m, 'y', bytes, sizeof bytes)) < 0) return r;
        if ((r = sd_bus_message_close_container(m)) < 0) return r;
    }
    return sd_bus_message_close_container(m);
}

int get_item_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                    sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    // Properties routed here without a branch of their own, such as IconName or IconThemePath, are
    // answered with this initial value. A new string property in ITEM_VTABLE therefore needs a
    // branch if it should say something else.
    const char* value = "";
    if (strcmp(property, "Category") == 0) value = "ApplicationStatus";
    else if (strcmp(property, "Id") == 0) value = "kelo";
    else if (strcmp(property, "Title") == 0) value = desktop_title(d);
    else if (strcmp(property, "Status") == 0) value = "Active";
    return sd_bus_message_append(reply, "s", value);
}

int get_window_id(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

int get_icon_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                    sd_bus_error*) {
    // The picture is fetched at each read, so a host that reads the property again after NewIcon
    // gets the current one.
    return append_pixmaps(reply, desktop_picture(self(userdata)));
}

int get_no_pixmap(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return append_pixmaps(reply, nullptr);
}

int get_tool_tip(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata, sd_bus_error*) {
    // The fields must be appended in the order of the signature: icon name, pixmaps, title, then
    // description. Only the title carries text, taken from desktop_tip at the time of the read.
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(reply, "s", "")) < 0) return r;
    if ((r = append_pixmaps(reply, nullptr)) < 0) return r;
    if ((r = sd_bus_message_append(reply, "ss", desktop_tip(self(userdata)), "")) < 0) return r;
    return sd_bus_message_close_container(reply);
}

int get_false(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}

int get_menu_path(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "o", MENU_PATH);
}

// ---- The item's methods

int method_activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // The host's click coordinates stay unread, since the handler takes no position. The reply is
    // sent even if no handler is set, so the host's call does not wait for its timeout.
    const DesktopHandlers* h = handlers(self(userdata));
    if (h && h->tray_click) h->tray_click(h->user);
    return sd_bus_reply_method_return(m, "");
}

// A middle click: hosts of this kind have no double click, which shows the window elsewhere.
int method_secondary_activate(sd_bus_message* m, void* userdata, sd_bus_error*) {
    const DesktopHandlers* h = handlers(self(userdata));
    if (h && h->show) h->show(h->user);
    return sd_bus_reply_method_return(m, "");
}

// Hosts without a menu renderer ask the item to show its own menu at a screen point.
int method_context_menu(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    int32_t x = 0, y = 0;
    // A negative return from a method callback makes sd-bus answer the caller with an error, so no
    // explicit error reply is needed here.
    int r = sd_bus_message_read(m, "ii", &x, &y);
    if (r < 0) return r;
    // The menu opens only when d->x is set, but the call is answered as successful in both cases.
    if (d->x) menu_open(d, x, y);
    return sd_bus_reply_method_return(m, "");
}

// Accepts scrolling and does nothing with it, so hosts that send it get a normal reply and not an
// unknown-method error.
int method_scroll(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, ""); }

// Each signature must match what its getter appends or its method reads. The CONST flag tells
// clients that they may cache a value for the object's lifetime, so it must stay off Title,
// IconPixmap and ToolTip, which are computed at each read and announced by the New... signals in
// sni_recording_changed.
const sd_bus_vtable ITEM_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", get_item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", get_item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", get_item_string, 0, 0),
    SD_BUS_PROPERTY("Status", "s", get_item_string, 0, 0),
    SD_BUS_PROPERTY("WindowId", "i", get_window_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", get_item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", get_item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", get_icon_pixmap, 0, 0),
    SD_BUS_PROPERTY("OverlayIconName", "s", get_item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", get_no_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", get_item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", get_no_pixmap, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", get_item_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", get_tool_tip, 0, 0),
    SD_BUS_PROPERTY("ItemIsMenu", "b", get_false, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", get_menu_path, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("ContextMenu", "ii", "", method_context_menu, 0),
    SD_BUS_METHOD("Activate", "ii", "", method_activate, 0),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", method_secondary_activate, 0),
    SD_BUS_METHOD("Scroll", "is", "", method_scroll, 0),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- The menu (ids: 0 the root, i + 1 the i-th entry)

// Takes the entries for this moment; true (and a new revision) when they differ from the
// ones the hosts were last given.
bool menu_refresh(DesktopIntegration* d) {
    DesktopMenuItem now[DESKTOP_MENU_MAX_ITEMS];
    // Clears unused slots and padding as well, because the comparison below is bytewise over the
    // whole array. Leftover stack bytes would otherwise look like a changed menu and raise the
    // revision at every call.
    memset(now, 0, sizeof now);
    int n = desktop_menu_entries(d, now, DESKTOP_MENU_MAX_ITEMS);
    if (n == 0 && !d->handlers) return false;  // outside a dispatch: keep what was published
    bool same = n == d->menu_published_count && memcmp(now, d->menu_published, sizeof now) == 0;
    if (same) return false;
    // All slots are copied, not just the first n, so that the next whole-array comparison starts
    // from the same zeroed tail. Going from 5 entries to 6 at revision 1 stores the new array,
    // sets the count to 6 and the revision to 2.
    memcpy(d->menu_published, now, sizeof now);
    d->menu_published_count = n;
    d->menu_revision++;
    return true;
}

// Guards every use of menu_published[id - 1]. With 4 entries the ids 0 to 4 are valid, and id 4
// reads index 3; with an empty menu only the root, 0, remains.
bool menu_id_valid(const DesktopIntegration* d, int32_t id) { return id >= 0 && id <= d->menu_published_count; }

// Appends one key with its value wrapped in a variant, into an array of {sv} the caller has
// already opened. The meaning of value follows sd_bus_message_append_basic: for 's' it is the
// string itself, for 'b' a pointer to an int.
int append_entry(sd_bus_message* m, const char* key, char type, const void* value) {
    char signature[2] = {type, 0};
    int r = sd_bus_message_open_container(m, 'e', "sv");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "s", key)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'v', signature)) < 0) return r;
    if ((r = sd_bus_message_append_basic(m, type, value)) < 0) return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

// Writes the property dictionary of one node, limited to the requested names. The id must already
// have passed menu_id_valid, since it is used as an index without another test.
int append_properties(sd_bus_message* m, const DesktopIntegration* d, int32_t id, char** names) {
    int r = sd_bus_message_open_container(m, 'a', "{sv}");
    if (r < 0) return r;
    // An int and not a bool, because sd-bus reads a full int through the pointer for type 'b'.
    int yes = 1;
    if (id == 0) {
        if (strv_wants(names, "children-display") && (r = append_entry(m, "children-display", 's', "submenu")) < 0)
            return r;
    } else {
        const DesktopMenuItem& item = d->menu_published[id - 1];
        // Command 0 marks a separator, which gets a type but no label or enabled state. menu_event
        // uses the same test to ignore clicks on it.
        if (item.command == 0) {
            if (strv_wants(names, "type") && (r = append_entry(m, "type", 's', "separator")) < 0) return r;
        } else {
            if (strv_wants(names, "label") && (r = append_entry(m, "label", 's', item.label)) < 0) return r;
            if (strv_wants(names, "enabled") && (r = append_entry(m, "enabled", 'b', &yes)) < 0) return r;
        }
        if (strv_wants(names, "visible") && (r = append_entry(m, "visible", 'b', &yes)) < 0) return r;
    }
    return sd_bus_message_close_container(m);
}

// Writes one node as id, properties and children. The child array is written for leaves as well,
// empty, because the signature demands it.
int append_node(sd_bus_message* m, const DesktopIntegration* d, int32_t id, int32_t depth, char** names) {
    int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
    if (r < 0) return r;
    if ((r = sd_bus_message_append(m, "i", id)) < 0) return r;
    if ((r = append_properties(m, d, id, names)) < 0) return r;
    if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
    // Only the root has children, so the recursion goes one level deep. Depth 0 asks for the node
    // alone; a negative depth means no limit and passes this test. With depth -1 the children get
    // -2, but their nonzero ids stop them here.
    if (id == 0 && depth != 0) {
        for (int i = 0; i < d->menu_published_count; i++) {
            // Children are variants in an "av" array, so each one needs its own variant container
            // around the structure that the recursive call writes.
            if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
            if ((r = append_node(m, d, i + 1, depth - 1, names)) < 0) return r;
            if ((r = sd_bus_message_close_container(m)) < 0) return r;
        }
    }
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
    return sd_bus_message_close_container(m);
}

// The last argument, 0, names the root as the changed parent, so hosts reload the whole menu. Call
// it after menu_refresh has returned true, so that the revision sent is the new one.
void emit_layout_updated(DesktopIntegration* d) {
    sd_bus_emit_signal(d->bus, MENU_PATH, MENU_INTERFACE, "LayoutUpdated", "ui", d->menu_revision, 0);
}

int method_get_layout(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    int32_t parent = 0, depth = 0;
    char** names = nullptr;
    int r = sd_bus_message_read(m, "ii", &parent, &depth);
    if (r >= 0) r = sd_bus_message_read_strv(m, &names);
    if (r < 0) return r;
    // Refreshing before the id check makes the check, the revision and the nodes in the reply all
    // describe the same set of entries.
    menu_refresh(d);
    if (!menu_id_valid(d, parent)) {
        free_strv(names);
        return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d", (int)parent);
    }
    sd_bus_message* reply = nullptr;
    // The reply is built step by step, and each step runs only if the previous ones succeeded. The
    // reference is dropped at the end in either case; a failed r goes back to sd-bus, which then
    // reports an error to the host.
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", d->menu_revision);
    if (r >= 0) r = append_node(reply, d, parent, depth, names);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    free_strv(names);
    return r;
}

int method_get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    const void* ids = nullptr;
    size_t bytes = 0;
    char** names = nullptr;
    // The ids point into the message's own memory: they are valid only while m lives and must not
    // be freed, unlike names, which this method owns.
    int r = sd_bus_message_read_array(m, 'i', &ids, &bytes);
    if (r >= 0) r = sd_bus_message_read_strv(m, &names);
    if (r < 0) return r;
    menu_refresh(d);
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    // The array length comes in bytes, so 12 bytes are 3 ids. Testing r in the condition ends the
    // loop at the first failed append and keeps that error for the return value.
    for (size_t i = 0; r >= 0 && i < bytes / sizeof(int32_t); i++) {
        int32_t id;
        memcpy(&id, (const char*)ids + i * sizeof id, sizeof id);
        if (!menu_id_valid(d, id)) continue;  // unknown ids are left out of the answer
        r = sd_bus_message_open_container(reply, 'r', "ia{sv}");
        if (r >= 0) r = sd_bus_message_append(reply, "i", id);
        if (r >= 0) r = append_properties(reply, d, id, names);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    free_strv(names);
    return r;
}

int method_get_property(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    int32_t id = 0;
    const char* name = nullptr;
    int r = sd_bus_message_read(m, "is", &id, &name);
    if (r < 0) return r;
    menu_refresh(d);
    if (!menu_id_valid(d, id)) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d", (int)id);
    // A null item stands for the root, which has no entry in menu_published. The tests below rely
    // on this to separate root properties from entry properties.
    const DesktopMenuItem* item = id > 0 ? &d->menu_published[id - 1] : nullptr;
    // For a "v" reply the arguments are the variant's inner signature followed by its value. The
    // properties offered here must stay in step with append_properties, or a host would see
    // different answers depending on which method it calls.
    if (item && item->command != 0 && strcmp(name, "label") == 0) return sd_bus_reply_method_return(m, "v", "s", item->label);
    if (item && item->command != 0 && strcmp(name, "enabled") == 0) return sd_bus_reply_method_return(m, "v", "b", 1);
    if (item && item->command == 0 && strcmp(name, "type") == 0) return sd_bus_reply_method_return(m, "v", "s", "separator");
    if (item && strcmp(name, "visible") == 0) return sd_bus_reply_method_return(m, "v", "b", 1);
    if (!item && strcmp(name, "children-display") == 0) return sd_bus_reply_method_return(m, "v", "s", "submenu");
    // Reached also for properties that exist on other kinds of node, for instance "label" on a
    // separator or "type" on an ordinary entry.
    return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "Menu item %d has no property %s", (int)id, name);
}

// One menu event; false for an id the menu does not have.
bool menu_event(DesktopIntegration* d, int32_t id, const char* event) {
    if (!menu_id_valid(d, id)) return false;
    if (id == 0 || strcmp(event, "clicked") != 0) return true;  // hover, opened, closed: nothing to do
    // The id is resolved against the entries last published, with no refresh on this path. If the
    // menu has meanwhile changed, a click still gets the command of the entry the host was given,
    // not of whatever now sits at that position.
    int32_t command = d->menu_published[id - 1].command;
    const DesktopHandlers* h = handlers(d);
    if (command != 0 && h && h->menu_command) h->menu_command(h->user, command);
    return true;
}

int method_event(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    int32_t id = 0;
    const char* event = nullptr;
    uint32_t timestamp = 0;
    int r = sd_bus_message_read(m, "is", &id, &event);
    // The event's data is not used, but it has to be skipped to move the read position on to the
    // timestamp behind it.
    if (r >= 0) r = sd_bus_message_skip(m, "v");
    if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
    if (r < 0) return r;
    if (!menu_event(d, id, event)) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d", (int)id);
    return sd_bus_reply_method_return(m, "");
}

// Handles the events one by one in message order and answers with the ids that do not exist. With
// a 4-entry menu, clicks on 2 and 9 run the command of entry 2 and return {9}. Events before a
// malformed one have already taken effect when the error is returned.
int method_event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    int32_t errors[MAX_EVENT_ERRORS];
    int error_count = 0;
    int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
    // Entering a structure returns 0 at the end of the array, which ends the loop without counting
    // as an error; a negative value ends it as one.
    while (r >= 0 && (r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
        int32_t id = 0;
        const char* event = nullptr;
        uint32_t timestamp = 0;
        r = sd_bus_message_read(m, "is", &id, &event);
        if (r >= 0) r = sd_bus_message_skip(m, "v");
        if (r >= 0) r = sd_bus_message_read(m, "u", &timestamp);
        // sd-bus lets a container be left only once it is fully read, so the timestamp is read
        // above even though nothing uses it.
        if (r >= 0) r = sd_bus_message_exit_container(m);
        if (r >= 0 && !menu_event(d, id, event) && error_count < MAX_EVENT_ERRORS) errors[error_count++] = id;
    }
    if (r >= 0) r = sd_bus_message_exit_container(m);
    if (r < 0) return r;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', errors, (size_t)error_count * sizeof errors[0]);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int method_about_to_show(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    int32_t id = 0;
    int r = sd_bus_message_read(m, "i", &id);
    if (r < 0) return r;
    // This is the host's chance to get fresh entries just before it draws the menu. The same
    // result drives both the signal and the boolean reply, which asks the host to fetch the layout
    // again.
    bool changed = menu_refresh(d);
    if (changed) emit_layout_updated(d);
    if (!menu_id_valid(d, id)) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_INVALID_ARGS, "No menu item %d", (int)id);
    return sd_bus_reply_method_return(m, "b", changed ? 1 : 0);
}

int method_about_to_show_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    const void* ids = nullptr;
    size_t bytes = 0;
    int r = sd_bus_message_read_array(m, 'i', &ids, &bytes);
    if (r < 0) return r;
    bool changed = menu_refresh(d);
    if (changed) emit_layout_updated(d);
    int32_t errors[MAX_EVENT_ERRORS];
    int error_count = 0;
    for (size_t i = 0; i < bytes / sizeof(int32_t); i++) {
        int32_t id;
        memcpy(&id, (const char*)ids + i * sizeof id, sizeof id);
        if (!menu_id_valid(d, id) && error_count < MAX_EVENT_ERRORS) errors[error_count++] = id;
    }
    int32_t root = 0;
    sd_bus_message* reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    // The first array lists the menus that need an update. Since only the root has children, it is
    // either {0} or, with a length of zero bytes, empty; the second array carries the unknown ids.
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', &root, changed ? sizeof root : 0);
    if (r >= 0) r = sd_bus_message_append_array(reply, 'i', errors, (size_t)error_count * sizeof errors[0]);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int get_menu_version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "u", 3u);
}

int get_menu_string(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                    sd_bus_error*) {
    // Shared by two properties: every name other than TextDirection is answered "normal", which is
    // meant for Status. Another string property in MENU_VTABLE would need its own branch.
    return sd_bus_message_append(reply, "s", strcmp(property, "TextDirection") == 0 ? "ltr" : "normal");
}

int get_empty_strv(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    // For "as", sd_bus_message_append expects the number of strings before the strings themselves;
    // 0 gives an empty list.
    return sd_bus_message_append(reply, "as", 0);
}

// The property getters share no state with the menu, while the methods work on menu_published
// through the DesktopIntegration passed in sni_export. A changed signature here must be matched in
// the method's reads and in the reply it builds.
const sd_bus_vtable MENU_VTABLE[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", get_menu_version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", get_menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", get_menu_string, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", get_empty_strv, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", method_get_layout, 0),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", method_get_group_properties, 0),
    SD_BUS_METHOD("GetProperty", "is", "v", method_get_property, 0),
    SD_BUS_METHOD("Event", "isvu", "", method_event, 0),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", method_event_group, 0),
    SD_BUS_METHOD("AboutToShow", "i", "b", method_about_to_show, 0),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", method_about_to_show_group, 0),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// ---- The instance

int method_show(sd_bus_message* m, void* userdata, sd_bus_error*) {
    // Called by a second instance from sni_claim_instance, which blocks until the reply below. The
    // handler runs before that reply, so a slow one delays the other program's start-up.
    const DesktopHandlers* h = handlers(self(userdata));
    if (h && h->show) h->show(h->user);
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable INSTANCE_VTABLE[] = {SD_BUS_VTABLE_START(0), SD_BUS_METHOD("Show", "", "", method_show, 0),
                                         SD_BUS_VTABLE_END};

// ---- The watcher

void forget_registration(DesktopIntegration* d) {
    // Releasing the slot cancels a call still under way, so a late answer from the previous
    // watcher cannot reach on_registered. sd_bus_slot_unref accepts null and returns null, which
    // also clears the field.
    d->register_call = sd_bus_slot_unref(d->register_call);
    d->sni_registering = false;
    d->sni_registered = false;
    // A refusal counts only for the watcher that gave it; clearing it lets the next owner of the
    // name be asked afresh.
    d->sni_refused = false;
    if (d->mode == TRAY_MODE_SNI) d->mode = TRAY_MODE_NONE;
}

int on_registered(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    // The call is finished, so its slot is given up here; a later forget_registration or
    // sni_disconnect then finds null.
    d->register_call = sd_bus_slot_unref(d->register_call);
    d->sni_registering = false;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        d->sni_refused = true;  // the XEmbed icon stands in until the watcher changes
    } else {
        d->sni_registered = true;
        d->mode = TRAY_MODE_SNI;
    }
    // Runs last, once the flags and the mode hold the outcome, since it decides from the
    // DesktopIntegration it is given.
    desktop_update_tray_mode(d);
    return 0;
}

int on_watcher_answer(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    if (d->watcher != WATCHER_UNKNOWN) return 0;  // an owner change already told us
    int present = 0;
    // An error reply or an unreadable answer is treated as no watcher. If one does appear later,
    // on_watcher_changed corrects the state.
    if (sd_bus_message_is_method_error(m, nullptr) || sd_bus_message_read(m, "b", &present) < 0) present = 0;
    d->watcher = present ? WATCHER_PRESENT : WATCHER_ABSENT;
    desktop_update_tray_mode(d);
    return 0;
}

// The watcher restarting (its name changing owner) is this world's "the taskbar was
// created": the item registers again with whoever owns the name now.
int on_watcher_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
    DesktopIntegration* d = self(userdata);
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0 || strcmp(name, WATCHER_NAME) != 0) return 0;
    // The old registration is dropped before the new state is set, so desktop_update_tray_mode
    // does not see a registration that belonged to the previous owner.
    forget_registration(d);
    // An empty new owner means that the name was given up. A change from "" to ":1.42" gives
    // WATCHER_PRESENT, and one from ":1.42" to "" gives WATCHER_ABSENT.
    d->watcher = new_owner && *new_owner ? WATCHER_PRESENT : WATCHER_ABSENT;
    desktop_update_tray_mode(d);
    return 0;
}

}  // namespace

bool sni_connect(DesktopIntegration* d) {
    sd_bus* bus = nullptr;
    // On failure d->bus is left as it was. Most functions below return early when it is null, so
    // the program can go on without a session bus.
    if (sd_bus_open_user(&bus) < 0) return false;
    sd_bus_set_method_call_timeout(bus, CALL_TIMEOUT_US);
    d->bus = bus;
    return true;
}

void sni_disconnect(DesktopIntegration* d) {
    if (!d->bus) return;
    // The slot of a pending call holds a reference to the connection, so it has to go before the
    // connection is closed; the same reason applies to the portal's watches.
    d->register_call = sd_bus_slot_unref(d->register_call);
    portal_shortcuts_drop(d);  // its watches hold the connection
    // Closing drops our names: the watcher takes the icon away, the instance name is free.
    d->bus = sd_bus_close_unref(d->bus);
    // Clearing this lets sni_export set everything up again on a later connection, where neither
    // the objects nor the names exist yet.
    d->sni_exported = false;
    d->sni_registering = false;
    d->sni_registered = false;
    if (d->mode == TRAY_MODE_SNI) d->mode = TRAY_MODE_NONE;
}

// Tries to become the one instance. If the name is taken and defer_to_other is set, it asks the
// owner to show itself, which blocks up to CALL_TIMEOUT_US; otherwise it reports the owner without
// contacting it.
DesktopInstanceClaim sni_claim_instance(DesktopIntegration* d, bool defer_to_other) {
    if (!d->bus) return INSTANCE_UNCLAIMED;
    // The object is added before the name is requested, so whoever finds the name owned can
    // already call Show on it.
    sd_bus_add_object_vtable(d->bus, nullptr, INSTANCE_PATH, INSTANCE_INTERFACE, INSTANCE_VTABLE, d);
    // A few rounds: an owner that exits between the request and the call leaves the name free.
    for (int round = 0; round < 3; round++) {
        // With flags 0 the request neither queues behind the owner nor replaces it, but fails with
        // -EEXIST. Other errors mean that the bus cannot settle the question, hence
        // INSTANCE_UNCLAIMED.
        int r = sd_bus_request_name(d->bus, d->instance_name, 0);
        if (r >= 0) return INSTANCE_CLAIMED;
        if (r != -EEXIST) return INSTANCE_UNCLAIMED;
        if (!defer_to_other) return INSTANCE_OTHER;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        r = sd_bus_call_method(d->bus, d->instance_name, INSTANCE_PATH, INSTANCE_INTERFACE, "Show", &error, nullptr, "");
        // Only these two errors prove that the owner has left. For example, round 0 finds the name
        // taken, Show fails with ServiceUnknown, and round 1 gets the name. Three such rounds in a
        // row end in INSTANCE_UNCLAIMED.
        bool gone = r < 0 && (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
                              sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER));
        sd_bus_error_free(&error);
        // Any other failure (the other instance hangs) still means it holds the name.
        if (!gone) return INSTANCE_OTHER;
    }
    return INSTANCE_UNCLAIMED;
}

// Publishes the item and its menu and starts looking for a watcher, once per connection. The name
// request, the match and the question are asynchronous, so the results arrive later through
// sni_process.
void sni_export(DesktopIntegration* d) {
    if (!d->bus || d->sni_exported) return;
    // The process id keeps the names of different programs apart: process 4321 asks for
    // org.kde.StatusNotifierItem-4321-1. sni_register later passes this same string to the
    // watcher.
    snprintf(d->item_name, sizeof d->item_name, "org.kde.StatusNotifierItem-%d-1", (int)getpid());
    // The null slot ties each object to the connection, so both disappear with it and need no
    // release of their own.
    sd_bus_add_object_vtable(d->bus, nullptr, ITEM_PATH, ITEM_INTERFACE, ITEM_VTABLE, d);
    sd_bus_add_object_vtable(d->bus, nullptr, MENU_PATH, MENU_INTERFACE, MENU_VTABLE, d);
    sd_bus_request_name_async(d->bus, nullptr, d->item_name, 0, nullptr, nullptr);
    // The watch goes first, so no owner change between the question and its answer is missed.
    sd_bus_add_match_async(d->bus, nullptr, WATCHER_MATCH, on_watcher_changed, nullptr, d);
    // on_watcher_answer accepts its reply only in this state, so an owner change that arrives
    // first wins over the older answer.
    d->watcher = WATCHER_UNKNOWN;
    sd_bus_call_method_async(d->bus, nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", on_watcher_answer, d, "s", WATCHER_NAME);
    d->menu_revision = 1;
    d->sni_exported = true;
}

void sni_register(DesktopIntegration* d) {
    if (!d->bus || !d->sni_exported) return;
    // Cancels an earlier attempt still waiting for its reply, so at most one registration can
    // report back.
    d->register_call = sd_bus_slot_unref(d->register_call);
    int r = sd_bus_call_method_async(d->bus, &d->register_call, WATCHER_NAME, WATCHER_PATH, WATCHER_NAME,
                                     "RegisterStatusNotifierItem", on_registered, d, "s", d->item_name);
    // A call that could not even be queued will never reach on_registered, so the refusal is
    // recorded here and the tray mode updated at once.
    d->sni_registering = r >= 0;
    if (r < 0) {
        d->sni_refused = true;
        desktop_update_tray_mode(d);
    }
}

void sni_recording_changed(DesktopIntegration* d) {
    if (!d->bus || !d->sni_exported) return;
    // These signals carry no values; hosts answer them by reading the properties again. The new
    // icon, tip and title must therefore be in place before this function is called.
    sd_bus_emit_signal(d->bus, ITEM_PATH, ITEM_INTERFACE, "NewIcon", nullptr);
    sd_bus_emit_signal(d->bus, ITEM_PATH, ITEM_INTERFACE, "NewToolTip", nullptr);
    sd_bus_emit_signal(d->bus, ITEM_PATH, ITEM_INTERFACE, "NewTitle", nullptr);
    // Unlike the three signals above, the menu's is sent only if the entries really differ, and
    // with the revision just raised.
    if (menu_refresh(d)) emit_layout_updated(d);
}

bool sni_process(DesktopIntegration* d) {
    for (;;) {
        // Each call does one piece of work, such as running one callback, and returns a positive
        // number if it did any. The loop goes on until nothing is left, and returns false when the
        // connection fails.
        int r = sd_bus_process(d->bus, nullptr);
        if (r < 0) return false;
        if (r == 0) return true;
    }
}

// Gives the caller what it needs to poll the connection. Events and timeout depend on sd-bus's
// current state, so they have to be asked for again before each wait.
int sni_fd(DesktopIntegration* d, short* events, int* timeout_ms) {
    int fd = sd_bus_get_fd(d->bus);
    int wanted = sd_bus_get_events(d->bus);
    *events = (short)(wanted > 0 ? wanted : POLLIN);
    *timeout_ms = -1;
    uint64_t until = 0;
    // sd-bus gives an absolute time in microseconds, with UINT64_MAX for none; without a deadline
    // the timeout stays -1, which lets poll wait indefinitely.
    if (sd_bus_get_timeout(d->bus, &until) > 0 && until != UINT64_MAX) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The deadline uses CLOCK_MONOTONIC, so the current time must come from the same clock.
        // The remainder is rounded up to milliseconds: 1500 us left gives (1500 + 999) / 1000 = 2
        // ms. Rounding down would wake the caller before the deadline, with nothing to do yet.
        uint64_t now_us = (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
        *timeout_ms = until <= now_us ? 0 : (int)((until - now_us + 999) / 1000);
    }
    return fd;
}
