// Audio capture on libpulse (PulseAudio, or PipeWire's pulse server). Runs entirely on the thread
// that opened the capture: each capture has its own unthreaded main loop, iterated inside read.
#include "platform/audio_capture.h"

#include "platform/clock.h"

#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <cmath>
#include <cstring>
#include <new>

namespace {

// Asking for 10 ms fragments keeps packets small and their times close to the capture; servers
// otherwise pick fragments of up to 2 s, which would reach the caller as one late burst.
constexpr uint32_t PULSE_FRAGMENT_BYTES = AUDIO_CAPTURE_RATE / 100 * AUDIO_CAPTURE_FRAME_BYTES;
// Connecting to a live local server takes a few milliseconds; a server that has not answered
// after this long is treated as missing, well inside the recording's 3-second wait for the thread.
constexpr double PULSE_OPEN_TIMEOUT_S = 2.0;
// The longest single poll, so that a stop request is seen within the contract's 20 ms.
constexpr int PULSE_POLL_SLICE_MS = 10;

constexpr int PULSE_NAME_BYTES = 512;
// How often the server's stream position is asked for (see pulse_on_timing).
constexpr double PULSE_TIMING_INTERVAL_S = 0.1;
// Estimates kept for the lower envelope: the last 2 s, long enough to always hold a few replies
// that came back at once, short enough to follow a device clock that drifts.
constexpr int PULSE_ORIGIN_HISTORY = 20;
// The envelope is the third lowest estimate, not the lowest: now and then a reply comes out one
// delivered chunk (about 5 ms) too early, because the server stamped it just before the chunk it
// counts reached us, and as the lowest it would rule for two seconds. Two such replies inside
// one history are rare; until three estimates exist the latest of them is taken.
constexpr int PULSE_ORIGIN_RANK = 3;
// Replies from a stream's first moments are not used: while the server is still starting the
// stream it holds captured sound it does not report (PipeWire: up to 40 ms), so those estimates
// come out too early; as the lowest of the history they would rule for its two seconds and then
// drop out, moving every later packet at once. From 50 ms of delivered sound on they agree.
constexpr int64_t PULSE_SETTLED_BYTES = AUDIO_CAPTURE_RATE / 20 * AUDIO_CAPTURE_FRAME_BYTES;
// A server that is held up (a busy machine, a stopped process) may skip the sound it could not
// deliver instead of delivering it late: the stream goes on without a hole, but every later
// byte was captured that much later than the byte count says, and the envelope, which follows
// only later estimates' lows, would place the next two seconds of sound early by the skip
// (PipeWire here: 90 ms after its graph stopped for 0.3 s, the whole 0.3 s when its pulse server
// did). A reply of a server whose delivery is merely behind also comes out late, and after a
// stop PipeWire delivers nothing for a while and then a burst, so its estimates first climb;
// but the next ones are back on the envelope, or keep moving. After a skip they all stay late
// by one amount. Steady estimates move between levels one or two of the server's chunks (5 ms)
// apart, and a busy machine holds a server's delivery back by a steady amount for a good part
// of a second at times (seen: 0.1 s). So estimates at least PULSE_SKIP_MIN_S later than the
// envelope are a skip once they have held for PULSE_SKIP_HOLD_S and agree within
// PULSE_SKIP_AGREE_S; the envelope then starts afresh from them. Until then the sound is placed
// by the envelope (early by the skip, for the hold). While one is in question the server is
// asked every PULSE_SKIP_ASK_S.
constexpr double PULSE_SKIP_MIN_S = 0.020;
constexpr double PULSE_SKIP_HOLD_S = 0.5;
constexpr double PULSE_SKIP_AGREE_S = 0.011;
constexpr double PULSE_SKIP_ASK_S = 0.050;

}  // namespace

