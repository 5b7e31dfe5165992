// KELO on a Windows without Media Foundation (the "N" editions): run with Wine's Media
// Foundation libraries switched off (WINEDLLOVERRIDES, see cmake/windows_recording_tests.cmake).
// The program still starts, the camera list is empty, Media Foundation's writer says there is
// no encoder and the portable one takes its place.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "app/settings.h"
#include "platform/media_writer.h"
#include "platform/process.h"
#include "platform/video_devices.h"
#include "platform/windows/media_foundation.h"
#include "platform/windows/wide_text.h"
#include "recorder/camera_capture.h"
#include "tests/test_os.h"

namespace {

TEST(WithoutMediaFoundation, StartsWithNoCamerasAndNoEncoder) {
    HMODULE plat = LoadLibraryW(L"mfplat.dll");
    ASSERT_EQ(plat, nullptr) << "Media Foundation is there: run this test with it switched off";
    EXPECT_EQ(mf_functions(), nullptr);
    platform_process_start();

    VideoDeviceEntry entries[4];
    EXPECT_EQ(video_devices_list(entries, 4), 0);
    VideoDeviceEntry device = {};
    strcpy(device.id, "\\\\?\\usb#vid_0000&pid_0000#0#{e5323777-f976-4f5b-9b55-b94699c46e44}\\global");
    int w = -1, h = -1;
    bool up = true;
    EXPECT_EQ(video_stream_open(&device, &w, &h, &up), nullptr);
    g_settings.camera.store(3);
    EXPECT_EQ(camera_enumerate(), 0);
    EXPECT_EQ(g_settings.camera.load(), 0);

    const std::string folder = test_temp_folder("kelo-no-mf-");
    ASSERT_FALSE(folder.empty());
    const std::string path = folder + "\\kelo.mp4";
    MediaWriterError error = MEDIA_WRITER_OK;
    EXPECT_EQ(media_writer_create(path.c_str(), &error, MEDIA_WRITER_SYSTEM), nullptr);
    EXPECT_EQ(error, MEDIA_WRITER_NO_ENCODER);
    wchar_t wide[WIDE_PATH_UNITS];
    ASSERT_TRUE(wide_from_utf8(path.c_str(), wide, WIDE_PATH_UNITS));
    EXPECT_EQ(GetFileAttributesW(wide), INVALID_FILE_ATTRIBUTES) << "the refused writer left its file";
    // By default the portable writer records there all the same.
    error = MEDIA_WRITER_NO_ENCODER;
    MediaWriter* writer = media_writer_create(path.c_str(), &error);
    ASSERT_NE(writer, nullptr) << error;
    EXPECT_STREQ(media_writer_name(writer), "X264");
    EXPECT_EQ(media_writer_add_video_stream(writer, 320, 240, 30, 276480), 0);
    media_writer_release(writer);
    test_remove_tree(folder);
    platform_process_end();
}

}  // namespace
