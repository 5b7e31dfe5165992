// The Media Foundation webcam backend and the camera list above it, against the system's own
// device enumeration. Under Wine there is no video-capture device, so the list is the empty
// one and the camera thread ends at once; the test names what the system answered.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <objbase.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "app/settings.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/video_devices.h"
#include "recorder/camera_capture.h"

namespace {

// What the system itself lists as video-capture sources.
HRESULT system_camera_count(UINT32* count) {
    *count = 0;
    IMFAttributes* query = nullptr;
    IMFActivate** devices = nullptr;
    HRESULT hr = MFCreateAttributes(&query, 1);
    if (SUCCEEDED(hr)) hr = query->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE, MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
    if (SUCCEEDED(hr)) hr = MFEnumDeviceSources(query, &devices, count);
    if (devices) {
        for (UINT32 i = 0; i < *count; i++) devices[i]->Release();
        CoTaskMemFree(devices);
    }
    if (query) query->Release();
    return hr;
}

class WindowsCamera : public ::testing::Test {
protected:
    // The program's own start-up: COM and Media Foundation for the main thread.
    static void SetUpTestSuite() { platform_process_start(); }
    static void TearDownTestSuite() { platform_process_end(); }
};

TEST_F(WindowsCamera, ListMatchesTheSystemsEnumeration) {
    UINT32 count = 0;
    HRESULT hr = system_camera_count(&count);
    std::printf("the system lists %u video-capture devices (0x%08lx)\n", count, (unsigned long)hr);
    ASSERT_EQ(hr, S_OK);
    VideoDeviceEntry entries[16];
    memset(entries, 0x55, sizeof entries);
    int listed = video_devices_list(entries, 16);
    EXPECT_EQ(listed, (int)(count < 16 ? count : 16));
    for (int i = 0; i < listed; i++) {
        EXPECT_LT(strlen(entries[i].name), sizeof entries[i].name);
        EXPECT_GT(strlen(entries[i].id), 0u);
    }
    // The order and content stay the same from one call to the next.
    VideoDeviceEntry again[16];
    ASSERT_EQ(video_devices_list(again, 16), listed);
    for (int i = 0; i < listed; i++) {
        EXPECT_STREQ(again[i].id, entries[i].id);
        EXPECT_STREQ(again[i].name, entries[i].name);
    }
    // Asked for none or with no room, nothing is written.
    EXPECT_EQ(video_devices_list(entries, 0), 0);
    EXPECT_EQ(video_devices_list(nullptr, 4), 0);
}

TEST_F(WindowsCamera, DevicesThatAreNotThereDoNotOpen) {
    VideoDeviceEntry missing = {};
    strcpy(missing.name, "No Such Camera");
    strcpy(missing.id, "\\\\?\\usb#vid_0000&pid_0000&mi_00#0&0&0&0000#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global");
    VideoDeviceEntry empty = {};
    int w = -1, h = -1;
    bool up = true;
    const VideoDeviceEntry* cases[] = {&missing, &empty, nullptr};
    for (const VideoDeviceEntry* e : cases) {
        EXPECT_EQ(video_stream_open(e, &w, &h, &up), nullptr);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
    }
    VideoPicture picture;
    EXPECT_EQ(video_stream_read(nullptr, 10, &picture), VIDEO_READ_ERROR);
    video_stream_close(nullptr);
    // The backend makes no pictures of its own.
    EXPECT_FALSE(video_devices_add_test_source("test", "lavfi", "testsrc", false));
}

// The camera list of the program on top of the backend: with no webcam the count is 0, names
// are empty, a stored choice falls back to 0 and a recording's camera thread ends by itself
// without a picture.
TEST_F(WindowsCamera, NoWebcamMeansAnEmptyListAndNoPicture) {
    UINT32 count = 0;
    ASSERT_EQ(system_camera_count(&count), S_OK);
    if (count != 0) GTEST_SKIP() << "this system has a webcam";
    g_settings.camera.store(5);
    EXPECT_EQ(camera_enumerate(), 0);
    EXPECT_EQ(g_settings.camera.load(), 0);
    EXPECT_STREQ(camera_name(0), "");
    camera_run(true);
    double until = platform_monotonic_seconds() + 10;
    while (camera_thread_alive() && platform_monotonic_seconds() < until) platform_sleep_ms(10);
    EXPECT_FALSE(camera_thread_alive());
    std::vector<uint32_t> buffer(1920 * 1080);
    int w = 0, h = 0;
    EXPECT_FALSE(camera_copy_frame(buffer.data(), (int)buffer.size(), &w, &h));
    camera_run(false);
    EXPECT_EQ(g_camera_frame.thread, nullptr);
}

}  // namespace
