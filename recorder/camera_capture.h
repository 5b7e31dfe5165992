// Webcam listing for the settings panel, and the camera thread that keeps the chosen webcam's
// latest picture behind one lock for the recording thread (and the desktop preview) to copy.
// Listing: main thread or recording thread. camera_run: the recording thread. Copying: any.
#pragma once
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/video_devices.h"

struct PlatformThread;

constexpr int CAMERA_MAX_DEVICES = 8;
constexpr int CAMERA_NAME_BYTES = 96;
// How long camera_run(false) waits for the camera thread to end.
constexpr int CAMERA_STOP_WAIT_MS = 3000;

struct CameraList {
    std::atomic<int32_t> count;                      // 0..8
    VideoDeviceEntry devices[CAMERA_MAX_DEVICES];    // in the system's order; further devices are dropped
    char names[CAMERA_MAX_DEVICES][CAMERA_NAME_BYTES];  // UTF-8, cut at a character boundary
};

struct CameraFrame {
    std::mutex lock;                  // guards pixels, width, height and owner
    std::atomic<bool> lock_exists;    // set by the first camera_run; the lock is never destroyed
    uint32_t* pixels;                 // latest picture, top row first, 0xAARRGGBB; null when none
    int32_t width, height;            // 0 when none
    std::atomic<int32_t> stop;        // tells the camera thread to end
    PlatformThread* thread;           // the camera thread; null when none
    // Beyond the basic record: which camera thread the picture belongs to, and whether any camera
    // thread is still alive (also one that outlived its wait and was let go).
    int32_t owner;
    int32_t generation;
    std::atomic<int32_t> alive;
};

extern CameraList g_camera_list;
extern CameraFrame g_camera_frame;

// Rebuilds the list and returns the device count; resets the `camera` setting to 0 when it is not
// below the new count. While a camera thread is alive it changes nothing and returns the count.
int camera_enumerate();
// The UTF-8 name of a listed device; "" when the index is outside the list. Main thread: the
// text changes only when a rebuild finds different devices.
const char* camera_name(int index);
// On: starts the camera thread on the device the `camera` setting chooses, unless one is held
// already, or one from an earlier recording outlived its wait and still holds a device (then this
// recording goes without the picture). Off: stops the thread, waiting at most 3000 ms; a thread
// that does not end in time is let go and its picture withdrawn, so it can never reach a later
// recording. Both create the lock first. Failures are silent.
void camera_run(bool on);
// Copies the latest picture when there is one of at most capacity_pixels pixels; false otherwise
// and when the lock does not exist yet.
bool camera_copy_frame(uint32_t* destination, int capacity_pixels, int* width, int* height);
// True while a camera thread is alive (including one that outlived its wait).
bool camera_thread_alive();
