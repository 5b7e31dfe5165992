// Webcam list and the camera thread: the thread reads the chosen device and stores each picture
// under g_camera_frame.lock. The list is rebuilt on the main or recording thread.
#include "recorder/camera_capture.h"

#include <cstdlib>
#include <cstring>

#include "platform/thread.h"
#include "recorder/recording_settings.h"

CameraList g_camera_list;
CameraFrame g_camera_frame;

namespace {

// Between reads the thread checks its stop flag; this bounds how long a stop can go unseen when
// the device is slow or stalled.
constexpr int CAMERA_READ_TIMEOUT_MS = 20;

// Serializes publishing a rebuilt list (main thread and recording thread may both enumerate)
// against the camera thread's look-up of its device.
std::mutex g_list_mutex;
// Serializes camera_run calls.
std::mutex g_run_mutex;

// Copies a UTF-8 name into a slot of `capacity` bytes, cutting before a character that would not
// fit with the terminating NUL.
void camera_copy_name(char* out, int capacity, const char* in) {
    int length = (int)strnlen(in, VIDEO_DEVICE_NAME_BYTES);
    if (length > capacity - 1) {
        length = capacity - 1;
        // Step back over continuation bytes to the first byte of the cut character.
        while (length > 0 && ((unsigned char)in[length] & 0xC0) == 0x80) length--;
    }
    memcpy(out, in, (size_t)length);
    out[length] = 0;
}

void camera_ensure_lock() { g_camera_frame.lock_exists.store(true); }

// Takes the picture out of the shared record when it belongs to `owner` (any owner when 0).
void camera_withdraw_picture(int32_t owner) {
    uint32_t* old = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_camera_frame.lock);
        if (owner == 0 || g_camera_frame.owner == owner) {
            old = g_camera_frame.pixels;
            g_camera_frame.pixels = nullptr;
            g_camera_frame.width = 0;
            g_camera_frame.height = 0;
            g_camera_frame.owner = 0;
        }
    }
    free(old);
}

void camera_thread(void* arg) {
    const int32_t me = (int32_t)(intptr_t)arg;
    VideoDeviceEntry device;
    bool have_device = false;
    {
        std::lock_guard<std::mutex> lock(g_list_mutex);
        int index = g_recording_settings.camera.load(std::memory_order_relaxed);
        if (index >= 0 && index < g_camera_list.count.load()) {
            device = g_camera_list.devices[index];
            have_device = true;
        }
    }
    int width = 0, height = 0;
    bool bottom_up = false;
    VideoStream* stream = have_device ? video_stream_open(&device, &width, &height, &bottom_up) : nullptr;
    if (stream && width > 0 && height > 0) {
        const size_t row_bytes = (size_t)width * 4;
        const int64_t picture_bytes = (int64_t)width * height * 4;
        uint32_t* mine = (uint32_t*)calloc((size_t)width * height, 4);
        if (mine) {
            uint32_t* old;
            {
                std::lock_guard<std::mutex> lock(g_camera_frame.lock);
                old = g_camera_frame.pixels;
                g_camera_frame.pixels = mine;
                g_camera_frame.width = width;
                g_camera_frame.height = height;
                g_camera_frame.owner = me;
            }
            free(old);
            while (!g_camera_frame.stop.load(std::memory_order_relaxed)) {
                VideoPicture picture;
                VideoReadResult r = video_stream_read(stream, CAMERA_READ_TIMEOUT_MS, &picture);
                if (r == VIDEO_READ_TIMEOUT) continue;
                if (r != VIDEO_READ_PICTURE) break;  // unplugged, ended or failed: no more picture
                if (picture.length < picture_bytes) continue;  // short pictures are skipped
                std::lock_guard<std::mutex> lock(g_camera_frame.lock);
                // A picture withdrawn by camera_run(false) is no longer ours to write.
                if (g_camera_frame.owner != me) break;
                if (!bottom_up) {
                    memcpy(g_camera_frame.pixels, picture.pixels, (size_t)picture_bytes);
                } else {
                    uint8_t* dst = (uint8_t*)g_camera_frame.pixels;
                    for (int i = 0; i < height; i++)
                        memcpy(dst + (size_t)i * row_bytes, picture.pixels + (size_t)(height - 1 - i) * row_bytes,
                               row_bytes);
                }
            }
        }
    }
    video_stream_close(stream);
    camera_withdraw_picture(me);
    // Last: from here on this thread touches nothing shared.
    g_camera_frame.alive.store(0);
}

}  // namespace