struct AudioCapture {
    pa_mainloop* loop;
    pa_context* context;
    pa_stream* stream;
    bool peeked;          // a fragment is held by pa_stream_peek until the next read
    bool timing_pending;  // a timing update has been asked for and not answered yet
    double timing_asked;  // when the last timing update was asked for
    // When stream byte 0 was captured (monotonic seconds): the lowest of the recent estimates.
    double origin;
    double origins[PULSE_ORIGIN_HISTORY];
    int origin_count;     // estimates made so far; 0 until the first timing reply
    // A skip in question: the first late estimate, its time, and the late ones since.
    double skip_since;    // 0 when none is in question
    double skip_lowest, skip_highest;
    int64_t read_bytes;   // stream bytes consumed so far: the position of the next fragment
    size_t peek_bytes;    // size of the fragment held by pa_stream_peek
    // Filled by the introspection callbacks while opening.
    bool query_done;
    bool query_ok;
    char sink_name[PULSE_NAME_BYTES];
    char source_name[PULSE_NAME_BYTES];
    bool source_is_monitor;
};

namespace {

void pulse_copy_name(char* out, const char* name) {
    out[0] = 0;
    if (!name) return;
    size_t n = strlen(name);
    if (n >= PULSE_NAME_BYTES) return;  // a cut name would name another device
    memcpy(out, name, n + 1);
}

// One bounded turn of the main loop: waits at most slice_ms for events and dispatches them.
bool pulse_iterate(AudioCapture* c, int slice_ms) {
    if (pa_mainloop_prepare(c->loop, slice_ms * 1000) < 0) return false;
    if (pa_mainloop_poll(c->loop) < 0) return false;
    return pa_mainloop_dispatch(c->loop) >= 0;
}

bool pulse_stop_requested(const std::atomic<int32_t>* stop) {
    return stop && stop->load(std::memory_order_relaxed) != 0;
}

// Runs the loop until done(c) holds, the deadline passes, a stop is requested or the context fails.
template <typename Done>
bool pulse_wait_for(AudioCapture* c, double deadline, const std::atomic<int32_t>* stop, Done done) {
    for (;;) {
        if (done(c)) return true;
        if (pulse_stop_requested(stop)) return false;
        pa_context_state_t cs = pa_context_get_state(c->context);
        if (cs == PA_CONTEXT_FAILED || cs == PA_CONTEXT_TERMINATED) return false;
        if (c->stream) {
            pa_stream_state_t ss = pa_stream_get_state(c->stream);
            if (ss == PA_STREAM_FAILED || ss == PA_STREAM_TERMINATED) return false;
        }
        if (platform_monotonic_seconds() >= deadline) return false;
        if (!pulse_iterate(c, PULSE_POLL_SLICE_MS)) return false;
    }
}

void pulse_on_server_info(pa_context*, const pa_server_info* info, void* user) {
    AudioCapture* c = (AudioCapture*)user;
    if (info) {
        pulse_copy_name(c->sink_name, info->default_sink_name);
        pulse_copy_name(c->source_name, info->default_source_name);
        c->query_ok = true;
    }
    c->query_done = true;
}

void pulse_on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
    AudioCapture* c = (AudioCapture*)user;
    if (eol) {
        c->query_done = true;
        return;
    }
    if (info && info->monitor_source_name) {
        pulse_copy_name(c->source_name, info->monitor_source_name);
        c->query_ok = c->source_name[0] != 0;
    }
}

void pulse_on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
    AudioCapture* c = (AudioCapture*)user;
    if (eol) {
        c->query_done = true;
        return;
    }
    if (info) {
        c->source_is_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        c->query_ok = true;
    }
}

// Runs one introspection operation to its end; false when it failed or timed out.
bool pulse_run_query(AudioCapture* c, pa_operation* op, double deadline, const std::atomic<int32_t>* stop) {
    if (!op) return false;
    bool finished = pulse_wait_for(c, deadline, stop, [](AudioCapture* a) { return a->query_done; });
    if (!finished) pa_operation_cancel(op);
    pa_operation_unref(op);
    return finished && c->query_ok;
}

void pulse_begin_query(AudioCapture* c) {
    c->query_done = false;
    c->query_ok = false;
}

