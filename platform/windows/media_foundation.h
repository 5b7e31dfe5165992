// Media Foundation's entry points, looked up when first needed instead of imported: Windows
// "N" editions come without Media Foundation, and KELO must still start there (the camera list
// is then empty and a recording ends with its encoder text). Any thread.
#pragma once
#include <windows.h>
#include <mfidl.h>
#include <mfreadwrite.h>

struct MfFunctions {
    HRESULT(WINAPI* startup)(ULONG version, DWORD flags);
    HRESULT(WINAPI* shutdown)();
    HRESULT(WINAPI* create_attributes)(IMFAttributes** attributes, UINT32 size);
    HRESULT(WINAPI* create_media_type)(IMFMediaType** type);
    HRESULT(WINAPI* create_memory_buffer)(DWORD length, IMFMediaBuffer** buffer);
    HRESULT(WINAPI* create_sample)(IMFSample** sample);
    HRESULT(WINAPI* enum_device_sources)(IMFAttributes* query, IMFActivate*** devices, UINT32* count);
    HRESULT(WINAPI* create_source_reader)(IMFMediaSource* source, IMFAttributes* attributes, IMFSourceReader** reader);
    HRESULT(WINAPI* create_sink_writer)(LPCWSTR url, IMFByteStream* stream, IMFAttributes* attributes,
                                        IMFSinkWriter** writer);
};

// Null when Media Foundation is not installed (the libraries or one of the entry points are
// missing). The libraries stay loaded for the life of the process.
const MfFunctions* mf_functions();

// Media Foundation and COM (multithreaded) for the span of one call or one stream on the
// calling thread; both are counted, so nesting and a running program's own start-up are fine.
struct MfScope {
    bool com = false;
    bool media = false;
    // False when Media Foundation is missing or does not start.
    bool enter();
    void leave();
};
