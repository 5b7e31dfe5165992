// The MP4 writer on a Media Foundation sink writer: H.264 from top-down RGB32 frames, AAC from
// 16-bit PCM. The recording thread creates, begins and finalizes it and queues frames; a thread
// of the writer's own feeds them to the encoder; the audio threads write packets. Every call on
// the sink writer is made under one lock.
#include "platform/windows/mf_media_writer.h"

#include <windows.h>
#include <codecapi.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <objbase.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "platform/clock.h"
#include "platform/video_queue.h"
#include "platform/windows/media_foundation.h"
#include "platform/windows/wide_text.h"

namespace {

// Frames converted and waiting for the encoder: enough to ride out a slow frame of the
// encoder, few enough that a recording that cannot keep up drops frames instead of memory.
constexpr int MF_VIDEO_QUEUE = 4;
// With throttling off the sink writer takes every sample at once and queues it in front of its
// encoder: frames the writer took and its sink has not had yet are held to this many (8 MB
// each at 1080p), so a slow encoder fills the queue above (which then drops evenly) instead
// of memory, and a stop waits for no more than these.
constexpr uint64_t MF_BACKLOG_FRAMES = 8;
// An encoder that keeps more frames than that before it gives out its first (a long look
// ahead) would never get them: when the sink has taken nothing for this long, the next frame
// goes in anyway.
constexpr double MF_BACKLOG_STALL_S = 0.25;
constexpr int MF_BACKLOG_POLL_MS = 2;
// How long the last frame of a recording may wait for room in the queue.
constexpr int MF_LAST_FRAME_WAIT_MS = 2000;
// The MPEG-4 sink documents at most one video and one audio stream; a second audio stream
// is refused here, before the sink would refuse the whole file.
constexpr int MF_MAX_AUDIO_STREAMS = 1;
// Key frames about every two seconds: a player seeks to within that, and a file cut short
// loses no more than that of its end to a missing key frame.
constexpr int MF_KEY_FRAME_SECONDS = 2;
constexpr int MF_AUDIO_RATE = 48000;
constexpr int MF_AUDIO_FRAME_BYTES = 4;
// Silence is written in pieces of this many frames (0.1 s).
constexpr int64_t MF_SILENCE_PIECE = 4800;
// An audio stream that has had nothing for this long behind the video is filled with silence
// up to MF_AUDIO_FILL_BEHIND behind it: the sink writer holds back the other streams while one
// is silent, and a loopback source delivers nothing at all while nothing plays. A packet that
// arrives later than that loses its overlapping part.
constexpr int64_t MF_AUDIO_LAG_LIMIT = MF_AUDIO_RATE;      // 1 s
constexpr int64_t MF_AUDIO_FILL_BEHIND = MF_AUDIO_RATE / 2;

// Fragmented MP4 (Windows 10 and later): a recording that is killed keeps what its fragments
// hold. The GUID is spelled out because not every SDK's import library carries it.
const GUID MF_CONTAINER_FMPEG4 = {0x9ba876f1, 0x419f, 0x4b77, {0xa1, 0xe0, 0x35, 0x95, 0x9d, 0x9d, 0x40, 0x04}};
const GUID MF_ATTRIBUTE_CONTAINERTYPE = {0x150ff23f, 0x4abc, 0x478b, {0xac, 0x4f, 0xe1, 0x91, 0x6f, 0xba, 0x1c, 0xca}};
const GUID MF_ATTRIBUTE_DISABLE_THROTTLING = {0x08b845d8, 0x2b74, 0x4afe, {0x9d, 0x53, 0xbe, 0x16, 0xd2, 0xd5, 0xae, 0x4f}};
const GUID MF_ATTRIBUTE_HARDWARE_TRANSFORMS = {0xa634a91c, 0x822b, 0x41b9, {0xa4, 0x94, 0x4d, 0xe4, 0x64, 0x36, 0x12, 0xb0}};

template <typename T>
void mf_release(T*& object) {
    if (object) object->Release();
    object = nullptr;
}

// 100-ns time of an audio frame position, rounded up so that both roundings back agree.
int64_t mf_audio_time(int64_t position) { return (position * 10000000 + MF_AUDIO_RATE - 1) / MF_AUDIO_RATE; }

// Audio frame position of a 100-ns time, to the nearest frame.
int64_t mf_audio_position(int64_t time) {
    return time >= 0 ? (time * MF_AUDIO_RATE + 5000000) / 10000000 : -((-time * MF_AUDIO_RATE + 5000000) / 10000000);
}

struct MfAudioStream {
    DWORD index;
    int64_t next;  // frame position where the stream continues
};

}  // namespace