// Finds the source to record: the monitor of the (default or named) sink for the system sound;
// the (default or named) source for the microphone, refused when it is itself a monitor.
bool pulse_choose_source(AudioCapture* c, AudioSource source, const char* device, double deadline,
                         const std::atomic<int32_t>* stop) {
    if (!device) {
        pulse_begin_query(c);
        if (!pulse_run_query(c, pa_context_get_server_info(c->context, pulse_on_server_info, c), deadline, stop))
            return false;
    } else if (source == AUDIO_SOURCE_SYSTEM) {
        pulse_copy_name(c->sink_name, device);
    } else {
        pulse_copy_name(c->source_name, device);
    }
    if (source == AUDIO_SOURCE_SYSTEM) {
        if (!c->sink_name[0]) return false;
        c->source_name[0] = 0;
        pulse_begin_query(c);
        return pulse_run_query(c, pa_context_get_sink_info_by_name(c->context, c->sink_name, pulse_on_sink_info, c),
                               deadline, stop);
    }
    if (!c->source_name[0]) return false;
    c->source_is_monitor = false;
    pulse_begin_query(c);
    if (!pulse_run_query(c, pa_context_get_source_info_by_name(c->context, c->source_name, pulse_on_source_info, c),
                         deadline, stop))
        return false;
    return !c->source_is_monitor;
}

constexpr double PULSE_BYTES_PER_SECOND = AUDIO_CAPTURE_RATE * AUDIO_CAPTURE_FRAME_BYTES;

// The PULSE_ORIGIN_RANK-th lowest of the kept estimates, or the highest while fewer are kept.
double pulse_origin_envelope(const AudioCapture* c) {
    int kept = c->origin_count < PULSE_ORIGIN_HISTORY ? c->origin_count : PULSE_ORIGIN_HISTORY;
    double sorted[PULSE_ORIGIN_HISTORY];
    for (int i = 0; i < kept; i++) {
        int at = i;
        while (at > 0 && sorted[at - 1] > c->origins[i]) {
            sorted[at] = sorted[at - 1];
            at--;
        }
        sorted[at] = c->origins[i];
    }
    return sorted[kept < PULSE_ORIGIN_RANK ? kept - 1 : PULSE_ORIGIN_RANK - 1];
}

// Takes a new estimate of the origin into the history, or into the question of a skip.
void pulse_add_origin(AudioCapture* c, double origin, double now) {
    if (c->origin_count > 0 && origin - c->origin >= PULSE_SKIP_MIN_S) {
        if (c->skip_since == 0) {
            c->skip_since = now;
            c->skip_lowest = c->skip_highest = origin;
        }
        c->skip_lowest = std::fmin(c->skip_lowest, origin);
        c->skip_highest = std::fmax(c->skip_highest, origin);
        if (c->skip_highest - c->skip_lowest > PULSE_SKIP_AGREE_S) {
            // Late by different amounts: a server catching up, not a skip. Asked afresh.
            c->skip_since = now;
            c->skip_lowest = c->skip_highest = origin;
            return;
        }
        if (now - c->skip_since < PULSE_SKIP_HOLD_S) return;
        c->origin_count = 0;
        c->origins[c->origin_count++] = c->skip_lowest;
        c->skip_since = 0;
    } else {
        // Back on the envelope (or below it): whatever was late was only late.
        c->skip_since = 0;
    }
    c->origins[c->origin_count++ % PULSE_ORIGIN_HISTORY] = origin;
    c->origin = pulse_origin_envelope(c);
}

