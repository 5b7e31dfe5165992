// Media Foundation's entry points, looked up once from its libraries. Any thread.
#include "platform/windows/media_foundation.h"

#include <mfapi.h>
#include <objbase.h>

#include <mutex>

namespace {

// Resolves nine functions from three system libraries into one shared table, handed out complete
// or not at all. MfScope builds on it, recording which of COM and Media Foundation started so that
// leave undoes just those.
std::once_flag g_once;
MfFunctions g_functions;
bool g_found = false;

template <typename F>
bool mf_lookup(HMODULE module, const char* name, F* out) {
    *out = module ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
    return *out != nullptr;
}

void mf_load() {
    // Only from the system folder: a library of the same name beside the program or in the
    // current folder is never picked up.
    HMODULE plat = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE mf = LoadLibraryExW(L"mf.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    HMODULE readwrite = LoadLibraryExW(L"mfreadwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    MfFunctions& f = g_functions;
    // Stops at the first missing name: without mf.dll the first six entries are filled, yet
    // g_found stays false and the table is withheld.
    g_found = mf_lookup(plat, "MFStartup", &f.startup) && mf_lookup(plat, "MFShutdown", &f.shutdown) &&
              mf_lookup(plat, "MFCreateAttributes", &f.create_attributes) &&
              mf_lookup(plat, "MFCreateMediaType", &f.create_media_type) &&
              mf_lookup(plat, "MFCreateMemoryBuffer", &f.create_memory_buffer) &&
              mf_lookup(plat, "MFCreateSample", &f.create_sample) &&
              mf_lookup(mf, "MFEnumDeviceSources", &f.enum_device_sources) &&
              mf_lookup(readwrite, "MFCreateSourceReaderFromMediaSource", &f.create_source_reader) &&
              mf_lookup(readwrite, "MFCreateSinkWriterFromURL", &f.create_sink_writer);
}

}  // namespace

const MfFunctions* mf_functions() {
    // Concurrent first callers wait here until mf_load finishes, so the reads below need no lock;
    // a failed lookup is not retried.
    std::call_once(g_once, mf_load);
    return g_found ? &g_functions : nullptr;
}

bool MfScope::enter() {
    // Fails on a thread already in a single-threaded apartment; com then stays false, and Media
    // Foundation is still tried.
    com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    const MfFunctions* f = mf_functions();
    media = f && SUCCEEDED(f->startup(MF_VERSION, MFSTARTUP_FULL));
    // Even when this is false, com may be true and needs leave to balance it.
    return media;
}

void MfScope::leave() {
    // A true media implies the table was found, so the pointer cannot be null here.
    if (media) mf_functions()->shutdown();
    if (com) CoUninitialize();
    // Cleared flags make a repeated leave do nothing.
    media = com = false;
}
