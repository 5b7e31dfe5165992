// Webcams through Media Foundation: device-source enumeration for the list, a source reader
// asking for RGB32 for the pictures. Listing: any thread, answered from the last enumeration,
// which a thread of its own repeats in the background (it takes long enough to make a window
// stutter); a stream belongs to the camera thread that opened it (it joins the multithreaded
// apartment for the stream's life).
#include "platform/video_devices.h"

#include <windows.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/clock.h"
#include "platform/windows/com_object.h"
#include "platform/windows/media_foundation.h"
#include "platform/windows/wide_text.h"

namespace {

// The list is asked for every frame while the settings panel shows the camera entry; the
// system's enumeration creates an object per device, so its answer is kept this long before
// the next one is asked for.
constexpr double MF_LIST_REUSE_S = 1.0;
// Devices remembered from one enumeration; more than this are not listed.
constexpr int MF_LIST_SLOTS = 16;
// How long closing waits for a pending read to be cancelled before letting the reader go.
constexpr DWORD MF_FLUSH_WAIT_MS = 1000;
// The pictures asked of a camera: the largest of its own formats up to this size at 30 frames a
// second or more. A webcam tile never needs more, and a camera left at its largest format
// often delivers 5 to 15 frames a second (or makes the reader scale 4K pictures down).
constexpr UINT32 MF_CAMERA_MAX_W = 1280, MF_CAMERA_MAX_H = 720;
constexpr double MF_CAMERA_MIN_FPS = 29.9;
// The first call waits this long for the first enumeration (at start-up: the program's first
// look at the list, and the settings panel's first frame, find the cameras there).
constexpr DWORD MF_FIRST_LIST_WAIT_MS = 3000;

// The last enumeration and the thread that repeats it. Never freed: the thread may still wait
// on it while the process ends. The thread waits on an event of the system's: the threads
// library would allocate a condition variable on its first wait, possibly in the middle of a
// frame that must not allocate.
struct DeviceLister {
    std::mutex mutex;
    HANDLE asked = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE first_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool running = false;   // the thread was started
    bool wanted = false;    // an enumeration is asked for and not done yet
    bool listed = false;    // one has been done
    double listed_at = 0;
    VideoDeviceEntry list[MF_LIST_SLOTS];
    int count = 0;
};
DeviceLister& g_lister = *new DeviceLister;

template <typename T>
void mf_release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// UTF-8 of a device's name cut at a character boundary so it fits with its NUL.
void mf_copy_name(const wchar_t* name, char* out, int capacity) {
    out[0] = 0;
    if (!name) return;
    char full[1024];
    if (!utf8_from_wide(name, full, sizeof full)) {
        // A name too long even for this: keep what fits of its first 255 units.
        wchar_t shorter[256];
        wcsncpy(shorter, name, 255);
        shorter[255] = 0;
        if (!utf8_from_wide(shorter, full, sizeof full)) return;
    }
    int length = (int)strlen(full);
    if (length > capacity - 1) {
        length = capacity - 1;
        while (length > 0 && ((unsigned char)full[length] & 0xC0) == 0x80) length--;
    }
    memcpy(out, full, (size_t)length);
    out[length] = 0;
}

// The key of a device: its symbolic link when that fits, otherwise a digest of it (symbolic
// links are unique per device and stay the same while it is attached).
void mf_device_key(const wchar_t* link, char* out, int capacity) {
    out[0] = 0;
    if (!link) return;
    char full[2048];
    if (utf8_from_wide(link, full, sizeof full) && (int)strlen(full) < capacity) {
        memcpy(out, full, strlen(full) + 1);
        return;
    }
    uint64_t hash = 1469598103934665603ull;
    for (const wchar_t* p = link; *p; p++) {
        hash ^= (uint64_t)*p;
        hash *= 1099511628211ull;
    }
    snprintf(out, (size_t)capacity, "link-digest:%016llx", (unsigned long long)hash);
}

// Enumerates the video-capture sources; the caller releases the array's objects and frees it.
HRESULT mf_enumerate(IMFActivate*** devices, UINT32* count) {
    *devices = nullptr;
    *count = 0;
    const MfFunctions* mf = mf_functions();
    if (!mf) return E_NOTIMPL;
    IMFAttributes* query = nullptr;
    HRESULT hr = mf->create_attributes(&query, 1);
    if (SUCCEEDED(hr)) hr = query->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    if (SUCCEEDED(hr)) hr = mf->enum_device_sources(query, devices, count);
    mf_release(query);
    return hr;
}

void mf_free_devices(IMFActivate** devices, UINT32 count) {
    if (!devices) return;
    for (UINT32 i = 0; i < count; i++)
        if (devices[i]) devices[i]->Release();
    CoTaskMemFree(devices);
}

bool mf_describe(IMFActivate* device, VideoDeviceEntry* entry) {
    entry->name[0] = 0;
    entry->id[0] = 0;
    wchar_t* text = nullptr;
    UINT32 length = 0;
    if (FAILED(device->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK, &text, &length)))
        return false;
    mf_device_key(text, entry->id, VIDEO_DEVICE_ID_BYTES);
    CoTaskMemFree(text);
    text = nullptr;
    if (SUCCEEDED(device->GetAllocatedString(MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME, &text, &length))) {
        mf_copy_name(text, entry->name, VIDEO_DEVICE_NAME_BYTES);
        CoTaskMemFree(text);
    }
    return entry->id[0] != 0;
}