// A timing reply tells how many bytes the server had put into the stream (write_index) and how
// much more the device held (source_usec) when the reply was made. So byte write_index was
// captured no later than (reply time - source latency), and stream byte 0 a byte count earlier.
// The reply's time is the server's own stamp (the library's estimate where the clocks are not
// the same), so a reply that waited in a queue or a reader that came late to it does not move
// the estimate. A reply made while the server's delivery was behind only comes out later: the
// lower envelope of the recent estimates is the best, until the server skips (PULSE_SKIP_MIN_S).
void pulse_on_timing(pa_stream* s, int success, void* user) {
    AudioCapture* c = (AudioCapture*)user;
    c->timing_pending = false;
    const pa_timing_info* ti = pa_stream_get_timing_info(s);
    if (!success || !ti || ti->write_index_corrupt) return;
    // Before the stream has settled (see PULSE_SETTLED_BYTES) ask again at once.
    if (ti->write_index < PULSE_SETTLED_BYTES) {
        c->timing_asked = -PULSE_TIMING_INTERVAL_S;
        return;
    }
    timeval real_now;
    gettimeofday(&real_now, nullptr);
    const double now = platform_monotonic_seconds();
    const double stamp_age = (double)pa_timeval_diff(&real_now, &ti->timestamp) * 1e-6 *
                             (pa_timeval_cmp(&real_now, &ti->timestamp) >= 0 ? 1.0 : -1.0);
    const double made = now - stamp_age;
    pulse_add_origin(c, made - (double)ti->source_usec * 1e-6 - (double)ti->write_index / PULSE_BYTES_PER_SECOND, now);
}

// Asks for a timing reply every PULSE_TIMING_INTERVAL_S (one at a time), more often while a skip
// is in question.
void pulse_refresh_timing(AudioCapture* c, double now) {
    const double interval = c->skip_since > 0 ? PULSE_SKIP_ASK_S : PULSE_TIMING_INTERVAL_S;
    if (c->timing_pending || now - c->timing_asked < interval) return;
    pa_operation* op = pa_stream_update_timing_info(c->stream, pulse_on_timing, c);
    if (!op) return;
    pa_operation_unref(op);
    c->timing_pending = true;
    c->timing_asked = now;
}

// When the fragment at the read position was captured. Before the first timing reply the
// newest buffered frame is taken as just captured.
double pulse_fragment_time(AudioCapture* c, double now) {
    if (c->origin_count > 0) return c->origin + (double)c->read_bytes / PULSE_BYTES_PER_SECOND;
    size_t buffered = pa_stream_readable_size(c->stream);
    if (buffered == (size_t)-1) buffered = 0;
    return now - (double)buffered / PULSE_BYTES_PER_SECOND;
}

bool pulse_alive(AudioCapture* c) {
    return pa_context_get_state(c->context) == PA_CONTEXT_READY && pa_stream_get_state(c->stream) == PA_STREAM_READY;
}

}  // namespace