int camera_enumerate() {
    if (g_camera_frame.alive.load()) return g_camera_list.count.load();
    // Asked outside the lock: no lock is held across a call into the platform layer.
    VideoDeviceEntry found[CAMERA_MAX_DEVICES];
    int n = video_devices_list(found, CAMERA_MAX_DEVICES);
    if (n < 0) n = 0;
    if (n > CAMERA_MAX_DEVICES) n = CAMERA_MAX_DEVICES;
    std::lock_guard<std::mutex> lock(g_list_mutex);
    // A camera thread started meanwhile may be reading the list: leave it alone.
    if (g_camera_frame.alive.load()) return g_camera_list.count.load();
    // Rewrite only what changed: the settings panel draws the names while the recording thread
    // may enumerate, and an unchanged list (the usual case) is then never written at all.
    for (int i = 0; i < n; i++) {
        VideoDeviceEntry& entry = g_camera_list.devices[i];
        if (strcmp(entry.id, found[i].id) != 0 || strcmp(entry.name, found[i].name) != 0) entry = found[i];
        char name[CAMERA_NAME_BYTES];
        camera_copy_name(name, CAMERA_NAME_BYTES, found[i].name);
        if (strcmp(name, g_camera_list.names[i]) != 0) memcpy(g_camera_list.names[i], name, sizeof name);
    }
    for (int i = n; i < CAMERA_MAX_DEVICES; i++) {
        g_camera_list.names[i][0] = 0;
        g_camera_list.devices[i].id[0] = 0;
    }
    g_camera_list.count.store(n);
    if (g_recording_settings.camera.load(std::memory_order_relaxed) >= n) g_recording_settings.camera.store(0, std::memory_order_relaxed);
    return n;
}

const char* camera_name(int index) {
    if (index < 0 || index >= g_camera_list.count.load()) return "";
    return g_camera_list.names[index];
}

void camera_run(bool on) {
    std::lock_guard<std::mutex> run(g_run_mutex);
    camera_ensure_lock();
    CameraFrame& f = g_camera_frame;
    if (on) {
        if (f.thread) return;
        // A thread let go after its wait may still hold the device; a second one would find it
        // busy and the two would fight over the picture.
        if (f.alive.load()) return;
        f.stop.store(0);
        int32_t me = ++f.generation;
        if (me <= 0) me = f.generation = 1;
        f.alive.store(1);
        f.thread = platform_thread_start(camera_thread, (void*)(intptr_t)me);
        if (!f.thread) f.alive.store(0);
        return;
    }
    if (!f.thread) return;
    f.stop.store(1);
    if (!platform_thread_wait(f.thread, CAMERA_STOP_WAIT_MS)) {
        // The thread is stuck in a read; it keeps its device until the read returns, but its
        // picture is taken now so nothing stale is copied into a later recording.
        camera_withdraw_picture(0);
    }
    platform_thread_release(f.thread);
    f.thread = nullptr;
}

bool camera_copy_frame(uint32_t* destination, int capacity_pixels, int* width, int* height) {
    if (!g_camera_frame.lock_exists.load()) return false;
    std::lock_guard<std::mutex> lock(g_camera_frame.lock);
    const CameraFrame& f = g_camera_frame;
    if (!f.pixels || !destination) return false;
    int64_t pixels = (int64_t)f.width * f.height;
    if (pixels <= 0 || pixels > capacity_pixels) return false;
    memcpy(destination, f.pixels, (size_t)pixels * 4);
    if (width) *width = f.width;
    if (height) *height = f.height;
    return true;
}

bool camera_thread_alive() { return g_camera_frame.alive.load() != 0; }
