// Capture of the system sound or the microphone as 48 kHz 16-bit stereo PCM. Each capture is
// opened, read and closed by one thread (an audio thread of a recording); captures are independent.
// Contract:
//  - AUDIO_SOURCE_SYSTEM captures what the default playback device plays (loopback / the default
//    sink's monitor); AUDIO_SOURCE_MICROPHONE the default capture device. A default capture device
//    that is only a playback monitor counts as "no microphone" and is refused, so the two tracks
//    never both hold the system sound.
//  - Data arrives as interleaved signed 16-bit little-endian stereo at 48000 frames per second
//    (4 bytes per frame), converted by the audio server whatever the device's own format.
//  - Every packet carries `time`: the platform_monotonic_seconds() at which its first frame was
//    captured (for a loopback, when it was played), estimated from the server's latency figures,
//    never the time it was read. Packets of one capture follow each other without gaps or
//    overlaps except where the server lost data; the caller keeps its own track continuous.
//  - A packet marked `silent` carries no data (`samples` is null) and stands for `frames` frames of
//    silence at its time.
//  - Waits are bounded: open gives up after about 2 s and looks at *stop (when given) at least
//    every 20 ms; read returns after at most timeout_ms.
//  - Failures are silent (no output on stdout or stderr) and reported by return value only; an
//    audio server that is missing never gets started on the caller's behalf.
//  - A backend may leave out `device` names (then only null, the default, is accepted).
#pragma once
#include <atomic>
#include <cstdint>

struct AudioCapture;

enum AudioSource {
    AUDIO_SOURCE_SYSTEM = 0,
    AUDIO_SOURCE_MICROPHONE = 1,
};

enum AudioReadResult {
    AUDIO_READ_PACKET = 0,   // *packet holds the next packet
    AUDIO_READ_TIMEOUT = 1,  // nothing arrived within the time-out
    AUDIO_READ_ENDED = 2,    // the server or the device went away; only close is left
};

struct AudioPacket {
    const int16_t* samples;  // frames x 2 values; valid until the next read or close; null when silent
    int frames;
    bool silent;
    double time;  // platform_monotonic_seconds() of the first frame's capture
};

constexpr int AUDIO_CAPTURE_RATE = 48000;
constexpr int AUDIO_CAPTURE_CHANNELS = 2;
constexpr int AUDIO_CAPTURE_FRAME_BYTES = 4;

// Opens the source: device null for the system's default, else a backend-specific device name.
// Null when the server is missing, the device is missing or refuses, or *stop became non-zero.
AudioCapture* audio_capture_open(AudioSource source, const char* device, const std::atomic<int32_t>* stop);
// Waits up to timeout_ms (0: no wait) for the next packet.
AudioReadResult audio_capture_read(AudioCapture* capture, AudioPacket* packet, int timeout_ms);
// Stops and frees the capture; null is ignored.
void audio_capture_close(AudioCapture* capture);