// Receives the reader's pictures on Media Foundation's work queue and hands the newest one to
// the camera thread.
class MfReadCallback final : public ComObject<IMFSourceReaderCallback> {
public:
    MfReadCallback() {
        InitializeCriticalSection(&lock_);
        arrived_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        flushed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    bool ok() const { return arrived_ && flushed_; }

    STDMETHODIMP OnReadSample(HRESULT status, DWORD, DWORD flags, LONGLONG, IMFSample* sample) override {
        EnterCriticalSection(&lock_);
        status_ = status;
        flags_ = flags;
        mf_release(sample_);
        sample_ = sample;
        if (sample_) sample_->AddRef();
        done_ = true;
        LeaveCriticalSection(&lock_);
        SetEvent(arrived_);
        return S_OK;
    }
    STDMETHODIMP OnFlush(DWORD) override {
        SetEvent(flushed_);
        return S_OK;
    }
    STDMETHODIMP OnEvent(DWORD, IMFMediaEvent*) override { return S_OK; }

    // Takes the result of the finished read; false while it is still pending.
    bool take(HRESULT* status, DWORD* flags, IMFSample** sample) {
        EnterCriticalSection(&lock_);
        bool done = done_;
        if (done) {
            *status = status_;
            *flags = flags_;
            *sample = sample_;
            sample_ = nullptr;
            done_ = false;
        }
        LeaveCriticalSection(&lock_);
        return done;
    }
    HANDLE arrived() const { return arrived_; }
    HANDLE flushed() const { return flushed_; }

private:
    ~MfReadCallback() override {
        mf_release(sample_);
        if (arrived_) CloseHandle(arrived_);
        if (flushed_) CloseHandle(flushed_);
        DeleteCriticalSection(&lock_);
    }
    CRITICAL_SECTION lock_;
    HANDLE arrived_;
    HANDLE flushed_;
    bool done_ = false;
    HRESULT status_ = S_OK;
    DWORD flags_ = 0;
    IMFSample* sample_ = nullptr;
};

// Sets the camera's own format to the largest one of at most MF_CAMERA_MAX_W x MF_CAMERA_MAX_H
// at MF_CAMERA_MIN_FPS or more (the faster of two the same size); the RGB32 asked for next is
// then converted from it. A camera without such a format keeps its default.
void mf_pick_native_type(IMFSourceReader* reader) {
    IMFMediaType* best = nullptr;
    UINT64 best_area = 0;
    double best_fps = 0;
    for (DWORD i = 0;; i++) {
        IMFMediaType* type = nullptr;
        if (FAILED(reader->GetNativeMediaType((DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, i, &type))) break;
        UINT32 w = 0, h = 0, num = 0, den = 0;
        MFGetAttributeSize(type, MF_MT_FRAME_SIZE, &w, &h);
        MFGetAttributeRatio(type, MF_MT_FRAME_RATE, &num, &den);
        const double fps = den ? (double)num / den : 0;
        const UINT64 area = (UINT64)w * h;
        if (w <= MF_CAMERA_MAX_W && h <= MF_CAMERA_MAX_H && fps >= MF_CAMERA_MIN_FPS && area > 0 &&
            (area > best_area || (area == best_area && fps > best_fps))) {
            mf_release(best);
            best = type;
            best_area = area;
            best_fps = fps;
        } else {
            type->Release();
        }
    }
    if (best) reader->SetCurrentMediaType((DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, best);
    mf_release(best);
}

}  // namespace

struct VideoStream {
    MfScope scope;
    IMFActivate* device;
    IMFMediaSource* source;
    IMFSourceReader* reader;
    MfReadCallback* callback;
    bool reading;            // a ReadSample is pending
    IMFMediaBuffer* locked;  // the picture lent to the caller until the next read
};

namespace {

// The lister thread: enumerates whenever it is asked to, without holding the list meanwhile.
void mf_lister_main() {
    DeviceLister& l = g_lister;
    for (;;) {
        WaitForSingleObject(l.asked, INFINITE);
        VideoDeviceEntry found[MF_LIST_SLOTS];
        int kept = 0;
        MfScope scope;
        scope.enter();  // without Media Foundation the enumeration finds nothing
        IMFActivate** devices = nullptr;
        UINT32 count = 0;
        if (SUCCEEDED(mf_enumerate(&devices, &count)))
            for (UINT32 i = 0; i < count && kept < MF_LIST_SLOTS; i++)
                if (mf_describe(devices[i], &found[kept])) kept++;
        mf_free_devices(devices, count);
        scope.leave();
        std::lock_guard<std::mutex> lock(l.mutex);
        for (int i = 0; i < kept; i++) l.list[i] = found[i];
        l.count = kept;
        l.listed = true;
        l.listed_at = platform_monotonic_seconds();
        l.wanted = false;
        SetEvent(l.first_done);
    }
}

}  // namespace

int video_devices_list(VideoDeviceEntry* out, int max) {
    if (!out || max <= 0) return 0;
    DeviceLister& l = g_lister;
    std::unique_lock<std::mutex> lock(l.mutex);
    if (!l.running) {
        if (!l.asked || !l.first_done) return 0;
        try {
            std::thread(mf_lister_main).detach();
            l.running = true;
        } catch (...) {
            return 0;
        }
        l.wanted = true;
        SetEvent(l.asked);
        lock.unlock();
        WaitForSingleObject(l.first_done, MF_FIRST_LIST_WAIT_MS);
        lock.lock();
    }
    if (!l.wanted && (!l.listed || platform_monotonic_seconds() - l.listed_at >= MF_LIST_REUSE_S)) {
        l.wanted = true;
        SetEvent(l.asked);
    }
    int n = l.count < max ? l.count : max;
    for (int i = 0; i < n; i++) out[i] = l.list[i];
    return n;
}

VideoStream* video_stream_open(const VideoDeviceEntry* entry, int* width, int* height, bool* bottom_up) {
    if (width) *width = 0;
    if (height) *height = 0;
    if (bottom_up) *bottom_up = false;
    if (!entry || !entry->id[0]) return nullptr;
    VideoStream* s = new (std::nothrow) VideoStream{};
    if (!s) return nullptr;
    const MfFunctions* mf = s->scope.enter() ? mf_functions() : nullptr;
    if (!mf) {
        video_stream_close(s);
        return nullptr;
    }

    // Find the device again by its key; the list kept no objects.
    IMFActivate** devices = nullptr;
    UINT32 count = 0;
    HRESULT hr = mf_enumerate(&devices, &count);
    if (SUCCEEDED(hr)) {
        for (UINT32 i = 0; i < count && !s->device; i++) {
            VideoDeviceEntry found;
            if (mf_describe(devices[i], &found) && strcmp(found.id, entry->id) == 0) {
                s->device = devices[i];
                s->device->AddRef();
            }
        }
    }
    mf_free_devices(devices, count);
    if (!s->device) hr = MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED;

    IMFAttributes* options = nullptr;
    IMFMediaType* wanted = nullptr;
    IMFMediaType* actual = nullptr;
    UINT32 w = 0, h = 0;
    if (SUCCEEDED(hr)) hr = s->device->ActivateObject(__uuidof(IMFMediaSource), (void**)&s->source);
    if (SUCCEEDED(hr)) {
        s->callback = new (std::nothrow) MfReadCallback();
        if (!s->callback || !s->callback->ok()) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) hr = mf->create_attributes(&options, 2);
    if (SUCCEEDED(hr)) hr = options->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, TRUE);
    // Reads complete on a callback, so a wait for the camera can be bounded.
    if (SUCCEEDED(hr)) hr = options->SetUnknown(MF_SOURCE_READER_ASYNC_CALLBACK, s->callback);
    if (SUCCEEDED(hr)) hr = mf->create_source_reader(s->source, options, &s->reader);
    if (SUCCEEDED(hr)) mf_pick_native_type(s->reader);
    if (SUCCEEDED(hr)) hr = mf->create_media_type(&wanted);
    if (SUCCEEDED(hr)) hr = wanted->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = wanted->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    if (SUCCEEDED(hr)) hr = s->reader->SetCurrentMediaType((DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, nullptr, wanted);
    if (SUCCEEDED(hr)) hr = s->reader->GetCurrentMediaType((DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, &actual);
    if (SUCCEEDED(hr)) hr = MFGetAttributeSize(actual, MF_MT_FRAME_SIZE, &w, &h);
    if (SUCCEEDED(hr)) {
        // Rows are bottom-up unless the type says its stride is positive.
        UINT32 stride = 0;
        bool up = FAILED(actual->GetUINT32(MF_MT_DEFAULT_STRIDE, &stride)) || (INT32)stride < 0;
        if (width) *width = (int)w;
        if (height) *height = (int)h;
        if (bottom_up) *bottom_up = up;
    }
    mf_release(actual);
    mf_release(wanted);
    mf_release(options);
    if (FAILED(hr)) {
        video_stream_close(s);
        return nullptr;
    }
    return s;
}

VideoReadResult video_stream_read(VideoStream* s, int timeout_ms, VideoPicture* picture) {
    if (!s || !s->reader || !picture) return VIDEO_READ_ERROR;
    if (s->locked) {
        s->locked->Unlock();
        mf_release(s->locked);
    }
    const double deadline = platform_monotonic_seconds() + (timeout_ms > 0 ? timeout_ms : 0) * 1e-3;
    for (;;) {
        if (!s->reading) {
            if (FAILED(s->reader->ReadSample((DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, nullptr, nullptr,
                                             nullptr)))
                return VIDEO_READ_ERROR;
            s->reading = true;
        }
        HRESULT status = S_OK;
        DWORD flags = 0;
        IMFSample* sample = nullptr;
        if (!s->callback->take(&status, &flags, &sample)) {
            double left_ms = (deadline - platform_monotonic_seconds()) * 1e3;
            if (left_ms <= 0) return VIDEO_READ_TIMEOUT;
            WaitForSingleObject(s->callback->arrived(), (DWORD)(left_ms + 0.999));
            continue;
        }
        s->reading = false;
        if (status == MF_E_VIDEO_RECORDING_DEVICE_INVALIDATED || (flags & MF_SOURCE_READERF_ENDOFSTREAM)) {
            mf_release(sample);
            return VIDEO_READ_END;
        }
        if (FAILED(status) || (flags & MF_SOURCE_READERF_ERROR)) {
            mf_release(sample);
            return VIDEO_READ_ERROR;
        }
        // A read can complete with no picture (a gap in the stream): ask for the next one.
        if (!sample) continue;
        IMFMediaBuffer* buffer = nullptr;
        BYTE* data = nullptr;
        DWORD length = 0;
        HRESULT hr = sample->ConvertToContiguousBuffer(&buffer);
        mf_release(sample);
        if (SUCCEEDED(hr)) hr = buffer->Lock(&data, nullptr, &length);
        if (FAILED(hr)) {
            mf_release(buffer);
            return VIDEO_READ_ERROR;
        }
        s->locked = buffer;
        picture->pixels = data;
        picture->length = (int64_t)length;
        return VIDEO_READ_PICTURE;
    }
}

void video_stream_close(VideoStream* s) {
    if (!s) return;
    if (s->locked) {
        s->locked->Unlock();
        mf_release(s->locked);
    }
    if (s->reader && s->reading && SUCCEEDED(s->reader->Flush((DWORD)MF_SOURCE_READER_ALL_STREAMS)))
        WaitForSingleObject(s->callback->flushed(), MF_FLUSH_WAIT_MS);
    mf_release(s->reader);
    if (s->source) s->source->Shutdown();
    mf_release(s->source);
    if (s->device) s->device->ShutdownObject();
    mf_release(s->device);
    mf_release(s->callback);
    s->scope.leave();
    delete s;
}

// Media Foundation cannot make up a camera picture from a description the way the Linux
// backend's generated sources do, so this backend has no test sources.
bool video_devices_add_test_source(const char*, const char*, const char*, bool) { return false; }

void video_devices_clear_test_sources() {}
