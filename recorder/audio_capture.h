// Audio tracks of a recording: one audio thread per enabled source captures 48 kHz 16-bit stereo
// and writes it to the recording's media writer on the recording's clock. The recording thread
// adds the streams and starts and stops the audio threads.
#pragma once
#include <atomic>
#include <cstdint>

struct MediaWriter;

struct AudioTrack {
    int32_t loopback;    // 1: the system sound (what the default output plays); 0: the microphone
    uint32_t stream;     // the writer's stream index from add_audio_stream
    MediaWriter* writer; // the recording's writer; not owned, must outlive the thread
    // The recording's clock origin (platform_monotonic_seconds() at the start of its frame loop),
    // copied in by the recording thread before it starts this track's thread. A copy rather than
    // a read of the shared recorder record, so that a thread that outlives its wait keeps
    // stamping on its own recording's clock whatever the next recording writes there.
    double clock_origin;
};

// Cleared by the recording thread just before it starts the audio threads, set at the start of
// its teardown; each audio thread sees it within 20 ms and ends.
extern std::atomic<int32_t> audio_stop;

// Adds one AAC stream (48 kHz stereo, fed 16-bit PCM) to the writer; true with *stream set when
// the stream takes samples. Nothing is added on failure.
bool add_audio_stream(MediaWriter* writer, uint32_t* stream);

// Thread body (platform_thread_start) taking an AudioTrack*. Captures its source until audio_stop
// is set. A source that cannot be opened (no audio server, no device, refused) ends the thread at
// once without writing anything; the track then stays empty. If the server goes away
// mid-recording the thread keeps trying to reopen the source every half second, and the gap becomes
// silence in the track. Reports nothing.
void audio_thread(void* track);

// ---- Placing packets on the recording's time line (used by audio_thread; pure, testable) ----
//
// Packet times measured from the audio server jitter by a few milliseconds and a device clock
// drifts slowly against the monotonic clock. Placing every packet at its own measured time would
// make the writer pad or cut a few frames at every packet (audible crackle), so packets are laid
// end to end and the line is only steered: by single frames when the measured times wander out of
// a small dead band (drift), by a jump when they disagree by more than a real gap (data lost,
// device suspended), where the writer inserts silence or drops the overlap.
struct AudioTimeline {
    bool started;
    int64_t next;       // position (frames from the clock origin) where the next packet continues
    double error;       // smoothed measured-minus-placed position, in frames
    int64_t steps;      // frames added (+) or removed (-) by steering so far
    int32_t jumps;      // re-anchorings so far
};

// Measured and placed positions further apart than this are a real discontinuity (50 ms).
constexpr int AUDIO_TIMELINE_JUMP_FRAMES = 2400;
// Smoothed error tolerated without steering (4 ms): the wander of the server's latency figures.
constexpr int AUDIO_TIMELINE_DEAD_BAND_FRAMES = 192;

void audio_timeline_reset(AudioTimeline* line);
// Places a packet of `frames` frames whose first frame was measured at `measured` frames from the
// clock origin; returns its position and advances the line past it.
int64_t audio_timeline_place(AudioTimeline* line, double measured, int frames);

// Writer time (100-ns units) of a frame position, rounded up so that converting back to frames
// by either rounding or truncation gives the same position.
int64_t audio_position_to_time(int64_t position);
