// Video-capture devices (webcams): listing them and reading their pictures. Listing runs on
// the main thread or the recording thread; a stream is opened, read and closed on one thread
// (the camera thread).
// Contract:
//  - video_devices_list fills plain records, at most `max`, in an order that stays the same
//    while the same devices are attached (Linux: /dev/videoN by N), and allocates nothing that
//    outlives the call; it is cheap enough to call every frame (a backend caches what it learnt
//    about a device until the device changes; one whose enumeration is slow repeats it on a
//    thread of its own and answers from the last one; only the very first call may wait
//    for it). Only devices that can capture video are listed;
//    names are UTF-8 (invalid bytes replaced), cut at a character boundary to fit.
//  - video_stream_open opens a listed device at its own size and format and reports the size
//    of the pictures it will deliver (0 x 0 when it has none). It fails (null) when the device
//    is gone, busy or offers nothing the backend can decode.
//  - video_stream_read waits at most timeout_ms for the next picture, so a caller can check a
//    stop flag between reads; it returns VIDEO_READ_END when the device stops delivering for
//    good (unplugged, end of stream) and VIDEO_READ_ERROR on any other failure. A picture is
//    32-bit 0xAARRGGBB (bytes B, G, R, A), width x 4 bytes per row with no gaps, and stays
//    valid until the next read or the close. Rows are top first unless the stream reports
//    bottom_up (a Windows source reader may deliver either; the Linux backend never does,
//    except for a test source asked to).
//  - A backend may allocate inside its media library on each read, but the caller's per-frame
//    path does not.
//
// Test sources: video_devices_add_test_source registers an extra entry, listed after the real
// devices, that is opened through the same media-library path as a real device but from a named
// input format and URL (on Linux libavdevice's "lavfi" with a generated picture). It exists so
// the camera path can be tested on machines without a webcam; the program itself never calls
// it, so a user's list only ever holds real devices. A generated source is not paced by
// hardware: give it the "realtime" filter, and note that one read may then block for one frame
// interval of that source.
#pragma once
#include <cstdint>

// Longest name kept from a device, in bytes with the terminating NUL.
constexpr int VIDEO_DEVICE_NAME_BYTES = 256;
// Longest backend key of a device (Linux: its device path), with the terminating NUL.
constexpr int VIDEO_DEVICE_ID_BYTES = 128;

struct VideoDeviceEntry {
    char name[VIDEO_DEVICE_NAME_BYTES];  // friendly name, UTF-8
    char id[VIDEO_DEVICE_ID_BYTES];      // what video_stream_open needs to find the device again
};

struct VideoStream;

enum VideoReadResult {
    VIDEO_READ_PICTURE = 0,  // *picture holds a new picture
    VIDEO_READ_TIMEOUT,      // nothing arrived within the time-out; read again
    VIDEO_READ_END,          // the device delivers no more pictures (unplugged, end of stream)
    VIDEO_READ_ERROR,        // reading failed; the stream is of no further use
};

struct VideoPicture {
    const uint8_t* pixels;  // width x height 32-bit pixels
    int64_t length;         // bytes available at pixels
};

// Lists up to `max` capture devices into `out`; returns how many were written.
int video_devices_list(VideoDeviceEntry* out, int max);

// Opens a listed device; null on failure. *width and *height receive the picture size and
// *bottom_up the row order of delivered pictures.
VideoStream* video_stream_open(const VideoDeviceEntry* device, int* width, int* height, bool* bottom_up);
// Waits up to timeout_ms for the next picture.
VideoReadResult video_stream_read(VideoStream* stream, int timeout_ms, VideoPicture* picture);
// Stops the device and frees the stream. Null does nothing.
void video_stream_close(VideoStream* stream);

// Tests only (see above). Registers a source listed under `name`, opened with the input format
// `input_format` and `url`; bottom_up makes the stream report bottom-up rows (the source must
// then really deliver its picture upside down). Returns false when the table (16) is full.
bool video_devices_add_test_source(const char* name, const char* input_format, const char* url, bool bottom_up);
// Tests only: removes every registered test source.
void video_devices_clear_test_sources();
