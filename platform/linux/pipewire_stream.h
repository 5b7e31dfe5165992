// A screen-cast video stream taken from a PipeWire remote (the descriptor the desktop portal
// hands over): PipeWire's own thread takes each frame in, keeps the newest picture as
// 0xAARRGGBB pixels and the pointer position from the cursor metadata; the recording thread
// reads them. Linux (Wayland sessions) only.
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
    int64_t copied;          // of those, the ones copied (the rest were overtaken by a newer one in the queue)
    int64_t cursor_updates;  // cursor positions received
};

// Connects to node `node` of the remote behind `fd` (taken over: closed on failure as on
// close) and waits up to timeout_ms for the first picture; its size is the stream's size.
PwFrameStream* pw_frame_stream_open(int fd, uint32_t node, int timeout_ms, int32_t* width, int32_t* height,
                                    PwFrameStreamOpenError* error);
// False once the stream or the remote has gone away, or the picture no longer has the size
// it had at open (the monitor changed).
bool pw_frame_stream_alive(PwFrameStream* s);
// A descriptor that becomes readable when something happened (a picture, a loss), until
// pw_frame_stream_drain_events.
int pw_frame_stream_event_fd(PwFrameStream* s);
void pw_frame_stream_drain_events(PwFrameStream* s);
// Counts the pictures taken in so far (so a change of it tells of a new picture).
uint64_t pw_frame_stream_serial(PwFrameStream* s);
// Copies the rectangle (x, y, w, h), inside the stream's size, of the newest picture into dst
// (stride in pixels); false when there is none.
bool pw_frame_stream_copy(PwFrameStream* s, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* dst,
                          int32_t dst_stride);
// The pointer in stream pixels from the newest cursor metadata; false before the first.
// *moment: when it arrived (platform_monotonic_seconds), may be null.
bool pw_frame_stream_pointer(PwFrameStream* s, int32_t* x, int32_t* y, double* moment);
PwFrameStreamCounts pw_frame_stream_counts(PwFrameStream* s);
void pw_frame_stream_close(PwFrameStream* s);