struct MfWriter {
    MfScope scope;
    wchar_t path[WIDE_PATH_UNITS];
    bool fragmented;
    bool hardware;    // hardware encoders allowed (until one refuses)
    std::mutex lock;  // every call on sink, and the audio streams' positions
    IMFSinkWriter* sink;
    int width, height, fps;
    int64_t bitrate;
    bool video_added;
    DWORD video_index;
    bool input_refused;  // the RGB32 input of the video stream was refused (begin then fails)
    MfAudioStream audio[MF_MAX_AUDIO_STREAMS];
    int audio_count;
    bool begun;
    std::atomic<bool> failed;
    std::atomic<bool> finalized;
    int placement;
    // The encoder's queue.
    std::mutex queue_lock;
    std::condition_variable queue_ready;
    IMFSample* queue[MF_VIDEO_QUEUE];
    int queue_head, queue_count;
    bool queue_closing;
    bool reserved;  // mf_writer_video_reserve promised the next frame a place
    int offered_since_kept;  // frames offered since the queue last took one
    std::thread encoder;
    std::atomic<int> dropped;
    int64_t video_end;   // end of the last frame written (encoder thread, then finalize)
    int64_t frames_written;
    std::atomic<int64_t> end_at;
};

namespace {

// A sample of `bytes` bytes that `fill` writes, with its time and duration; null when there was
// no memory for it.
template <typename Fill>
IMFSample* mf_new_sample(DWORD bytes, int64_t time, int64_t duration, Fill fill) {
    IMFMediaBuffer* buffer = nullptr;
    IMFSample* sample = nullptr;
    BYTE* data = nullptr;
    HRESULT hr = mf_functions()->create_memory_buffer(bytes, &buffer);
    if (SUCCEEDED(hr)) hr = buffer->Lock(&data, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
        fill(data);
        buffer->Unlock();
        hr = buffer->SetCurrentLength(bytes);
    }
    if (SUCCEEDED(hr)) hr = mf_functions()->create_sample(&sample);
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer);
    if (SUCCEEDED(hr)) hr = sample->SetSampleTime(time);
    if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(duration);
    mf_release(buffer);
    if (FAILED(hr)) mf_release(sample);
    return sample;
}

// Writes `frames` frames (silence when samples is null) at the stream's position. Under lock.
bool mf_write_audio_frames(MfWriter* w, MfAudioStream& s, const int16_t* samples, int64_t frames) {
    while (frames > 0) {
        const int64_t piece = samples ? frames : (frames < MF_SILENCE_PIECE ? frames : MF_SILENCE_PIECE);
        const DWORD bytes = (DWORD)(piece * MF_AUDIO_FRAME_BYTES);
        const int64_t start = mf_audio_time(s.next);
        IMFSample* sample = mf_new_sample(bytes, start, mf_audio_time(s.next + piece) - start, [&](BYTE* data) {
            if (samples) {
                memcpy(data, samples, bytes);
            } else {
                memset(data, 0, bytes);
            }
        });
        // A packet that cannot be wrapped is dropped; one the file refuses fails the writer.
        if (sample) {
            const bool refused = FAILED(w->sink->WriteSample(s.index, sample));
            mf_release(sample);
            if (refused) {
                w->failed = true;
                return false;
            }
        }
        s.next += piece;
        frames -= piece;
    }
    return true;
}

// Brings every audio stream at least to `position` with silence. Under lock.
void mf_fill_audio_to(MfWriter* w, int64_t position) {
    for (int i = 0; i < w->audio_count && !w->failed; i++)
        if (w->audio[i].next < position) mf_write_audio_frames(w, w->audio[i], nullptr, position - w->audio[i].next);
}

