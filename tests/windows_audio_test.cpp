// The WASAPI capture backend against the system's audio engine: under Wine that is its pulse
// driver on the private PipeWire server of tools/with-servers.sh (default sink "kelo_sys",
// default source "kelo_mic"). A tone is played through the default playback endpoint and
// recorded from the capture endpoint that monitors it; the loopback of the playback endpoint is
// asked for as the program asks, and where the system refuses it the test names the refusal.
#include <gtest/gtest.h>

#include <windows.h>
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objbase.h>
#include <propsys.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio_capture.h"
#include "platform/clock.h"
#include "platform/windows/wide_text.h"

namespace {

constexpr int RATE = AUDIO_CAPTURE_RATE;
constexpr double TONE_HZ = 1000.0;
constexpr int TONE_AMPLITUDE = 8000;

// DEVICE_FRIENDLY_NAME, whose definition the import libraries do not carry.
const PROPERTYKEY DEVICE_FRIENDLY_NAME = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};

struct ComScope {
    HRESULT hr;
    ComScope() : hr(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
    ~ComScope() {
        if (SUCCEEDED(hr)) CoUninitialize();
    }
};

template <typename T>
void release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

std::string utf8(const wchar_t* text) {
    char out[1024];
    return utf8_from_wide(text, out, sizeof out) ? out : "";
}

struct Endpoint {
    std::string id;
    std::string name;
};

// The active endpoints of one direction with their friendly names.
std::vector<Endpoint> list_endpoints(EDataFlow flow) {
    std::vector<Endpoint> out;
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDeviceCollection* devices = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                (void**)&enumerator)))
        return out;
    UINT count = 0;
    if (SUCCEEDED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, &devices)) &&
        SUCCEEDED(devices->GetCount(&count))) {
        for (UINT i = 0; i < count; i++) {
            IMMDevice* device = nullptr;
            IPropertyStore* store = nullptr;
            LPWSTR id = nullptr;
            Endpoint e;
            if (SUCCEEDED(devices->Item(i, &device)) && SUCCEEDED(device->GetId(&id))) {
                e.id = utf8(id);
                CoTaskMemFree(id);
                if (SUCCEEDED(device->OpenPropertyStore(STGM_READ, &store))) {
                    PROPVARIANT value;
                    PropVariantInit(&value);
                    if (SUCCEEDED(store->GetValue(DEVICE_FRIENDLY_NAME, &value)) && value.vt == VT_LPWSTR)
                        e.name = utf8(value.pwszVal);
                    PropVariantClear(&value);
                }
                out.push_back(e);
            }
            release(store);
            release(device);
        }
    }
    release(devices);
    release(enumerator);
    return out;
}

std::string default_endpoint_id(EDataFlow flow) {
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    std::string out;
    LPWSTR id = nullptr;
    if (SUCCEEDED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                   (void**)&enumerator)) &&
        SUCCEEDED(enumerator->GetDefaultAudioEndpoint(flow, eConsole, &device)) && SUCCEEDED(device->GetId(&id))) {
        out = utf8(id);
        CoTaskMemFree(id);
    }
    release(device);
    release(enumerator);
    return out;
}

// A playback endpoint with a capture endpoint that monitors it (pulse lists each sink's monitor
// as a recording device "Monitor of <sink>"); false when the system has none.
bool find_monitored_playback(Endpoint* playback, Endpoint* monitor) {
    for (const Endpoint& render : list_endpoints(eRender))
        for (const Endpoint& capture : list_endpoints(eCapture))
            if (capture.name == "Monitor of " + render.name) {
                *playback = render;
                *monitor = capture;
                return true;
            }
    return false;
}

// Plays `samples` (16-bit stereo 48 kHz) through a playback endpoint (the default one when
// `device` is empty) on its own thread.
struct TonePlayer {
    std::string device;
    std::vector<int16_t> samples;
    std::thread thread;
    std::atomic<int> state{0};  // 0 starting, 1 playing, 2 done, -1 failed
    HRESULT failure = S_OK;
    // When the frame at tone_frame played, by the playback endpoint's own clock (a player that
    // ran dry for a moment plays it later than it was queued for).
    std::atomic<double> tone_due{0};
    int tone_frame = 0;
};

