// The desktop backend on a thread of its own, as the program's hotkey thread runs it, for
// the desktop tests: what it reports is kept in order. Test thread and the backend's thread.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/hotkeys.h"
#include "platform/desktop_integration.h"
#include "tests/desktop_test_util.h"

namespace desktop_test {

struct Report {
    char kind;  // 'k' hotkey, 'w' wheel, 's' show
    int32_t value;
    bool horizontal;
    uint32_t modifiers;  // DesktopModifier bits of a wheel step
};

// The program's three hotkeys.
inline const DesktopHotkey HOTKEYS[] = {
    {HOTKEY_RECORD, DESKTOP_KEY_R, false, "Start or stop recording"},
    {HOTKEY_ZOOM_IN, DESKTOP_KEY_PLUS, true, "Zoom in"},
    {HOTKEY_ZOOM_OUT, DESKTOP_KEY_MINUS, true, "Zoom out"},
};

// The backend on a thread of its own, as the program runs it, recording every report.
class Backend {
public:
    ~Backend() { stop(); }
    bool start(const std::string& key, bool defer = false) {
        bool other = false;
        desktop_ = desktop_open(key.c_str(), defer, &other);
        other_running = other;
        if (!desktop_) return false;
        handlers_ = DesktopHandlers{this,
                                    [](void* u, int32_t id) { static_cast<Backend*>(u)->add({'k', id, false, 0}); },
                                    [](void* u, int32_t delta, bool h, uint32_t modifiers) {
                                        static_cast<Backend*>(u)->add({'w', delta, h, modifiers});
                                    },
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    nullptr,
                                    [](void* u) { static_cast<Backend*>(u)->add({'s', 0, false, 0}); },
                                    nullptr,
                                    nullptr,
                                    nullptr};
        std::atomic<bool> ready{false};
        thread_ = std::thread([this, &ready] {
            desktop_register_hotkeys(desktop_, HOTKEYS, 3);
            desktop_watch_wheel(desktop_);
            ready = true;
            while (!stop_) {
                desktop_dispatch(desktop_, &handlers_, -1);
                if (on_thread) on_thread(desktop_);
            }
            desktop_end_thread(desktop_);
        });
        return wait_for([&] { return ready.load(); }, 10);
    }
    void stop() {
        if (!desktop_) return;
        stop_ = true;
        desktop_wake(desktop_);
        if (thread_.joinable()) thread_.join();
        desktop_close(desktop_);
        desktop_ = nullptr;
    }
    void add(Report r) {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.push_back(r);
    }
    std::vector<Report> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Report> out;
        out.swap(reports_);
        return out;
    }
    int count(char kind, int32_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const Report& r : reports_) n += r.kind == kind && r.value == value;
        return n;
    }
    DesktopIntegration* desktop() { return desktop_; }
    // Set before start: runs on the backend's thread after every dispatch, to look at its state.
    std::function<void(DesktopIntegration*)> on_thread;
    bool other_running = false;

private:
    DesktopIntegration* desktop_ = nullptr;
    DesktopHandlers handlers_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace desktop_test