// Waits while the sink writer holds MF_BACKLOG_FRAMES video frames its sink has not had, as
// long as the sink keeps taking some.
void mf_wait_for_backlog(MfWriter* w) {
    uint64_t last_processed = UINT64_MAX;
    double stalled_since = 0;
    while (!w->failed) {
        MF_SINK_WRITER_STATISTICS stats = {};
        stats.cb = sizeof stats;
        {
            std::lock_guard<std::mutex> lock(w->lock);
            if (FAILED(w->sink->GetStatistics(w->video_index, &stats))) return;
        }
        if (stats.qwNumSamplesReceived < stats.qwNumSamplesProcessed + MF_BACKLOG_FRAMES) return;
        const double now = platform_monotonic_seconds();
        if (stats.qwNumSamplesProcessed != last_processed) {
            last_processed = stats.qwNumSamplesProcessed;
            stalled_since = now;
        } else if (now - stalled_since > MF_BACKLOG_STALL_S) {
            return;
        }
        platform_sleep_ms(MF_BACKLOG_POLL_MS);
    }
}

void mf_encoder_thread(MfWriter* w) {
    for (;;) {
        IMFSample* sample = nullptr;
        {
            std::unique_lock<std::mutex> q(w->queue_lock);
            w->queue_ready.wait(q, [w] { return w->queue_count > 0 || w->queue_closing; });
            if (w->queue_count == 0) return;
            sample = w->queue[w->queue_head];
            w->queue_head = (w->queue_head + 1) % MF_VIDEO_QUEUE;
            w->queue_count--;
        }
        // A last frame may be waiting for room.
        w->queue_ready.notify_all();
        mf_wait_for_backlog(w);
        if (!w->failed) {
            LONGLONG time = 0, duration = 0;
            sample->GetSampleTime(&time);
            sample->GetSampleDuration(&duration);
            std::lock_guard<std::mutex> lock(w->lock);
            if (FAILED(w->sink->WriteSample(w->video_index, sample))) {
                w->failed = true;
            } else {
                w->frames_written++;
                if (time + duration > w->video_end) w->video_end = time + duration;
                const int64_t video_position = mf_audio_position(w->video_end);
                for (int i = 0; i < w->audio_count && !w->failed; i++)
                    if (w->audio[i].next < video_position - MF_AUDIO_LAG_LIMIT)
                        mf_write_audio_frames(w, w->audio[i], nullptr,
                                              video_position - MF_AUDIO_FILL_BEHIND - w->audio[i].next);
            }
        }
        sample->Release();
    }
}

void mf_stop_encoder(MfWriter* w) {
    if (!w->encoder.joinable()) return;
    {
        std::lock_guard<std::mutex> q(w->queue_lock);
        w->queue_closing = true;
    }
    w->queue_ready.notify_all();
    w->encoder.join();
}

HRESULT mf_create_sink(MfWriter* w, bool fragmented) {
    IMFAttributes* attributes = nullptr;
    HRESULT hr = mf_functions()->create_attributes(&attributes, 3);
    if (SUCCEEDED(hr)) hr = attributes->SetUINT32(MF_ATTRIBUTE_HARDWARE_TRANSFORMS, w->hardware ? 1 : 0);
    if (SUCCEEDED(hr)) hr = attributes->SetUINT32(MF_ATTRIBUTE_DISABLE_THROTTLING, 1);
    if (SUCCEEDED(hr) && fragmented) hr = attributes->SetGUID(MF_ATTRIBUTE_CONTAINERTYPE, MF_CONTAINER_FMPEG4);
    if (SUCCEEDED(hr)) hr = mf_functions()->create_sink_writer(w->path, nullptr, attributes, &w->sink);
    mf_release(attributes);
    return hr;
}

HRESULT mf_video_type(IMFMediaType** type, const GUID& subtype, int width, int height, int fps) {
    HRESULT hr = mf_functions()->create_media_type(type);
    if (SUCCEEDED(hr)) hr = (*type)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = (*type)->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr)) hr = (*type)->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(*type, MF_MT_FRAME_SIZE, (UINT32)width, (UINT32)height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(*type, MF_MT_FRAME_RATE, (UINT32)fps, 1);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(*type, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    return hr;
}

HRESULT mf_audio_type(IMFMediaType** type, const GUID& subtype) {
    HRESULT hr = mf_functions()->create_media_type(type);
    if (SUCCEEDED(hr)) hr = (*type)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Audio);
    if (SUCCEEDED(hr)) hr = (*type)->SetGUID(MF_MT_SUBTYPE, subtype);
    if (SUCCEEDED(hr)) hr = (*type)->SetUINT32(MF_MT_AUDIO_BITS_PER_SAMPLE, 16);
    if (SUCCEEDED(hr)) hr = (*type)->SetUINT32(MF_MT_AUDIO_SAMPLES_PER_SECOND, MF_AUDIO_RATE);
    if (SUCCEEDED(hr)) hr = (*type)->SetUINT32(MF_MT_AUDIO_NUM_CHANNELS, 2);
    return hr;
}

