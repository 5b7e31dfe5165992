// Process set-up on Windows: COM in the multithreaded apartment for the main thread, Media
// Foundation for the process, timers that keep their resolution while the program is hidden,
// the console the program was started from, and the console's control events as the end
// request. Main thread (the control handler runs on a thread the system makes).
#include "platform/process.h"

#include <mfapi.h>
#include <objbase.h>
#include <windows.h>

#include <cstdio>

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

// Windows 11 stops honouring a process's timer resolution while none of its windows is seen
// (hidden to the tray during a recording): waits of a few milliseconds then last 15.6 ms and
// the recording's frame clock stutters. The process opts out. SetProcessInformation is looked
// up because Windows before 8 lacks it; a system without the setting refuses it harmlessly.
void keep_timer_resolution() {
    using SetInformation = BOOL(WINAPI*)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID, DWORD);
    FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetProcessInformation");
    if (!proc) return;
    PROCESS_POWER_THROTTLING_STATE state = {};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;
    state.StateMask = 0;  // never ignore it
    reinterpret_cast<SetInformation>(reinterpret_cast<void*>(proc))(GetCurrentProcess(), ProcessPowerThrottling,
                                                                     &state, sizeof state);
}

}  // namespace

void platform_use_parent_console() {
    // A GUI program has no console of its own; started from one, it writes into that one.
    // Output already going somewhere (a pipe, a file) stays there.
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out && out != INVALID_HANDLE_VALUE && GetFileType(out) != FILE_TYPE_UNKNOWN) return;
    if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
    freopen("CONOUT$", "w", stdout);
    freopen("CONOUT$", "w", stderr);
}

void platform_process_start() {
    keep_timer_resolution();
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