void player_run(TonePlayer* p) {
    ComScope com;
    IMMDeviceEnumerator* enumerator = nullptr;
    IMMDevice* device = nullptr;
    IAudioClient* client = nullptr;
    IAudioRenderClient* render = nullptr;
    IAudioClock* clock = nullptr;
    UINT64 clock_frequency = 0;
    WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 2, (DWORD)RATE, (DWORD)RATE * 4, 4, 16, 0};
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                  (void**)&enumerator);
    wchar_t id[512];
    if (SUCCEEDED(hr)) {
        if (p->device.empty())
            hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
        else
            hr = wide_from_utf8(p->device.c_str(), id, 512) ? enumerator->GetDevice(id, &device) : E_INVALIDARG;
    }
    if (SUCCEEDED(hr)) hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void**)&client);
    if (SUCCEEDED(hr))
        hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, 4000000, 0,
                                &pcm, nullptr);
    UINT32 buffer_frames = 0;
    if (SUCCEEDED(hr)) hr = client->GetBufferSize(&buffer_frames);
    if (SUCCEEDED(hr)) hr = client->GetService(__uuidof(IAudioRenderClient), (void**)&render);
    if (SUCCEEDED(hr)) hr = client->GetService(__uuidof(IAudioClock), (void**)&clock);
    if (SUCCEEDED(hr)) hr = clock->GetFrequency(&clock_frequency);
    bool started = false;
    // Where the endpoint's clock says the tone frame played.
    auto watch_clock = [&] {
        UINT64 position = 0, counter = 0;
        if (!started || p->tone_due.load() != 0 || FAILED(clock->GetPosition(&position, &counter))) return;
        double played = (double)position * RATE / (double)clock_frequency;
        if (played >= p->tone_frame) p->tone_due = (double)counter * 1e-7 - (played - p->tone_frame) / RATE;
    };
    size_t total = p->samples.size() / 2, at = 0;
    while (SUCCEEDED(hr) && at < total) {
        UINT32 padding = 0;
        hr = client->GetCurrentPadding(&padding);
        if (FAILED(hr)) break;
        UINT32 n = buffer_frames - padding;
        if (n > total - at) n = (UINT32)(total - at);
        if (n > 0) {
            BYTE* data = nullptr;
            hr = render->GetBuffer(n, &data);
            if (FAILED(hr)) break;
            memcpy(data, p->samples.data() + at * 2, (size_t)n * 4);
            hr = render->ReleaseBuffer(n, 0);
            at += n;
        }
        if (!started && SUCCEEDED(hr)) {
            hr = client->Start();
            started = SUCCEEDED(hr);
            p->state = 1;
        }
        watch_clock();
        Sleep(5);
    }
    // Let the engine play out what it holds.
    for (int i = 0; i < 60; i++) {
        watch_clock();
        Sleep(5);
    }
    if (started) client->Stop();
    release(clock);
    release(render);
    release(client);
    release(device);
    release(enumerator);
    p->failure = hr;
    p->state = FAILED(hr) ? -1 : 2;
}

// Half a second of silence, `seconds` of the tone, half a second of silence.
void player_start(TonePlayer* p, double seconds) {
    int silence = RATE / 2, tone = (int)(seconds * RATE);
    p->samples.assign((size_t)(silence * 2 + tone) * 2, 0);
    for (int i = 0; i < tone; i++) {
        int16_t v = (int16_t)std::lround(TONE_AMPLITUDE * std::sin(2 * 3.14159265358979323846 * TONE_HZ * i / RATE));
        p->samples[(size_t)(silence + i) * 2] = v;
        p->samples[(size_t)(silence + i) * 2 + 1] = v;
    }
    p->tone_frame = silence;
    p->thread = std::thread(player_run, p);
}

struct Captured {
    std::vector<int16_t> samples;  // silent packets as zeros
    std::vector<double> times;     // per packet
    std::vector<int64_t> firsts;   // first frame of each packet in samples
    std::vector<double> read_at;
    int silent_packets = 0;
    bool ended = false;
};