// The H.264 stream of w's size and rate, High profile, BT.709 with the nominal (studio) range as
// the portable writer writes it, with its RGB32 input. Under lock.
HRESULT mf_add_video(MfWriter* w) {
    IMFMediaType* out = nullptr;
    IMFMediaType* in = nullptr;
    HRESULT hr = mf_video_type(&out, MFVideoFormat_H264, w->width, w->height, w->fps);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_AVG_BITRATE, (UINT32)w->bitrate);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_MPEG2_PROFILE, eAVEncH264VProfile_High);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_MAX_KEYFRAME_SPACING, (UINT32)(w->fps * MF_KEY_FRAME_SECONDS));
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_YUV_MATRIX, MFVideoTransferMatrix_BT709);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_VIDEO_PRIMARIES, MFVideoPrimaries_BT709);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_TRANSFER_FUNCTION, MFVideoTransFunc_709);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_VIDEO_NOMINAL_RANGE, MFNominalRange_16_235);
    if (SUCCEEDED(hr)) hr = w->sink->AddStream(out, &w->video_index);
    if (SUCCEEDED(hr)) {
        w->video_added = true;
        HRESULT input = mf_video_type(&in, MFVideoFormat_RGB32, w->width, w->height, w->fps);
        if (SUCCEEDED(input)) input = in->SetUINT32(MF_MT_DEFAULT_STRIDE, (UINT32)(w->width * 4));
        if (SUCCEEDED(input)) input = w->sink->SetInputMediaType(w->video_index, in, nullptr);
        // The stream is there; a refused input is the encoder's refusal, told by begin.
        w->input_refused = FAILED(input);
    }
    mf_release(in);
    mf_release(out);
    return hr;
}

// One AAC stream fed 16-bit PCM. Under lock.
HRESULT mf_add_audio(MfWriter* w, DWORD* index) {
    IMFMediaType* out = nullptr;
    IMFMediaType* in = nullptr;
    HRESULT hr = mf_audio_type(&out, MFAudioFormat_AAC);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, 24000);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_AAC_PAYLOAD_TYPE, 0);
    if (SUCCEEDED(hr)) hr = w->sink->AddStream(out, index);
    if (SUCCEEDED(hr)) hr = mf_audio_type(&in, MFAudioFormat_PCM);
    if (SUCCEEDED(hr)) hr = in->SetUINT32(MF_MT_AUDIO_BLOCK_ALIGNMENT, MF_AUDIO_FRAME_BYTES);
    if (SUCCEEDED(hr)) hr = in->SetUINT32(MF_MT_AUDIO_AVG_BYTES_PER_SECOND, MF_AUDIO_RATE * MF_AUDIO_FRAME_BYTES);
    if (SUCCEEDED(hr)) hr = w->sink->SetInputMediaType(*index, in, nullptr);
    mf_release(in);
    mf_release(out);
    return hr;
}

// A hardware encoder refused (no free session, a size it cannot do): the sink writer is made
// again with hardware transforms off and gets the same streams, so the software encoder takes
// over. Once per writer. Under lock.
HRESULT mf_rebuild_without_hardware(MfWriter* w) {
    w->hardware = false;
    mf_release(w->sink);
    w->video_added = false;
    HRESULT hr = mf_create_sink(w, w->fragmented);
    if (SUCCEEDED(hr)) hr = mf_add_video(w);
    for (int i = 0; SUCCEEDED(hr) && i < w->audio_count; i++) hr = mf_add_audio(w, &w->audio[i].index);
    return hr;
}

}  // namespace

