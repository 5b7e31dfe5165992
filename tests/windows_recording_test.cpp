// Whole recordings through the controller with the Windows backends (desktop capture, MP4
// writers, WASAPI, webcam). By default a recording ends idle with its file everywhere; with
// Media Foundation alone it does so where the system can encode MP4, and where it cannot
// (Wine 8: no H.264 encoder, no MPEG-4 container) it ends with the writer's status text, the
// desktop capture in front of it having worked.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/windows/wide_text.h"
#include "recorder/recorder.h"
#include "tests/test_os.h"

namespace {

std::wstring wide(const std::string& text) {
    static wchar_t buffer[WIDE_PATH_UNITS];
    return wide_from_utf8(text.c_str(), buffer, WIDE_PATH_UNITS) ? buffer : L"";
}

// Whether the system can write an MP4 file with H.264 at all.
bool system_writes_mp4(const std::string& folder) {
    MFT_REGISTER_TYPE_INFO h264 = {MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** found = nullptr;
    UINT32 encoders = 0;
    if (SUCCEEDED(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_ALL, nullptr, &h264, &found, &encoders))) {
        for (UINT32 i = 0; i < encoders; i++) found[i]->Release();
        CoTaskMemFree(found);
    }
    const std::wstring probe = wide(folder + "\\probe.mp4");
    IMFSinkWriter* writer = nullptr;
    HRESULT hr = MFCreateSinkWriterFromURL(probe.c_str(), nullptr, nullptr, &writer);
    if (writer) writer->Release();
    DeleteFileW(probe.c_str());
    std::printf("H.264 encoders: %u, MP4 sink writer: 0x%08lx\n", encoders, (unsigned long)hr);
    return encoders > 0 && SUCCEEDED(hr);
}

int files_in(const std::string& folder) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(wide(folder + "\\*.mp4").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do n++;
    while (FindNextFileW(find, &data));
    FindClose(find);
    return n;
}

bool wait_until_inactive(double seconds) {
    double until = platform_monotonic_seconds() + seconds;
    while (recording_is_active() && platform_monotonic_seconds() < until) Sleep(20);
    return !recording_is_active();
}

// Records about a second with both sources (three audio tracks) and returns when it ended.
void record_a_second() {
    recording_start(1.0f);
    double until = platform_monotonic_seconds() + 30;
    while (g_recorder.frames.load() < 30 && recording_is_active() && platform_monotonic_seconds() < until) Sleep(20);
    recording_stop();
    ASSERT_TRUE(wait_until_inactive(30));
    recording_join();
}

TEST(WindowsRecording, EachEncoderChoiceEndsWithItsFileOrTheEncodersStatusText) {
    platform_process_start();
    const std::string folder = test_temp_folder("kelo-recording-");
    ASSERT_FALSE(folder.empty());
    ASSERT_LT(folder.size(), sizeof g_settings.out);
    strcpy(g_settings.out, folder.c_str());
    g_settings.fps.store(30);
    g_settings.sys.store(1);
    g_settings.mic.store(1);
    g_settings.pip.store(1);
    const bool system_encodes = system_writes_mp4(folder);

    // The default: the whole layout (the mix and both sources) is more than Media Foundation's
    // MPEG-4 sink takes, so the portable writer makes the file, on any system.
    g_settings.encoder.store(MEDIA_WRITER_AUTO);
    record_a_second();
    EXPECT_EQ(g_recorder.state.load(), REC_IDLE) << g_recorder.status;
    // (How many of the slots got a frame depends on the machine's load: the benchmark's business.)
    EXPECT_GT(g_recorder.frames.load(), 0);
    EXPECT_STREQ(g_recorder.writer_name.load(), "X264");
    EXPECT_EQ(files_in(folder), 1);

    // Media Foundation alone: its file with the mix as the one sound track where the system
    // can encode, else its status text and no file.
    g_settings.encoder.store(MEDIA_WRITER_SYSTEM);
    record_a_second();
    if (system_encodes) {
        EXPECT_EQ(g_recorder.state.load(), REC_IDLE) << g_recorder.status;
        EXPECT_STREQ(g_recorder.writer_name.load(), "MEDIA FOUNDATION");
        EXPECT_EQ(files_in(folder), 2);
    } else {
        EXPECT_EQ(g_recorder.state.load(), REC_FAILED);
        EXPECT_STREQ(g_recorder.status, REC_TEXT_NO_H264);
        EXPECT_EQ(g_recorder.capture_rect.valid.load(), 0);
        EXPECT_EQ(files_in(folder), 1) << "a failed recording left a file";
    }
    test_remove_tree(folder);
    platform_process_end();
}

}  // namespace