// Reads the capture for `seconds` the way the audio thread does (10 ms reads).
void read_for(AudioCapture* capture, double seconds, Captured* out) {
    double until = platform_monotonic_seconds() + seconds;
    while (platform_monotonic_seconds() < until) {
        AudioPacket packet;
        AudioReadResult r = audio_capture_read(capture, &packet, 10);
        if (r == AUDIO_READ_TIMEOUT) continue;
        if (r == AUDIO_READ_ENDED) {
            out->ended = true;
            return;
        }
        out->times.push_back(packet.time);
        out->read_at.push_back(platform_monotonic_seconds());
        out->firsts.push_back((int64_t)out->samples.size() / 2);
        if (packet.silent) {
            out->silent_packets++;
            out->samples.insert(out->samples.end(), (size_t)packet.frames * 2, 0);
        } else {
            out->samples.insert(out->samples.end(), packet.samples, packet.samples + packet.frames * 2);
        }
    }
}

// Stamps lie before the read that returned them and not long before, grow with the data, and
// follow a continuous stream: once the first quarter second is over (a new stream may receive
// what the server had buffered in one burst), the stamps keep to where the frame count puts
// them, without drift. Wine stamps a packet when its driver receives it, so when that driver
// is held up on a loaded machine a run of stamps comes late (measured: up to 200 ms), never
// early. So the stream is judged by its earliest stamps: the earliest offset from the frame
// count in each half second stays within 20 ms of the others (no drift, the same clock and
// scale), and three in four stamps lie within 30 ms of the earliest.
double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void expect_sound_stamps(const Captured& c) {
    ASSERT_FALSE(c.times.empty());
    std::vector<double> offsets;
    for (size_t i = 0; i < c.times.size(); i++) {
        EXPECT_LE(c.times[i], c.read_at[i] + 0.002) << "packet " << i;
        EXPECT_GT(c.times[i], c.read_at[i] - 0.5) << "packet " << i;
        if (i > 0) {
            EXPECT_GE(c.times[i], c.times[i - 1]) << "packet " << i;
        }
        if (c.firsts[i] >= RATE / 4) offsets.push_back(c.times[i] - (double)c.firsts[i] / RATE);
    }
    ASSERT_GT(offsets.size(), 100u);
    const size_t window = 50;  // packets of 10 ms
    double lowest = 1e300, highest_floor = -1e300, lowest_floor = 1e300;
    for (size_t start = 0; start + window <= offsets.size(); start += window) {
        double floor = *std::min_element(offsets.begin() + start, offsets.begin() + start + window);
        lowest_floor = std::min(lowest_floor, floor);
        highest_floor = std::max(highest_floor, floor);
    }
    for (double o : offsets) lowest = std::min(lowest, o);
    EXPECT_LE(highest_floor - lowest_floor, 0.02) << "the stamps drift away from the data";
    size_t close_ones = 0;
    for (double o : offsets) close_ones += o - lowest <= 0.03;
    EXPECT_GE(close_ones * 4, offsets.size() * 3) << close_ones << " of " << offsets.size() << " stamps near the stream";
}

TEST(WasapiAudio, DefaultMicrophoneDeliversRealTimePcm) {
    AudioCapture* capture = audio_capture_open(AUDIO_SOURCE_MICROPHONE, nullptr, nullptr);
    ASSERT_NE(capture, nullptr);
    double start = platform_monotonic_seconds();
    Captured c;
    read_for(capture, 2.0, &c);
    double elapsed = platform_monotonic_seconds() - start;
    audio_capture_close(capture);
    EXPECT_FALSE(c.ended);
    // Frames come at the device's pace: 48000 a second, give or take the buffering at both ends.
    double frames = (double)c.samples.size() / 2;
    EXPECT_GT(frames, (elapsed - 0.4) * RATE);
    EXPECT_LT(frames, (elapsed + 0.25) * RATE);
    expect_sound_stamps(c);
}

