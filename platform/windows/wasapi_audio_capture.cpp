// Audio capture on WASAPI in shared mode: loopback of the default playback endpoint for the
// system sound, the default capture endpoint for the microphone, each following the default
// when the user switches it (headphones plugged in, a Bluetooth headset connected). A capture
// belongs to the thread that opened it; that thread joins the multithreaded COM apartment for
// the capture's life (the device notifications arrive on a thread of the system's).
#include "platform/audio_capture.h"

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>

#include <atomic>
#include <new>

#include "platform/clock.h"
#include "platform/windows/com_object.h"
#include "platform/windows/wide_text.h"

namespace {

// The device buffer: long enough that a reader that is late by a few polls loses nothing.
constexpr REFERENCE_TIME WASAPI_BUFFER_100NS = 2000000;  // 200 ms
// Convert whatever the endpoint mixes in to the PCM format below, with the better resampler.
constexpr DWORD WASAPI_STREAM_FLAGS = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
// Endpoint ids are about 60 characters; names longer than this are no id of ours.
constexpr size_t WASAPI_ID_UNITS = 512;

template <typename T>
void wasapi_release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

bool wasapi_stop_requested(const std::atomic<int32_t>* stop) {
    return stop && stop->load(std::memory_order_relaxed) != 0;
}

// Notes when the default endpoint of one flow changes for the console role (the one opened).
class DefaultEndpointWatch final : public ComObject<IMMNotificationClient> {
public:
    explicit DefaultEndpointWatch(EDataFlow flow) : flow_(flow) {}
    std::atomic<bool> changed{false};

    STDMETHODIMP OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR) override {
        if (flow == flow_ && role == eConsole) changed.store(true);
        return S_OK;
    }
    STDMETHODIMP OnDeviceStateChanged(LPCWSTR, DWORD) override { return S_OK; }
    STDMETHODIMP OnDeviceAdded(LPCWSTR) override { return S_OK; }
    STDMETHODIMP OnDeviceRemoved(LPCWSTR) override { return S_OK; }
    STDMETHODIMP OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

private:
    EDataFlow flow_;
};

}  // namespace

struct AudioCapture {
    bool com;  // this capture's CoInitializeEx succeeded and is undone at close
    bool loopback;
    IMMDeviceEnumerator* enumerator;
    DefaultEndpointWatch* watch;  // set when the capture follows the default endpoint
    IMMDevice* device;
    IAudioClient* client;
    IAudioCaptureClient* capture;
    HANDLE ready;  // signalled by the audio engine when a packet is there
    bool started;
    bool holding;  // a packet from GetBuffer is lent to the caller until the next read
    UINT32 held_frames;
    // Where the packet after the last one would start, for packets without a usable time stamp.
    double next_time;
    bool have_next_time;
};

namespace {

// Picks the endpoint: the default one of the flow, or the named one if it has that flow.
HRESULT wasapi_find_device(AudioCapture* c, EDataFlow flow, const char* device) {
    if (!device) return c->enumerator->GetDefaultAudioEndpoint(flow, eConsole, &c->device);
    wchar_t id[WASAPI_ID_UNITS];
    if (!wide_from_utf8(device, id, WASAPI_ID_UNITS)) return E_INVALIDARG;
    HRESULT hr = c->enumerator->GetDevice(id, &c->device);
    if (FAILED(hr)) return hr;
    IMMEndpoint* endpoint = nullptr;
    hr = c->device->QueryInterface(__uuidof(IMMEndpoint), (void**)&endpoint);
    if (FAILED(hr)) return hr;
    EDataFlow actual = eAll;
    hr = endpoint->GetDataFlow(&actual);
    endpoint->Release();
    if (FAILED(hr)) return hr;
    return actual == flow ? S_OK : E_INVALIDARG;
}

// The capture time of the packet's first frame. The engine stamps each packet with the
// performance counter in 100-ns units, the same counter platform_monotonic_seconds reads; a
// packet flagged without a valid stamp continues the previous one, or, being the first, is
// taken as captured just now.
double wasapi_packet_time(AudioCapture* c, DWORD flags, UINT64 counter_100ns) {
    if (!(flags & AUDCLNT_BUFFERFLAGS_TIMESTAMP_ERROR) && counter_100ns != 0) return (double)counter_100ns * 1e-7;
    if (c->have_next_time) return c->next_time;
    return platform_monotonic_seconds();
}

// Opens the endpoint's stream and starts it: the default endpoint of the capture's flow, or the
// named one.
HRESULT wasapi_start_stream(AudioCapture* c, const char* device) {
    WAVEFORMATEX pcm = {};
    pcm.wFormatTag = WAVE_FORMAT_PCM;
    pcm.nChannels = AUDIO_CAPTURE_CHANNELS;
    pcm.nSamplesPerSec = AUDIO_CAPTURE_RATE;
    pcm.wBitsPerSample = 16;
    pcm.nBlockAlign = AUDIO_CAPTURE_FRAME_BYTES;
    pcm.nAvgBytesPerSec = AUDIO_CAPTURE_RATE * AUDIO_CAPTURE_FRAME_BYTES;
    DWORD flags = WASAPI_STREAM_FLAGS | AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
    if (c->loopback) flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;

    HRESULT hr = wasapi_find_device(c, c->loopback ? eRender : eCapture, device);
    if (SUCCEEDED(hr)) hr = c->device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void**)&c->client);
    if (SUCCEEDED(hr)) hr = c->client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, WASAPI_BUFFER_100NS, 0, &pcm, nullptr);
    if (FAILED(hr) && c->client) {
        // Older systems refuse the event for a loopback client. Without it the reads below poll
        // at their time-out; a client whose Initialize failed cannot be initialized again.
        wasapi_release(c->client);
        flags &= ~(DWORD)AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        hr = c->device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void**)&c->client);
        if (SUCCEEDED(hr))
            hr = c->client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, WASAPI_BUFFER_100NS, 0, &pcm, nullptr);
    }
    if (SUCCEEDED(hr) && (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK)) {
        c->ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (c->ready && FAILED(c->client->SetEventHandle(c->ready))) {
            CloseHandle(c->ready);
            c->ready = nullptr;
        }
    }
    if (SUCCEEDED(hr)) hr = c->client->GetService(__uuidof(IAudioCaptureClient), (void**)&c->capture);
    if (SUCCEEDED(hr)) hr = c->client->Start();
    c->started = SUCCEEDED(hr);
    return hr;
}

