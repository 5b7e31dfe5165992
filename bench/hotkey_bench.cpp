// Hotkey and tray figures of the real program on the virtual screen: from the Ctrl+Alt+R key
// press (sent with XTest) to the recording's file appearing and to the tray icon's flip (a
// StatusNotifierWatcher in this process times the NewIcon signal), and the CPU time of the
// hotkey thread while idle, while the pointer moves, and while recording.
//   tools/with-servers.sh build/hotkey_bench [rounds]
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "tests/desktop_test_util.h"
#include "tests/sni_test_util.h"
// After gtest (through the test helpers): Xlib's macros would break its templates.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

Display* g_display;

void press_ctrl_alt_r() {
    KeyCode ctrl = XKeysymToKeycode(g_display, XK_Control_L), alt = XKeysymToKeycode(g_display, XK_Alt_L),
            r = XKeysymToKeycode(g_display, XK_r);
    for (KeyCode k : {ctrl, alt, r}) XTestFakeKeyEvent(g_display, k, True, CurrentTime);
    for (KeyCode k : {r, alt, ctrl}) XTestFakeKeyEvent(g_display, k, False, CurrentTime);
    XFlush(g_display);
}

void drain(int inotify) {
    char buffer[4096];
    while (read(inotify, buffer, sizeof buffer) > 0) {
    }
}

// Waits for a new recording in the folder (inotify); the time it was seen, or 0.
double wait_for_file(int inotify, double timeout_s) {
    double end = platform_monotonic_seconds() + timeout_s;
    alignas(inotify_event) char buffer[4096];
    while (platform_monotonic_seconds() < end) {
        ssize_t n = read(inotify, buffer, sizeof buffer);
        for (ssize_t p = 0; p < n;) {
            const inotify_event* e = (const inotify_event*)(buffer + p);
            std::string name = e->len ? e->name : "";
            if (name.compare(0, 5, "kelo-") == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".mp4") == 0)
                return platform_monotonic_seconds();
            p += (ssize_t)sizeof(inotify_event) + e->len;
        }
        usleep(200);
    }
    return 0;
}

double wait_for_signal(sni_test::Watcher& w, const char* member, int before, double timeout_s) {
    if (!desktop_test::wait_for([&] { return w.signals(member) > before; }, timeout_s)) return 0;
    return w.last_signal_at(member);
}

// CPU time in seconds from schedstat (nanoseconds; the tick counts of stat are 10 ms coarse).
double schedstat_seconds(const std::string& path) {
    unsigned long long ns = 0;
    std::string text = read_file(path);
    if (sscanf(text.c_str(), "%llu", &ns) != 1) return -1;
    return ns / 1e9;
}

double thread_seconds(int pid, const char* name) {
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::string listing = rec_test::run({"ls", tasks});
    for (size_t p = 0; p < listing.size();) {
        size_t nl = listing.find('\n', p);
        std::string tid = listing.substr(p, nl - p);
        p = nl == std::string::npos ? listing.size() : nl + 1;
        std::string comm = read_file(tasks + "/" + tid + "/comm");
        if (comm.compare(0, strlen(name), name) == 0) return schedstat_seconds(tasks + "/" + tid + "/schedstat");
    }
    return -1;
}