TEST(WasapiAudio, CaptureEndpointRecordsToneAtItsTime) {
    ComScope com;
    Endpoint playback, monitor;
    if (!find_monitored_playback(&playback, &monitor)) {
        std::string names;
        for (EDataFlow flow : {eRender, eCapture})
            for (const Endpoint& e : list_endpoints(flow)) names += (flow == eRender ? "\n  render: " : "\n  capture: ") + e.name + " " + e.id;
        FAIL() << "no capture endpoint monitors the default playback endpoint; endpoints:" << names;
    }
    AudioCapture* capture = audio_capture_open(AUDIO_SOURCE_MICROPHONE, monitor.id.c_str(), nullptr);
    ASSERT_NE(capture, nullptr) << monitor.name;
    TonePlayer player;
    player.device = playback.id;
    player_start(&player, 1.0);
    Captured c;
    read_for(capture, 3.0, &c);
    player.thread.join();
    audio_capture_close(capture);
    ASSERT_EQ(player.state.load(), 2) << std::hex << player.failure;
    EXPECT_FALSE(c.ended);
    expect_sound_stamps(c);

    // The tone: where it starts, how loud it is and its pitch from the zero crossings.
    const int64_t frames = (int64_t)c.samples.size() / 2;
    int64_t onset = -1;
    for (int64_t i = 0; i < frames && onset < 0; i++)
        if (std::abs(c.samples[(size_t)i * 2]) > TONE_AMPLITUDE / 4) onset = i;
    ASSERT_GE(onset, 0) << "the tone never arrived";
    int64_t body = onset + RATE / 10, span = RATE / 2;
    ASSERT_LE(body + span, frames);
    // The pitch from the median distance between rising zero crossings, which a moment of
    // silence (a player that ran dry on a loaded machine) does not move.
    double sum = 0;
    std::vector<double> periods;
    int64_t last_rise = -1;
    for (int64_t i = body; i < body + span; i++) {
        double l = c.samples[(size_t)i * 2], r = c.samples[(size_t)i * 2 + 1];
        EXPECT_NEAR(l, r, 2) << "frame " << i;
        sum += l * l;
        if (c.samples[(size_t)(i - 1) * 2] < 0 && l >= 0) {
            if (last_rise >= 0) periods.push_back((double)(i - last_rise));
            last_rise = i;
        }
    }
    double rms = std::sqrt(sum / (double)span);
    EXPECT_NEAR(rms, TONE_AMPLITUDE / std::sqrt(2.0), TONE_AMPLITUDE * 0.15);
    ASSERT_GT(periods.size(), 100u);
    EXPECT_NEAR(RATE / median_of(periods), TONE_HZ, TONE_HZ * 0.03);

    // Its stamp: when it played, give or take the server's latency and a loaded machine's
    // scheduling.
    size_t k = 0;
    while (k + 1 < c.firsts.size() && c.firsts[k + 1] <= onset) k++;
    double onset_time = c.times[k] + (double)(onset - c.firsts[k]) / RATE;
    ASSERT_NE(player.tone_due.load(), 0) << "the playback clock never reached the tone";
    std::printf("tone stamped %.1f ms after it played\n", (onset_time - player.tone_due.load()) * 1e3);
    EXPECT_NEAR(onset_time, player.tone_due.load(), 0.15);
}

