// Process set-up on Linux: nothing to start; SIGINT, SIGTERM and SIGHUP become the end request.
// Main thread.
#include "platform/process.h"

#include <csignal>

namespace {

void (*g_end_handler)() = nullptr;

void on_signal(int) {
    if (g_end_handler) g_end_handler();
}

}  // namespace

void platform_process_start() {}

void platform_process_end() {}

void platform_on_end_request(void (*handler)()) {
    g_end_handler = handler;
    struct sigaction action{};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed terminal or an ending session: the recording must be finished, not cut off.
    sigaction(SIGHUP, &action, nullptr);
}
