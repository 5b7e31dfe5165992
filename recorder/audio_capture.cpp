// Audio threads of a recording: capture one source and write its packets to the media writer,
// laid end to end on the recording's clock. Each thread owns its capture; the writer is shared.
#include "recorder/audio_capture.h"

#include "platform/audio_capture.h"
#include "platform/clock.h"
#include "platform/media_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

std::atomic<int32_t> audio_stop{0};

namespace {

// The read wait: short enough to see audio_stop within 20 ms with room for the write.
constexpr int AUDIO_READ_WAIT_MS = 10;
// How often a source that went away mid-recording is looked for again.
constexpr int AUDIO_REOPEN_INTERVAL_MS = 500;
// Smoothing of the measured times: a time constant of one second averages out the server's
// jitter while still following a drifting device clock many times faster than it can drift.
constexpr double AUDIO_TIMELINE_SMOOTHING_FRAMES = AUDIO_CAPTURE_RATE;
// Steering budget per packet: one frame plus 0.2 % of the packet, far above any real clock drift
// (tens of ppm) yet too small to hear.
constexpr int AUDIO_TIMELINE_STEER_PER_MILLE = 2;

// How long a thread waits for the clock origin once its source delivers. The recording thread
// publishes it within its own bounded wait for the sources; this only ends a thread whose
// recording never got that far.
constexpr int AUDIO_ORIGIN_WAIT_MS = 5000;
// After the end time is set, how long a thread keeps capturing to reach it: the server hands
// sound over some 10-30 ms after it was played or recorded.
constexpr double AUDIO_TAIL_SECONDS = 0.3;
// The mix holds this much of one input while it waits for the other (2 s: a source that is
// reconnecting holds the mix back no longer than that).
constexpr int AUDIO_MIX_RING_FRAMES = 2 * AUDIO_CAPTURE_RATE;
constexpr int AUDIO_MIX_BLOCK_FRAMES = 1024;

// A steering step forward leaves a gap of a frame or two between packets (at most 1 frame plus
// 0.2 % of a packet). The packet's first frame is held over it: the writer would fill it with
// silence, a click at every step. Wider gaps are real (a jump) and stay silence.
constexpr int AUDIO_HOLD_FRAMES = 16;

// Silence for packets the server marked as holes, written in pieces of this many frames.
constexpr int AUDIO_SILENCE_FRAMES = 4800;
const int16_t AUDIO_SILENCE[AUDIO_SILENCE_FRAMES * AUDIO_CAPTURE_CHANNELS] = {};

bool audio_should_stop() { return audio_stop.load(std::memory_order_relaxed) != 0; }

// Sleeps up to ms in slices, returning early (false) when a stop is requested.
bool audio_wait(int ms) {
    for (int waited = 0; waited < ms; waited += AUDIO_READ_WAIT_MS) {
        if (audio_should_stop()) return false;
        platform_sleep_ms(AUDIO_READ_WAIT_MS);
    }
    return !audio_should_stop();
}

void audio_write_packet(const AudioTrack* track, int64_t position, const AudioPacket& packet) {
    const int16_t* samples = packet.samples;
    int frames = packet.frames;
    // Frames captured before the clock origin belong before the first video frame: cut them
    // rather than shift the packet, which would move the rest of the track early.
    if (position < 0) {
        int64_t skip = -position;
        if (skip >= frames) return;
        frames -= (int)skip;
        position = 0;
        if (samples) samples += skip * AUDIO_CAPTURE_CHANNELS;
    }
    if (track->mix)
        audio_mix_add(track->mix, track->loopback ? AUDIO_MIX_INPUT_SYSTEM : AUDIO_MIX_INPUT_MICROPHONE, position,
                      packet.silent ? nullptr : samples, frames);
    if (track->stream == AUDIO_TRACK_MIX_ONLY) return;
    if (!packet.silent && samples) {
        media_writer_write_audio(track->writer, (int)track->stream, samples, frames,
                                 audio_position_to_time(position));
        return;
    }
    while (frames > 0) {
        int piece = frames < AUDIO_SILENCE_FRAMES ? frames : AUDIO_SILENCE_FRAMES;
        media_writer_write_audio(track->writer, (int)track->stream, AUDIO_SILENCE, piece,
                                 audio_position_to_time(position));
        position += piece;
        frames -= piece;
    }
}

}  // namespace

void audio_track_init(AudioTrack* track, int32_t loopback, uint32_t stream, MediaWriter* writer, AudioMix* mix) {
    track->loopback = loopback;
    track->stream = stream;
    track->writer = writer;
    track->mix = mix;
    track->clock_origin.store(0.0);
    track->delivering.store(0);
    track->end_time.store(0.0);
}

bool add_audio_stream(MediaWriter* writer, const char* label, bool enabled, uint32_t* stream) {
    if (!writer || !stream) return false;
    int index = media_writer_add_audio_stream(writer, label, enabled);
    if (index < 0) return false;
    *stream = (uint32_t)index;
    return true;
}