AudioCapture* audio_capture_open(AudioSource source, const char* device, const std::atomic<int32_t>* stop) {
    if (source != AUDIO_SOURCE_SYSTEM && source != AUDIO_SOURCE_MICROPHONE) return nullptr;
    if (pulse_stop_requested(stop)) return nullptr;
    double deadline = platform_monotonic_seconds() + PULSE_OPEN_TIMEOUT_S;

    AudioCapture* c = new (std::nothrow) AudioCapture{};
    if (!c) return nullptr;
    c->loop = pa_mainloop_new();
    if (!c->loop) {
        audio_capture_close(c);
        return nullptr;
    }
    c->context = pa_context_new(pa_mainloop_get_api(c->loop), "KELO");
    // No autospawn: a missing server means "no audio", never a server started behind the user's back.
    if (!c->context || pa_context_connect(c->context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
        !pulse_wait_for(c, deadline, stop,
                        [](AudioCapture* a) { return pa_context_get_state(a->context) == PA_CONTEXT_READY; }) ||
        !pulse_choose_source(c, source, device, deadline, stop)) {
        audio_capture_close(c);
        return nullptr;
    }

    pa_sample_spec spec;
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = AUDIO_CAPTURE_RATE;
    spec.channels = AUDIO_CAPTURE_CHANNELS;
    pa_channel_map map;
    pa_channel_map_init_stereo(&map);
    c->stream = pa_stream_new(c->context, source == AUDIO_SOURCE_SYSTEM ? "KELO system sound" : "KELO microphone",
                              &spec, &map);
    if (!c->stream) {
        audio_capture_close(c);
        return nullptr;
    }
    pa_buffer_attr attr;
    attr.maxlength = (uint32_t)-1;
    attr.tlength = (uint32_t)-1;
    attr.prebuf = (uint32_t)-1;
    attr.minreq = (uint32_t)-1;
    attr.fragsize = PULSE_FRAGMENT_BYTES;
    pa_stream_flags_t flags = PA_STREAM_ADJUST_LATENCY;
    if (pa_stream_connect_record(c->stream, c->source_name, &attr, flags) < 0 ||
        !pulse_wait_for(c, deadline, stop,
                        [](AudioCapture* a) { return pa_stream_get_state(a->stream) == PA_STREAM_READY; })) {
        audio_capture_close(c);
        return nullptr;
    }
    // The first packet already wants a time: wait until the stream has settled and a timing
    // reply has placed it (a server that does not send one still gives a working capture,
    // with times from the arrival of data).
    pulse_wait_for(c, deadline, stop, [](AudioCapture* a) {
        pulse_refresh_timing(a, platform_monotonic_seconds());
        return a->origin_count > 0;
    });
    if (pulse_stop_requested(stop)) {
        audio_capture_close(c);
        return nullptr;
    }
    return c;
}


AudioReadResult audio_capture_read(AudioCapture* c, AudioPacket* packet, int timeout_ms) {
    if (!c || !c->stream || !packet) return AUDIO_READ_ENDED;
    if (c->peeked) {
        c->read_bytes += (int64_t)c->peek_bytes;
        pa_stream_drop(c->stream);
        c->peeked = false;
    }
    double deadline = platform_monotonic_seconds() + (timeout_ms > 0 ? timeout_ms : 0) * 1e-3;
    bool last_pass = false;  // the time is up and what had arrived has been dispatched
    for (;;) {
        if (!pulse_alive(c)) return AUDIO_READ_ENDED;
        pulse_refresh_timing(c, platform_monotonic_seconds());
        size_t readable = pa_stream_readable_size(c->stream);
        if (readable != (size_t)-1 && readable > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(c->stream, &data, &bytes) < 0) return AUDIO_READ_ENDED;
            if (bytes > 0) {
                c->peeked = true;
                c->peek_bytes = bytes;
                packet->samples = (const int16_t*)data;
                packet->frames = (int)(bytes / AUDIO_CAPTURE_FRAME_BYTES);
                // A hole in the stream (no data, a length) is silence the server did not send.
                packet->silent = data == nullptr;
                packet->time = pulse_fragment_time(c, platform_monotonic_seconds());
                if (packet->frames > 0) return AUDIO_READ_PACKET;
                pa_stream_drop(c->stream);
                c->peeked = false;
                continue;
            }
        }
        if (last_pass) return AUDIO_READ_TIMEOUT;
        double left_ms = (deadline - platform_monotonic_seconds()) * 1e3;
        if (left_ms <= 0) {
            // Dispatch what has already arrived without waiting and look once more.
            if (!pulse_iterate(c, 0)) return AUDIO_READ_ENDED;
            last_pass = true;
            continue;
        }
        int slice = left_ms < PULSE_POLL_SLICE_MS ? (int)(left_ms + 0.999) : PULSE_POLL_SLICE_MS;
        if (!pulse_iterate(c, slice)) return AUDIO_READ_ENDED;
    }
}

void audio_capture_close(AudioCapture* c) {
    if (!c) return;
    if (c->stream) {
        if (c->peeked) pa_stream_drop(c->stream);
        pa_stream_disconnect(c->stream);
        pa_stream_unref(c->stream);
    }
    if (c->context) {
        pa_context_disconnect(c->context);
        pa_context_unref(c->context);
    }
    if (c->loop) pa_mainloop_free(c->loop);
    delete c;
}
