// Audio tracks of a recording: one audio thread per enabled source captures 48 kHz 16-bit stereo
// and writes it to the recording's media writer on the recording's clock. The recording thread
// adds the streams and starts and stops the audio threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

struct MediaWriter;
struct AudioMix;

// The names players show for the tracks. With both sources on, the first (default) track is
// their mix and the two follow apart, left off by default for editors.
inline constexpr char AUDIO_LABEL_SYSTEM[] = "System sound";
inline constexpr char AUDIO_LABEL_MICROPHONE[] = "Microphone";
inline constexpr char AUDIO_LABEL_MIX[] = "System sound and microphone";

struct AudioTrack {
    int32_t loopback;    // 1: the system sound (what the default output plays); 0: the microphone
    uint32_t stream;     // the writer's stream index from add_audio_stream
    MediaWriter* writer; // the recording's writer; not owned, must outlive the thread
    AudioMix* mix;       // the recording's mix of both sources, or null with one source
    // The recording's clock origin (platform_monotonic_seconds() at the start of its frame loop),
    // published by the recording thread once the sources deliver; 0 until then. A copy
    // rather than a read of the shared recorder record, so that a thread that outlives its wait
    // keeps stamping on its own recording's clock whatever the next recording writes there.
    std::atomic<double> clock_origin;
    // Set by the thread once its source delivers, or could not be opened: the recording thread
    // waits for it (bounded) before taking its clock origin, so the track starts with the video.
    std::atomic<int32_t> delivering;
    // Set by the recording thread at the end: the clock time the video ends. The thread keeps
    // capturing until its track reaches it (bounded), so the track does not end early by the
    // audio server's latency. 0 until then.
    std::atomic<double> end_time;
};

// The stream of a source that has no track of its own and only feeds the mix.
inline constexpr uint32_t AUDIO_TRACK_MIX_ONLY = UINT32_MAX;

// Resets a track for a new recording (the origin and end unset).
void audio_track_init(AudioTrack* track, int32_t loopback, uint32_t stream, MediaWriter* writer, AudioMix* mix);

// Cleared by the recording thread just before it starts the audio threads, set at the start of
// its teardown; each audio thread sees it within 20 ms and ends.
extern std::atomic<int32_t> audio_stop;

// Adds one AAC stream (48 kHz stereo, fed 16-bit PCM) to the writer with the label players show,
// played by default when `enabled`; true with *stream set when the stream takes samples. Nothing
// is added on failure.
bool add_audio_stream(MediaWriter* writer, const char* label, bool enabled, uint32_t* stream);

// Thread body (platform_thread_start) taking an AudioTrack*. Opens its source, reports it
// delivering, waits for the clock origin, then captures until the end time is reached or
// audio_stop is set. A source that cannot be opened (no audio server, no device, refused) ends
// the thread at once without writing anything; the track then stays empty. If the server goes
// away mid-recording the thread keeps trying to reopen the source every half second, and the gap
// becomes silence in the track. Reports nothing.
void audio_thread(void* track);

// ---- The mix of both sources (the default track when both are recorded) ----
//
// Both audio threads hand it what they write to their own tracks, placed on the same time line;
// it sums the two (clipped to 16 bits) and writes the sum to its own stream as far as both have
// delivered. A source that lags more than the ring holds (a reconnecting server) counts as
// silence for the oldest part, and one that ended no longer holds the mix back.
struct AudioMix {
    std::mutex lock;
    MediaWriter* writer;
    uint32_t stream;
    int32_t* ring;        // sums, interleaved stereo, at position modulo the ring
    int64_t out;          // the mix is written up to here (frames from the clock origin)
    int64_t end[2];       // each input has delivered up to here
    bool ended[2];
    int16_t* block;       // one piece of output
};
constexpr int AUDIO_MIX_INPUT_SYSTEM = 0;
constexpr int AUDIO_MIX_INPUT_MICROPHONE = 1;

// Allocates the mix's buffers (once per recording); false when memory is short.
bool audio_mix_init(AudioMix* mix, MediaWriter* writer, uint32_t stream);
// Adds `frames` frames of one input at `position` (null samples: silence).
void audio_mix_add(AudioMix* mix, int input, int64_t position, const int16_t* samples, int frames);
// The input delivers nothing more (its thread ended).
void audio_mix_input_ended(AudioMix* mix, int input);
// Writes whatever either input delivered and the other did not (at the end of the recording).
void audio_mix_finish(AudioMix* mix);
void audio_mix_free(AudioMix* mix);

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