double process_seconds(int pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    long utime = 0, stime = 0;
    if (close == std::string::npos) return -1;
    // After the name: utime and stime are the 12th and 13th fields.
    sscanf(stat.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %ld %ld", &utime, &stime);
    return (double)(utime + stime) / sysconf(_SC_CLK_TCK);
}

// CPU of the hotkey thread and of the whole process over `seconds`, in % of one core;
// `during` runs meanwhile (it must take about that long).
void measure_cpu(const char* what, int pid, double seconds, const std::function<void()>& during = {}) {
    double t0 = thread_seconds(pid, "kelo-hotkeys"), p0 = process_seconds(pid);
    double start = platform_monotonic_seconds();
    if (during) during();
    double left = seconds - (platform_monotonic_seconds() - start);
    if (left > 0) platform_sleep_ms((int)(left * 1000));
    double elapsed = platform_monotonic_seconds() - start;
    double t1 = thread_seconds(pid, "kelo-hotkeys"), p1 = process_seconds(pid);
    printf("%-44s hotkey thread %7.4f %% of a core, whole program %6.1f %% (%.0f s)\n", what,
           100.0 * (t1 - t0) / elapsed, 100.0 * (p1 - p0) / elapsed, elapsed);
}

void move_pointer_for(double seconds) {
    double end = platform_monotonic_seconds() + seconds;
    int i = 0;
    while (platform_monotonic_seconds() < end) {
        XTestFakeMotionEvent(g_display, -1, 600 + (i % 200), 500 + (i % 100), CurrentTime);
        XFlush(g_display);
        i++;
        usleep(4000);  // 250 moves a second, a fast mouse
    }
}

void report(const char* what, std::vector<double> ms) {
    if (ms.empty()) {
        printf("%-44s no samples\n", what);
        return;
    }
    std::sort(ms.begin(), ms.end());
    printf("%-44s median %6.1f ms, min %6.1f, max %6.1f (%zu rounds)\n", what, ms[ms.size() / 2], ms.front(), ms.back(),
           ms.size());
}

void latency_rounds(desktop_test::KeloRun& kelo, sni_test::Watcher& watcher, int rounds, const char* label) {
    int inotify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(inotify, kelo.videos.c_str(), IN_CREATE);
    std::vector<double> to_file, to_icon, stop_icon;
    for (int i = 0; i < rounds; i++) {
        int icons = watcher.signals("NewIcon");
        drain(inotify);
        double t0 = platform_monotonic_seconds();
        press_ctrl_alt_r();
        double file = wait_for_file(inotify, 10);
        double icon = wait_for_signal(watcher, "NewIcon", icons, 10);
        if (file > 0) to_file.push_back((file - t0) * 1000);
        if (icon > 0) to_icon.push_back((icon - t0) * 1000);
        platform_sleep_ms(1000);
        icons = watcher.signals("NewIcon");
        t0 = platform_monotonic_seconds();
        press_ctrl_alt_r();
        icon = wait_for_signal(watcher, "NewIcon", icons, 10);
        if (icon > 0) stop_icon.push_back((icon - t0) * 1000);
        platform_sleep_ms(1500);  // the file is finished before the next round
    }
    close(inotify);
    printf("-- %s\n", label);
    report("Ctrl+Alt+R to the recording's file", to_file);
    report("Ctrl+Alt+R to the tray icon turning red", to_icon);
    report("Ctrl+Alt+R (stop) to the icon turning back", stop_icon);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 10;
    if (!getenv("DISPLAY") || !getenv("DBUS_SESSION_BUS_ADDRESS")) {
        fprintf(stderr, "run inside tools/with-servers.sh\n");
        return 2;
    }
    g_display = XOpenDisplay(nullptr);
    sni_test::Watcher watcher;
    if (!g_display || !watcher.start()) {
        fprintf(stderr, "no X server or the watcher name is taken\n");
        return 1;
    }
    desktop_test::KeloRun kelo;
    if (!kelo.start("hotkey-bench") || watcher.wait_for_item(kelo.pid(), 30).empty()) {
        fprintf(stderr, "kelo did not start or its tray item did not register\n");
        return 1;
    }
    rec_test::run({"mkdir", "-p", kelo.videos});
    printf("load average at start: %s", read_file("/proc/loadavg").c_str());
    platform_sleep_ms(1000);
    latency_rounds(kelo, watcher, rounds, "window visible (frames paced by the display)");
    kelo.hide();
    platform_sleep_ms(500);
    latency_rounds(kelo, watcher, rounds, "window hidden (30 ms sleep per pass)");

    printf("-- CPU\n");
    measure_cpu("hidden, idle", kelo.pid(), 20);
    measure_cpu("hidden, pointer moving (not recording)", kelo.pid(), 10, [] { move_pointer_for(10); });
    press_ctrl_alt_r();
    platform_sleep_ms(1500);
    measure_cpu("recording, pointer moving", kelo.pid(), 10, [] { move_pointer_for(10); });
    press_ctrl_alt_r();
    platform_sleep_ms(1500);
    rec_test::Child shown = kelo.start_again();
    kelo_wait(shown, 20);
    platform_sleep_ms(1000);
    measure_cpu("window visible, idle", kelo.pid(), 20);
    printf("load average at end: %s", read_file("/proc/loadavg").c_str());
    kelo.stop();
    watcher.stop();
    XCloseDisplay(g_display);
    return 0;
}