// The program records the system sound by loopback of the default playback endpoint. Where the
// system offers that, the tone must come back through it; where it refuses, opening must fail
// quietly, and the refusal is checked to be the system's own (Wine 8: the capture service of a
// loopback client is AUDCLNT_E_WRONG_ENDPOINT_TYPE) rather than something in the backend.
TEST(WasapiAudio, LoopbackOfDefaultPlaybackOrTheSystemsRefusal) {
    ComScope com;
    HRESULT probe;
    {
        IMMDeviceEnumerator* enumerator = nullptr;
        IMMDevice* device = nullptr;
        IAudioClient* client = nullptr;
        IAudioCaptureClient* capture_client = nullptr;
        WAVEFORMATEX pcm = {WAVE_FORMAT_PCM, 2, (DWORD)RATE, (DWORD)RATE * 4, 4, 16, 0};
        probe = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                 (void**)&enumerator);
        if (SUCCEEDED(probe)) probe = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
        if (SUCCEEDED(probe)) probe = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, (void**)&client);
        if (SUCCEEDED(probe))
            probe = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                       AUDCLNT_STREAMFLAGS_LOOPBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                                           AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY,
                                       2000000, 0, &pcm, nullptr);
        ASSERT_EQ(probe, S_OK) << "loopback client not even initialised: " << std::hex << probe;
        probe = client->GetService(__uuidof(IAudioCaptureClient), (void**)&capture_client);
        release(capture_client);
        release(client);
        release(device);
        release(enumerator);
    }
    AudioCapture* capture = audio_capture_open(AUDIO_SOURCE_SYSTEM, nullptr, nullptr);
    if (FAILED(probe)) {
        std::printf("the system refuses loopback capture: 0x%08lx\n", (unsigned long)probe);
        EXPECT_EQ((unsigned long)probe, (unsigned long)AUDCLNT_E_WRONG_ENDPOINT_TYPE);
        EXPECT_EQ(capture, nullptr);
        audio_capture_close(capture);
        return;
    }
    ASSERT_NE(capture, nullptr);
    TonePlayer player;
    player_start(&player, 1.0);
    Captured c;
    read_for(capture, 3.0, &c);
    player.thread.join();
    audio_capture_close(capture);
    ASSERT_EQ(player.state.load(), 2);
    int64_t loud = 0;
    for (size_t i = 0; i < c.samples.size(); i += 2)
        if (std::abs(c.samples[i]) > TONE_AMPLITUDE / 2) loud++;
    EXPECT_GT(loud, RATE / 4) << "the tone is missing from the loopback";
    expect_sound_stamps(c);
}

TEST(WasapiAudio, RefusalsAreQuiet) {
    ComScope com;
    std::string render = default_endpoint_id(eRender);
    std::string capture_id = default_endpoint_id(eCapture);
    ASSERT_FALSE(render.empty());
    ASSERT_FALSE(capture_id.empty());
    std::atomic<int32_t> stop{1};
    struct Case {
        const char* what;
        AudioSource source;
        std::string device;
        const std::atomic<int32_t>* stop;
    } cases[] = {
        {"unknown endpoint", AUDIO_SOURCE_MICROPHONE, "{0.0.1.00000000}.{00000000-0000-0000-0000-000000000000}",
         nullptr},
        {"playback endpoint as microphone", AUDIO_SOURCE_MICROPHONE, render, nullptr},
        {"capture endpoint as system sound", AUDIO_SOURCE_SYSTEM, capture_id, nullptr},
        {"stop already requested", AUDIO_SOURCE_MICROPHONE, "", &stop},
        {"no such source", (AudioSource)7, "", nullptr},
    };
    for (const Case& c : cases) {
        AudioCapture* capture = audio_capture_open(c.source, c.device.empty() ? nullptr : c.device.c_str(), c.stop);
        EXPECT_EQ(capture, nullptr) << c.what;
        audio_capture_close(capture);
    }
    // The capture endpoint named by its id is accepted.
    AudioCapture* named = audio_capture_open(AUDIO_SOURCE_MICROPHONE, capture_id.c_str(), nullptr);
    EXPECT_NE(named, nullptr);
    audio_capture_close(named);
}

// Open, read and close on one thread after another leave nothing behind in this thread's
// apartment: a thread that was never in COM ends outside it again.
TEST(WasapiAudio, ThreadsJoinAndLeaveTheApartment) {
    for (int round = 0; round < 3; round++) {
        std::atomic<int> outcome{0};
        std::thread t([&] {
            AudioCapture* capture = audio_capture_open(AUDIO_SOURCE_MICROPHONE, nullptr, nullptr);
            if (!capture) {
                outcome = -1;
                return;
            }
            Captured c;
            read_for(capture, 0.2, &c);
            audio_capture_close(capture);
            // Outside any apartment again: joining a single-threaded one now succeeds with S_OK.
            HRESULT hr = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
            if (SUCCEEDED(hr)) CoUninitialize();
            outcome = hr == S_OK ? 1 : -2;
        });
        t.join();
        EXPECT_EQ(outcome.load(), 1) << "round " << round;
    }
}

}  // namespace