MfWriter* mf_writer_create(const char* path, MediaWriterError* error) {
    if (error) *error = MEDIA_WRITER_CANNOT_CREATE_FILE;
    if (!path) return nullptr;
    MfWriter* w = new (std::nothrow) MfWriter{};
    if (!w) return nullptr;
    if (!wide_from_utf8(path, w->path, WIDE_PATH_UNITS)) {
        delete w;
        return nullptr;
    }
    // The file is made here, new, so an existing one is never replaced (nor a link at the name
    // followed) and a folder that cannot take it is told apart from an encoder that is missing;
    // the sink writer then writes into it.
    HANDLE file = CreateFileW(w->path, GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD e = GetLastError();
        if (error && (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS)) *error = MEDIA_WRITER_FILE_EXISTS;
        delete w;
        return nullptr;
    }
    CloseHandle(file);
    HRESULT hr = E_NOTIMPL;
    w->hardware = true;
    if (w->scope.enter()) {
        w->fragmented = true;
        hr = mf_create_sink(w, true);
    }
    if (FAILED(hr) && w->scope.media) {
        // Before Windows 10 there is no fragmented MP4 sink; the plain one still records.
        w->fragmented = false;
        hr = mf_create_sink(w, false);
    }
    if (FAILED(hr)) {
        DeleteFileW(w->path);
        if (error) *error = MEDIA_WRITER_NO_ENCODER;
        w->finalized = true;
        mf_writer_release(w);
        return nullptr;
    }
    if (error) *error = MEDIA_WRITER_OK;
    return w;
}

int mf_writer_add_video_stream(MfWriter* w, int width, int height, int fps, int64_t bitrate) {
    if (!w || !w->sink || w->begun || w->video_added || width <= 0 || height <= 0 || fps <= 0) return -1;
    std::lock_guard<std::mutex> lock(w->lock);
    w->width = width;
    w->height = height;
    w->fps = fps;
    w->bitrate = bitrate;
    HRESULT hr = mf_add_video(w);
    // A hardware encoder that refuses the size (or has no session free) gets no second try;
    // the software one does.
    if (SUCCEEDED(hr) && w->input_refused && w->hardware) hr = mf_rebuild_without_hardware(w);
    return SUCCEEDED(hr) ? (int)w->video_index : -1;
}

int mf_writer_add_audio_stream(MfWriter* w, const char*, bool) {
    if (!w || !w->sink || w->begun || w->audio_count >= MF_MAX_AUDIO_STREAMS) return -1;
    std::lock_guard<std::mutex> lock(w->lock);
    DWORD index = 0;
    if (FAILED(mf_add_audio(w, &index))) return -1;
    w->audio[w->audio_count++] = MfAudioStream{index, 0};
    return (int)index;
}

bool mf_writer_begin(MfWriter* w) {
    if (!w || !w->sink || w->begun || !w->video_added) return false;
    {
        std::lock_guard<std::mutex> lock(w->lock);
        bool begun = !w->input_refused && SUCCEEDED(w->sink->BeginWriting());
        // A hardware encoder may refuse only when it starts (no free encoding session).
        if (!begun && w->hardware && SUCCEEDED(mf_rebuild_without_hardware(w)))
            begun = !w->input_refused && SUCCEEDED(w->sink->BeginWriting());
        if (!begun) return false;
    }
    w->encoder = std::thread(mf_encoder_thread, w);
    w->begun = true;
    return true;
}

int mf_writer_video_reserve(MfWriter* w, int64_t, int64_t, bool last) {
    if (!w || !w->begun || w->finalized || w->failed) return -1;
    std::unique_lock<std::mutex> q(w->queue_lock);
    if (last && !w->reserved) {
        // The video must reach the moment the recording was stopped: the last frame waits
        // (bounded) for the encoder to make room.
        w->queue_ready.wait_for(q, std::chrono::milliseconds(MF_LAST_FRAME_WAIT_MS),
                                [w] { return w->queue_count < MF_VIDEO_QUEUE; });
        w->reserved = w->queue_count < MF_VIDEO_QUEUE;
        if (w->reserved) w->offered_since_kept = 0;
    }
    if (!w->reserved) {
        const int every = video_queue_keep_every(w->queue_count, MF_VIDEO_QUEUE);
        w->reserved = every > 0 && ++w->offered_since_kept >= every;
        if (w->reserved) {
            w->offered_since_kept = 0;
        } else {
            w->dropped++;
        }
    }
    return w->reserved ? 1 : 0;
}

