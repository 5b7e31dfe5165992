// Process set-up on Windows: COM in the multithreaded apartment for the main thread, Media
// Foundation for the process, and the console's control events as the end request. Main thread (the control handler runs on a
// thread the system makes).
#include "platform/process.h"

#include <mfapi.h>
#include <objbase.h>
#include <windows.h>

#include "platform/windows/media_foundation.h"

namespace {

void (*g_end_handler)() = nullptr;
bool g_com_started = false;
bool g_media_started = false;

BOOL WINAPI on_console_control(DWORD event) {
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        if (g_end_handler) g_end_handler();
        return TRUE;
    default:
        // Closing the console ends the process as soon as the handler returns, so there is
        // no time to finish a recording cleanly; the system's default handling is kept.
        return FALSE;
    }
}

}  // namespace

void platform_process_start() {
    // Every COM user of the main thread (the folder chooser, the shell) shares this apartment.
    g_com_started = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // The recording engine's encoder and webcam reader; started once here so that each
    // recording finds it running (their own start-up calls then only count up).
    // Missing altogether on Windows "N" editions: then recording and webcams are missing too.
    const MfFunctions* media = mf_functions();
    g_media_started = media && SUCCEEDED(media->startup(MF_VERSION, MFSTARTUP_FULL));
}

void platform_process_end() {
    if (g_media_started) mf_functions()->shutdown();
    g_media_started = false;
    if (g_com_started) CoUninitialize();
    g_com_started = false;
}

void platform_on_end_request(void (*handler)()) {
    g_end_handler = handler;
    SetConsoleCtrlHandler(on_console_control, TRUE);
}
