// Audio threads of a recording: capture one source and write its packets to the media writer,
// laid end to end on the recording's clock. Each thread owns its capture; the writer is shared.
#include "recorder/audio_capture.h"

#include "platform/audio_capture.h"
#include "platform/clock.h"
#include "platform/media_writer.h"

#include <cmath>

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

bool add_audio_stream(MediaWriter* writer, uint32_t* stream) {
    if (!writer || !stream) return false;
    int index = media_writer_add_audio_stream(writer);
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

void audio_thread(void* arg) {
    AudioTrack* track = (AudioTrack*)arg;
    if (!track || !track->writer) return;
    AudioSource source = track->loopback ? AUDIO_SOURCE_SYSTEM : AUDIO_SOURCE_MICROPHONE;
    AudioCapture* capture = audio_capture_open(source, nullptr, &audio_stop);
    if (!capture) return;

    AudioTimeline line;
    audio_timeline_reset(&line);
    while (!audio_should_stop()) {
        AudioPacket packet;
        AudioReadResult result = audio_capture_read(capture, &packet, AUDIO_READ_WAIT_MS);
        if (result == AUDIO_READ_TIMEOUT) continue;
        if (result == AUDIO_READ_ENDED) {
            // The server restarted or the device vanished: keep looking for it; the time line
            // jumps over the gap when packets come again, and the writer fills it with silence.
            audio_capture_close(capture);
            capture = nullptr;
            while (!capture && audio_wait(AUDIO_REOPEN_INTERVAL_MS))
                capture = audio_capture_open(source, nullptr, &audio_stop);
            if (!capture) break;
            continue;
        }
        double measured = (packet.time - track->clock_origin) * AUDIO_CAPTURE_RATE;
        int64_t position = audio_timeline_place(&line, measured, packet.frames);
        audio_write_packet(track, position, packet);
    }
    audio_capture_close(capture);
}