void audio_timeline_reset(AudioTimeline* line) { *line = AudioTimeline{}; }

int64_t audio_timeline_place(AudioTimeline* line, double measured, int frames) {
    if (frames < 0) frames = 0;
    double error = measured - (double)line->next;
    if (!line->started || std::fabs(error) > AUDIO_TIMELINE_JUMP_FRAMES) {
        if (line->started) line->jumps++;
        line->started = true;
        line->next = std::llround(measured);
        line->error = 0;
    } else {
        double weight = frames / AUDIO_TIMELINE_SMOOTHING_FRAMES;
        if (weight > 1) weight = 1;
        line->error += (error - line->error) * weight;
        double excess = 0;
        if (line->error > AUDIO_TIMELINE_DEAD_BAND_FRAMES) excess = line->error - AUDIO_TIMELINE_DEAD_BAND_FRAMES;
        if (line->error < -AUDIO_TIMELINE_DEAD_BAND_FRAMES) excess = line->error + AUDIO_TIMELINE_DEAD_BAND_FRAMES;
        int64_t limit = 1 + (int64_t)frames * AUDIO_TIMELINE_STEER_PER_MILLE / 1000;
        int64_t step = std::llround(excess);
        if (step > limit) step = limit;
        if (step < -limit) step = -limit;
        line->next += step;
        line->error -= (double)step;
        line->steps += step;
    }
    int64_t position = line->next;
    line->next += frames;
    return position;
}

int64_t audio_position_to_time(int64_t position) {
    const int64_t units = 10000000;
    int64_t scaled = position * units;
    if (scaled >= 0) return (scaled + AUDIO_CAPTURE_RATE - 1) / AUDIO_CAPTURE_RATE;
    return -((-scaled) / AUDIO_CAPTURE_RATE);
}

namespace {

void audio_thread_ended(AudioTrack* track) {
    if (track->mix)
        audio_mix_input_ended(track->mix, track->loopback ? AUDIO_MIX_INPUT_SYSTEM : AUDIO_MIX_INPUT_MICROPHONE);
}

// Waits for the recording thread to publish the clock origin; false on stop or time-out.
bool audio_wait_for_origin(AudioTrack* track) {
    for (int waited = 0; waited < AUDIO_ORIGIN_WAIT_MS; waited += 2) {
        if (track->clock_origin.load() > 0) return true;
        if (audio_should_stop()) return false;
        platform_sleep_ms(2);
    }
    return track->clock_origin.load() > 0;
}

}  // namespace

void audio_thread(void* arg) {
    AudioTrack* track = (AudioTrack*)arg;
    if (!track || !track->writer) return;
    AudioSource source = track->loopback ? AUDIO_SOURCE_SYSTEM : AUDIO_SOURCE_MICROPHONE;
    // Opening returns once the source delivers, so the recording's clock can start after it
    // and the track has sound from the first frame on.
    AudioCapture* capture = audio_capture_open(source, nullptr, &audio_stop);
    track->delivering.store(1);
    if (!capture || !audio_wait_for_origin(track)) {
        audio_capture_close(capture);
        audio_thread_ended(track);
        return;
    }
    const double origin = track->clock_origin.load();

    AudioTimeline line;
    audio_timeline_reset(&line);
    double tail_deadline = -1;
    while (!audio_should_stop()) {
        const double end_time = track->end_time.load();
        if (end_time > 0) {
            // The video has ended: capture until the track reaches its end, then stop.
            const double now = platform_monotonic_seconds();
            if (tail_deadline < 0) tail_deadline = now + AUDIO_TAIL_SECONDS;
            if (line.started && line.next >= (int64_t)std::ceil((end_time - origin) * AUDIO_CAPTURE_RATE)) break;
            if (now > tail_deadline) break;
        }
        AudioPacket packet;
        AudioReadResult result = audio_capture_read(capture, &packet, AUDIO_READ_WAIT_MS);
        if (result == AUDIO_READ_TIMEOUT) continue;
        if (result == AUDIO_READ_ENDED) {
            // The server restarted or the device vanished: keep looking for it; the time line
            // jumps over the gap when packets come again, and the writer fills it with silence.
            audio_capture_close(capture);
            capture = nullptr;
            while (!capture && track->end_time.load() <= 0 && audio_wait(AUDIO_REOPEN_INTERVAL_MS))
                capture = audio_capture_open(source, nullptr, &audio_stop);
            if (!capture) break;
            continue;
        }
        double measured = (packet.time - origin) * AUDIO_CAPTURE_RATE;
        const bool continuing = line.started;
        const int64_t continues_at = line.next;
        int64_t position = audio_timeline_place(&line, measured, packet.frames);
        const int64_t step = position - continues_at;
        if (continuing && step > 0 && step <= AUDIO_HOLD_FRAMES && !packet.silent && packet.samples) {
            int16_t hold[AUDIO_HOLD_FRAMES * AUDIO_CAPTURE_CHANNELS];
            for (int64_t i = 0; i < step; i++) {
                hold[i * AUDIO_CAPTURE_CHANNELS] = packet.samples[0];
                hold[i * AUDIO_CAPTURE_CHANNELS + 1] = packet.samples[1];
            }
            audio_write_packet(track, continues_at, AudioPacket{hold, (int)step, false, packet.time});
        }
        audio_write_packet(track, position, packet);
    }
    audio_capture_close(capture);
    audio_thread_ended(track);
}