// Stops and lets go of the endpoint's stream (the enumerator and the watch stay).
void wasapi_stop_stream(AudioCapture* c) {
    if (c->capture && c->holding) c->capture->ReleaseBuffer(c->held_frames);
    c->holding = false;
    if (c->client && c->started) c->client->Stop();
    c->started = false;
    wasapi_release(c->capture);
    wasapi_release(c->client);
    wasapi_release(c->device);
    if (c->ready) CloseHandle(c->ready);
    c->ready = nullptr;
}

}  // namespace

AudioCapture* audio_capture_open(AudioSource source, const char* device, const std::atomic<int32_t>* stop) {
    if (source != AUDIO_SOURCE_SYSTEM && source != AUDIO_SOURCE_MICROPHONE) return nullptr;
    if (wasapi_stop_requested(stop)) return nullptr;
    AudioCapture* c = new (std::nothrow) AudioCapture{};
    if (!c) return nullptr;
    // S_FALSE (already in the apartment) is balanced by CoUninitialize too; a thread that is in
    // a single-threaded apartment already keeps it, and the endpoints work there as well.
    c->com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    c->loopback = source == AUDIO_SOURCE_SYSTEM;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  (void**)&c->enumerator);
    if (SUCCEEDED(hr) && !device) {
        // Following the default: the sound keeps coming from where the user now listens or
        // speaks. Without the notification the capture simply stays on its endpoint.
        c->watch = new (std::nothrow) DefaultEndpointWatch(c->loopback ? eRender : eCapture);
        if (c->watch && FAILED(c->enumerator->RegisterEndpointNotificationCallback(c->watch))) wasapi_release(c->watch);
    }
    if (SUCCEEDED(hr)) hr = wasapi_start_stream(c, device);
    if (SUCCEEDED(hr) && wasapi_stop_requested(stop)) hr = E_ABORT;
    if (FAILED(hr)) {
        audio_capture_close(c);
        return nullptr;
    }
    return c;
}

AudioReadResult audio_capture_read(AudioCapture* c, AudioPacket* packet, int timeout_ms) {
    if (!c || !c->capture || !packet) return AUDIO_READ_ENDED;
    if (c->holding) {
        c->capture->ReleaseBuffer(c->held_frames);
        c->holding = false;
    }
    if (c->watch && c->watch->changed.exchange(false)) {
        // The new default's packets are stamped on the same clock, so the track goes on where
        // it was; the moment of the switch is a short gap of silence.
        wasapi_stop_stream(c);
        if (FAILED(wasapi_start_stream(c, nullptr))) return AUDIO_READ_ENDED;
    }
    const double deadline = platform_monotonic_seconds() + (timeout_ms > 0 ? timeout_ms : 0) * 1e-3;
    for (;;) {
        UINT32 size = 0;
        // Any failure here means the endpoint is gone (unplugged, disabled, the audio service
        // restarted): the caller closes and opens again.
        if (FAILED(c->capture->GetNextPacketSize(&size))) return AUDIO_READ_ENDED;
        if (size > 0) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            UINT64 position = 0, counter = 0;
            HRESULT hr = c->capture->GetBuffer(&data, &frames, &flags, &position, &counter);
            if (FAILED(hr)) return AUDIO_READ_ENDED;
            if (hr == S_OK) {
                c->holding = true;
                c->held_frames = frames;
                if (frames > 0) {
                    packet->frames = (int)frames;
                    packet->silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
                    packet->samples = packet->silent ? nullptr : (const int16_t*)data;
                    packet->time = wasapi_packet_time(c, flags, counter);
                    c->next_time = packet->time + (double)frames / AUDIO_CAPTURE_RATE;
                    c->have_next_time = true;
                    return AUDIO_READ_PACKET;
                }
                c->capture->ReleaseBuffer(0);
                c->holding = false;
            }
            continue;
        }
        double left_ms = (deadline - platform_monotonic_seconds()) * 1e3;
        if (left_ms <= 0) return AUDIO_READ_TIMEOUT;
        DWORD wait = (DWORD)(left_ms + 0.999);
        if (c->ready) {
            WaitForSingleObject(c->ready, wait);
        } else {
            platform_sleep_ms(wait < 5 ? (int)wait : 5);
        }
        // One last look after the wait so a packet that came with the deadline is not missed.
        if (platform_monotonic_seconds() >= deadline) {
            if (FAILED(c->capture->GetNextPacketSize(&size))) return AUDIO_READ_ENDED;
            if (size == 0) return AUDIO_READ_TIMEOUT;
        }
    }
}

void audio_capture_close(AudioCapture* c) {
    if (!c) return;
    wasapi_stop_stream(c);
    if (c->watch) c->enumerator->UnregisterEndpointNotificationCallback(c->watch);
    wasapi_release(c->watch);
    wasapi_release(c->enumerator);
    if (c->com) CoUninitialize();
    delete c;
}
