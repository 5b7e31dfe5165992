// A screen-cast video stream taken from a PipeWire remote (the descriptor the desktop portal
// hands over): PipeWire's own thread takes each frame in, queues its picture as 0xAARRGGBB
// pixels and keeps the pointer position from the cursor metadata; the recording thread shows
// the pictures one after the other and reads them. Linux (Wayland sessions) only.
#pragma once
#include <cstdint>

struct PwFrameStream;

enum PwFrameStreamOpenError {
    PW_FRAME_STREAM_OK = 0,
    PW_FRAME_STREAM_NO_CONNECTION,  // the remote or the stream could not be connected
    PW_FRAME_STREAM_NO_FORMAT,      // no usable picture arrived (format not offered, or nothing sent)
    PW_FRAME_STREAM_NO_MEMORY,
};

// What the stream has seen so far, for figures.
struct PwFrameStreamCounts {
    int64_t pictures;        // buffers with a picture, as the compositor sent them
    int64_t copied;          // of those, the ones copied (the rest were overtaken by a newer one in PipeWire's queue)
    int64_t shown;           // of those, the ones the recording took to show
    int64_t passed_over;     // copied ones dropped unshown: the recording was held up (or full queue)
    int64_t changed;         // copied ones that differ from the one before (once asked to count them)
    int64_t cursor_updates;  // cursor positions received
};

// Connects to node `node` of the remote behind `fd` (taken over: closed on failure as on
// close) and waits up to timeout_ms for the first picture; its size is the stream's size.
PwFrameStream* pw_frame_stream_open(int fd, uint32_t node, int timeout_ms, int32_t* width, int32_t* height,
                                    PwFrameStreamOpenError* error);
// False once the stream or the remote has gone away, or the picture no longer has the size
// it had at open (the monitor changed).
bool pw_frame_stream_alive(PwFrameStream* s);
// Whether the PipeWire daemon itself still answers (a round trip within timeout_ms), also after
// the stream has ended: a stream that ended with the daemon gone tells of PipeWire's end.
bool pw_frame_stream_daemon_answers(PwFrameStream* s, int timeout_ms);
// A descriptor that becomes readable when something happened (a picture, a loss), until
// pw_frame_stream_drain_events.
int pw_frame_stream_event_fd(PwFrameStream* s);
void pw_frame_stream_drain_events(PwFrameStream* s);
// How many pictures wait to be shown (a non-zero count tells of a new picture).
int pw_frame_stream_waiting(PwFrameStream* s);
// Makes the oldest waiting picture the shown one, passing over those that have waited longer
// than max_wait seconds while a newer one waits; false (the shown picture stays) when none waits.
bool pw_frame_stream_show_next(PwFrameStream* s, double max_wait);
// Copies the rectangle (x, y, w, h), inside the stream's size, of the shown picture into dst
// (stride in pixels); false when none was shown yet.
bool pw_frame_stream_copy(PwFrameStream* s, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* dst,
                          int32_t dst_stride);
// The pointer in stream pixels from the newest cursor metadata; false before the first.
// *moment: when it arrived (platform_monotonic_seconds), may be null.
bool pw_frame_stream_pointer(PwFrameStream* s, int32_t* x, int32_t* y, double* moment);
// From now on compare each picture with the one before, for PwFrameStreamCounts::changed: a
// compositor may send the same picture again. Costs a comparison of every picture: figures only.
void pw_frame_stream_count_changes(PwFrameStream* s);
PwFrameStreamCounts pw_frame_stream_counts(PwFrameStream* s);
void pw_frame_stream_close(PwFrameStream* s);