// ---- the mix ----

namespace {

// Writes the mix from `out` up to `target`, emptying the ring behind it.
void audio_mix_emit(AudioMix* mix, int64_t target) {
    while (mix->out < target) {
        const int64_t at = mix->out % AUDIO_MIX_RING_FRAMES;
        int n = (int)std::min<int64_t>({target - mix->out, AUDIO_MIX_BLOCK_FRAMES, AUDIO_MIX_RING_FRAMES - at});
        int32_t* sums = mix->ring + at * AUDIO_CAPTURE_CHANNELS;
        for (int i = 0; i < n * AUDIO_CAPTURE_CHANNELS; i++) {
            mix->block[i] = (int16_t)std::clamp<int32_t>(sums[i], INT16_MIN, INT16_MAX);
            sums[i] = 0;
        }
        media_writer_write_audio(mix->writer, (int)mix->stream, mix->block, n, audio_position_to_time(mix->out));
        mix->out += n;
    }
}

// How far the mix can be written: as far as every input still delivering has come.
int64_t audio_mix_ready(const AudioMix* mix) {
    if (mix->ended[0] && mix->ended[1]) return std::max(mix->end[0], mix->end[1]);
    if (mix->ended[0]) return mix->end[1];
    if (mix->ended[1]) return mix->end[0];
    return std::min(mix->end[0], mix->end[1]);
}

}  // namespace

bool audio_mix_init(AudioMix* mix, MediaWriter* writer, uint32_t stream) {
    mix->writer = writer;
    mix->stream = stream;
    mix->out = 0;
    mix->end[0] = mix->end[1] = 0;
    mix->ended[0] = mix->ended[1] = false;
    mix->ring = static_cast<int32_t*>(calloc((size_t)AUDIO_MIX_RING_FRAMES * AUDIO_CAPTURE_CHANNELS, sizeof(int32_t)));
    mix->block = static_cast<int16_t*>(malloc((size_t)AUDIO_MIX_BLOCK_FRAMES * AUDIO_CAPTURE_CHANNELS * sizeof(int16_t)));
    if (mix->ring && mix->block) return true;
    audio_mix_free(mix);
    return false;
}

void audio_mix_add(AudioMix* mix, int input, int64_t position, const int16_t* samples, int frames) {
    if (!mix || !mix->ring || input < 0 || input > 1 || frames <= 0) return;
    std::lock_guard<std::mutex> lock(mix->lock);
    // What is already written, or overlaps what this input gave before (its own track drops
    // that too), is left out.
    const int64_t from = std::max({position, mix->out, mix->end[input]});
    if (from >= position + frames) return;
    const int skip = (int)(from - position);
    frames -= skip;
    if (samples) samples += (size_t)skip * AUDIO_CAPTURE_CHANNELS;
    position = from;
    // The other input lags more than the ring holds: its share of the oldest part is silence.
    if (position + frames > mix->out + AUDIO_MIX_RING_FRAMES) audio_mix_emit(mix, position + frames - AUDIO_MIX_RING_FRAMES);
    if (samples) {
        for (int i = 0; i < frames; i++) {
            int32_t* sum = mix->ring + ((position + i) % AUDIO_MIX_RING_FRAMES) * AUDIO_CAPTURE_CHANNELS;
            sum[0] += samples[2 * i];
            sum[1] += samples[2 * i + 1];
        }
    }
    mix->end[input] = position + frames;
    audio_mix_emit(mix, audio_mix_ready(mix));
}

void audio_mix_input_ended(AudioMix* mix, int input) {
    if (!mix || !mix->ring || input < 0 || input > 1) return;
    std::lock_guard<std::mutex> lock(mix->lock);
    mix->ended[input] = true;
    audio_mix_emit(mix, audio_mix_ready(mix));
}

void audio_mix_finish(AudioMix* mix) {
    if (!mix || !mix->ring) return;
    std::lock_guard<std::mutex> lock(mix->lock);
    audio_mix_emit(mix, std::max(mix->end[0], mix->end[1]));
}

void audio_mix_free(AudioMix* mix) {
    if (!mix) return;
    free(mix->ring);
    free(mix->block);
    mix->ring = nullptr;
    mix->block = nullptr;
}
