// A small StatusNotifierWatcher for tests (it owns org.kde.StatusNotifierWatcher on the
// private session bus and records the items that register and the signals they send), and
// a plain bus client that reads an item's properties, walks its dbusmenu and calls it.
#pragma once
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

struct sd_bus;

namespace sni_test {

struct Registration {
    std::string service;  // the argument of RegisterStatusNotifierItem
    std::string sender;   // the unique name that called
    double at;            // monotonic seconds
};

struct Signal {
    std::string sender, member;
    double at;
};

class Watcher {
public:
    ~Watcher() { stop(); }
    // Claims the watcher name and serves it on a thread; false when the name is taken.
    bool start();
    void stop();
    std::vector<Registration> registrations();
    // Waits for a registration whose service names the process (the item's well-known
    // name carries its pid); returns that service or "".
    std::string wait_for_item(int pid, double timeout_s);
    // Signals of the items' interfaces seen so far.
    int signals(const std::string& member);
    double last_signal_at(const std::string& member);

    // Called from the bus thread.
    void add_registration(const Registration& r);
    void add_signal(const Signal& s);

private:
    void loop();
    sd_bus* bus_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Registration> registrations_;
    std::vector<Signal> signals_;
};

struct MenuEntry {
    int32_t id = 0;
    std::string label, type;
    bool visible = true, enabled = true;
};

struct Layout {
    uint32_t revision = 0;
    std::string root_children_display;
    std::vector<MenuEntry> entries;
};

// Synchronous calls on a connection of its own (test thread only).
class Client {
public:
    Client();
    ~Client();
    bool ok() const { return bus_ != nullptr; }
    // IconPixmap's first picture: width, height and the ARGB bytes (network order).
    bool icon(const std::string& service, int* w, int* h, std::vector<uint8_t>* argb, int* count = nullptr);
    // ToolTip's title and the other strings of the item.
    std::string tool_tip_title(const std::string& service);
    std::string string_property(const std::string& service, const char* path, const char* interface,
                                const char* name);
    bool bool_property(const std::string& service, const char* name, bool* value);
    std::string object_property(const std::string& service, const char* name);
    bool activate(const std::string& service);
    bool layout(const std::string& service, Layout* out);
    bool click(const std::string& service, int32_t id);
    // A call expected to fail: returns the error name ("" when it succeeded).
    std::string call_error(const std::string& service, const char* path, const char* interface, const char* member,
                           const char* signature, ...);
    bool name_has_owner(const std::string& name);
    sd_bus* bus() { return bus_; }

private:
    sd_bus* bus_ = nullptr;
};

}  // namespace sni_test