bool mf_writer_write_video(MfWriter* w, int stream, const uint32_t* pixels, int stride_bytes, int64_t time,
                              int64_t duration) {
    if (!w || !w->begun || w->finalized || w->failed) return false;
    if (stream != (int)w->video_index || !pixels) return false;
    const DWORD row = (DWORD)w->width * 4, bytes = row * (DWORD)w->height;
    IMFSample* sample = mf_new_sample(bytes, time, duration, [&](BYTE* data) {
        const uint8_t* src = (const uint8_t*)pixels;
        for (int y = 0; y < w->height; y++) memcpy(data + (size_t)y * row, src + (size_t)y * stride_bytes, row);
    });
    if (!sample) {
        // No memory for this frame: it is dropped like one the encoder had no room for.
        w->dropped++;
        std::lock_guard<std::mutex> q(w->queue_lock);
        w->reserved = false;
        return true;
    }
    {
        std::lock_guard<std::mutex> q(w->queue_lock);
        // Only this thread adds to the queue, so a reserved place is still there.
        w->reserved = false;
        if (w->queue_count < MF_VIDEO_QUEUE) {
            w->queue[(w->queue_head + w->queue_count) % MF_VIDEO_QUEUE] = sample;
            w->queue_count++;
            sample = nullptr;
        }
    }
    if (sample) {
        sample->Release();
        w->dropped++;
    } else {
        w->queue_ready.notify_one();
    }
    return !w->failed;
}

bool mf_writer_write_audio(MfWriter* w, int stream, const int16_t* samples, int frames, int64_t time) {
    if (!w || !w->begun || w->finalized || w->failed) return false;
    if (!samples || frames <= 0) return true;
    std::lock_guard<std::mutex> lock(w->lock);
    if (w->finalized) return false;
    MfAudioStream* s = nullptr;
    for (int i = 0; i < w->audio_count; i++)
        if ((int)w->audio[i].index == stream) s = &w->audio[i];
    if (!s) return false;
    int64_t position = mf_audio_position(time);
    // Later than the stream's end: silence first. Earlier: the overlap is dropped.
    if (position > s->next && !mf_write_audio_frames(w, *s, nullptr, position - s->next)) return false;
    int64_t skip = s->next - position;
    if (skip >= frames) return true;
    if (skip > 0) {
        samples += skip * 2;
        frames -= (int)skip;
    }
    return mf_write_audio_frames(w, *s, samples, frames);
}

int mf_writer_dropped_video_frames(MfWriter* w) { return w ? w->dropped.load() : 0; }

int mf_writer_video_frames(MfWriter* w) {
    if (!w) return 0;
    std::lock_guard<std::mutex> lock(w->lock);
    return (int)w->frames_written;
}

void mf_writer_end_at(MfWriter* w, int64_t time) {
    if (w) w->end_at = time;
}

bool mf_writer_finalize(MfWriter* w) {
    if (!w || w->finalized) return false;
    mf_stop_encoder(w);
    std::lock_guard<std::mutex> lock(w->lock);
    w->finalized = true;
    if (!w->sink) return false;
    bool ok = !w->failed;
    if (w->begun) {
        const int64_t end = w->video_end > w->end_at.load() ? w->video_end : w->end_at.load();
        if (w->frames_written > 0) mf_fill_audio_to(w, mf_audio_position(end));
        ok = SUCCEEDED(w->sink->Finalize()) && !w->failed;
    }
    mf_release(w->sink);
    if (w->frames_written == 0) {
        // Nothing to watch: no file is left behind.
        DeleteFileW(w->path);
        w->placement = 0;
        return !w->failed;
    }
    // The fragmented file plays as it is and keeps its fragments; the plain one ends with its
    // index.
    w->placement = w->fragmented ? 0 : 2;
    return ok;
}

int mf_writer_index_placement(MfWriter* w) { return w ? w->placement : 0; }

void mf_writer_abandon(MfWriter* w) {
    if (!w) return;
    mf_stop_encoder(w);
    {
        std::lock_guard<std::mutex> lock(w->lock);
        w->finalized = true;
        mf_release(w->sink);
    }
    DeleteFileW(w->path);
    mf_writer_release(w);
}

void mf_writer_release(MfWriter* w) {
    if (!w) return;
    mf_stop_encoder(w);
    for (int i = 0; i < w->queue_count; i++) w->queue[(w->queue_head + i) % MF_VIDEO_QUEUE]->Release();
    w->queue_count = 0;
    mf_release(w->sink);
    w->scope.leave();
    delete w;
}
