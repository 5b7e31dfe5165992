// The MP4 writers of Windows against the system. Media Foundation alone writes a short
// recording where the system has an H.264 encoder and an MP4 sink and refuses with "no encoder"
// where it has neither (Wine 8); the default choice and the portable writer write one
// everywhere, the portable one with the whole layout of three audio tracks. Refusals that
// belong to the file itself hold for every choice.
#include <gtest/gtest.h>

#include <windows.h>
#include <mfapi.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <objbase.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/media_writer.h"
#include "platform/process.h"
#include "platform/windows/wide_text.h"
#include "tests/test_os.h"

namespace {

std::wstring wide(const std::string& text) {
    static wchar_t buffer[WIDE_PATH_UNITS];
    return wide_from_utf8(text.c_str(), buffer, WIDE_PATH_UNITS) ? buffer : L"";
}

bool exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

// How many H.264 encoders the system offers, and what it answers when asked for an MP4 sink
// writer on `path` (the probe's file is removed again).
struct SystemEncoding {
    UINT32 h264_encoders = 0;
    HRESULT sink = E_FAIL;
};

SystemEncoding probe_system(const std::string& path) {
    SystemEncoding s;
    MFT_REGISTER_TYPE_INFO h264 = {MFMediaType_Video, MFVideoFormat_H264};
    IMFActivate** found = nullptr;
    if (SUCCEEDED(MFTEnumEx(MFT_CATEGORY_VIDEO_ENCODER, MFT_ENUM_FLAG_ALL, nullptr, &h264, &found, &s.h264_encoders))) {
        for (UINT32 i = 0; i < s.h264_encoders; i++) found[i]->Release();
        CoTaskMemFree(found);
    }
    IMFSinkWriter* writer = nullptr;
    s.sink = MFCreateSinkWriterFromURL(wide(path).c_str(), nullptr, nullptr, &writer);
    if (writer) writer->Release();
    DeleteFileW(wide(path).c_str());
    return s;
}

class WindowsMediaWriter : public ::testing::Test {
protected:
    static void SetUpTestSuite() { platform_process_start(); }
    static void TearDownTestSuite() { platform_process_end(); }
    void SetUp() override {
        folder = test_temp_folder("kelo-writer-");
        ASSERT_FALSE(folder.empty());
    }
    void TearDown() override { test_remove_tree(folder); }
    std::string folder;
};

// Writes two seconds of frames and a tone into each audio stream; true when all was taken.
bool write_two_seconds(MediaWriter* writer, const std::vector<int>& audio) {
    std::vector<uint32_t> frame(320 * 240);
    std::vector<int16_t> tone(480 * 2);
    for (int i = 0; i < 480; i++) tone[i * 2] = tone[i * 2 + 1] = (int16_t)((i % 48) < 24 ? 6000 : -6000);
    for (int f = 0; f < 60; f++) {
        for (uint32_t& p : frame) p = 0xFF000000u | (uint32_t)(f * 4) << 16 | 0x40u;
        if (media_writer_video_reserve(writer, f * 333333LL, 333333, f == 59) < 0) return false;
        if (!media_writer_write_video(writer, 0, frame.data(), 320 * 4, f * 333333LL, 333333)) return false;
        for (int a : audio)
            if (!media_writer_write_audio(writer, a, tone.data(), 480, f * 333333LL)) return false;
        Sleep(5);
    }
    return true;
}

// The first bytes of a file, as text.
std::string head_of(const std::string& path, size_t n) {
    std::ifstream f(wide(path).c_str(), std::ios::binary);
    std::string bytes(n, '\0');
    f.read(&bytes[0], (std::streamsize)n);
    bytes.resize((size_t)f.gcount());
    return bytes;
}

// Media Foundation alone: a short recording where the system can encode, read back through
// Media Foundation; where it cannot (Wine 8: no encoder at all, no MPEG-4 container), "no
// encoder" and no file, with the system's own answer named.
TEST_F(WindowsMediaWriter, MediaFoundationWritesWhereTheSystemCanOrSaysNoEncoder) {
    const std::string path = folder + "\\kelo-test.mp4";
    SystemEncoding system = probe_system(folder + "\\probe.mp4");
    std::printf("the system has %u H.264 encoders; an MP4 sink writer: 0x%08lx\n", system.h264_encoders,
                (unsigned long)system.sink);
    MediaWriterError error = MEDIA_WRITER_OK;
    MediaWriter* writer = media_writer_create(path.c_str(), &error, MEDIA_WRITER_SYSTEM);
    if (FAILED(system.sink) || system.h264_encoders == 0) {
        if (writer) {
            // The container is there but no encoder: the video stream is refused.
            EXPECT_EQ(media_writer_add_video_stream(writer, 320, 240, 30, 276480), -1);
            media_writer_finalize(writer);
            media_writer_release(writer);
        } else {
            EXPECT_EQ(error, MEDIA_WRITER_NO_ENCODER);
        }
        EXPECT_FALSE(exists(path)) << "a refused writer left its file behind";
        return;
    }
    ASSERT_NE(writer, nullptr) << error;
    EXPECT_STREQ(media_writer_name(writer), "MEDIA FOUNDATION");
    ASSERT_EQ(media_writer_add_video_stream(writer, 320, 240, 30, 276480), 0);
    const int audio = media_writer_add_audio_stream(writer, "System sound", true);
    ASSERT_GT(audio, 0);
    // The MPEG-4 sink takes one audio stream.
    EXPECT_EQ(media_writer_add_audio_stream(writer, "Microphone", false), -1);
    ASSERT_TRUE(media_writer_begin(writer));
    ASSERT_TRUE(write_two_seconds(writer, {audio}));
    ASSERT_TRUE(media_writer_finalize(writer));
    media_writer_release(writer);
    ASSERT_TRUE(exists(path));

    // Read back: every frame that was not dropped, and the audio stream.
    IMFSourceReader* reader = nullptr;
    ASSERT_EQ(MFCreateSourceReaderFromURL(wide(path).c_str(), nullptr, &reader), S_OK);
    int frames = 0;
    for (;;) {
        DWORD flags = 0;
        IMFSample* sample = nullptr;
        if (FAILED(reader->ReadSample((DWORD)MF_SOURCE_READER_FIRST_VIDEO_STREAM, 0, nullptr, &flags, nullptr, &sample)))
            break;
        if (sample) {
            frames++;
            sample->Release();
        }
        if (flags & MF_SOURCE_READERF_ENDOFSTREAM) break;
    }
    IMFMediaType* type = nullptr;
    EXPECT_EQ(reader->GetNativeMediaType((DWORD)MF_SOURCE_READER_FIRST_AUDIO_STREAM, 0, &type), S_OK);
    if (type) type->Release();
    reader->Release();
    EXPECT_GE(frames, 50);
}

// The default choice writes a file wherever the program runs: with Media Foundation where it
// starts and takes the streams, else with the portable writer. Three audio streams (the mix and
// both sources) are more than the MPEG-4 sink takes, so the portable writer has them all; the
// name says which writer made the file.
TEST_F(WindowsMediaWriter, EveryChoiceButMediaFoundationAloneWritesTheWholeLayout) {
    struct Case {
        MediaWriterChoice choice;
        int audio_streams;
    } cases[] = {{MEDIA_WRITER_AUTO, 1}, {MEDIA_WRITER_AUTO, 3}, {MEDIA_WRITER_PORTABLE, 3}};
    const bool system_encodes = [&] {
        SystemEncoding system = probe_system(folder + "\\probe.mp4");
        return SUCCEEDED(system.sink) && system.h264_encoders > 0;
    }();
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = folder + "\\choice-" + std::to_string(n++) + ".mp4";
        MediaWriterError error = MEDIA_WRITER_NO_ENCODER;
        MediaWriter* writer = media_writer_create(path.c_str(), &error, c.choice);
        ASSERT_NE(writer, nullptr) << error;
        ASSERT_EQ(media_writer_add_video_stream(writer, 320, 240, 30, 276480), 0);
        std::vector<int> audio;
        const char* labels[] = {"System sound and microphone", "System sound", "Microphone"};
        for (int i = 0; i < c.audio_streams; i++) {
            audio.push_back(media_writer_add_audio_stream(writer, labels[i], i == 0));
            EXPECT_EQ(audio.back(), i + 1) << labels[i];
        }
        ASSERT_TRUE(media_writer_begin(writer));
        const bool media_foundation = c.choice == MEDIA_WRITER_AUTO && system_encodes && c.audio_streams == 1;
        EXPECT_STREQ(media_writer_name(writer), media_foundation ? "MEDIA FOUNDATION" : "X264") << n;
        ASSERT_TRUE(write_two_seconds(writer, audio)) << n;
        ASSERT_TRUE(media_writer_finalize(writer)) << n;
        EXPECT_GE(media_writer_video_frames(writer) + media_writer_dropped_video_frames(writer), 60) << n;
        EXPECT_GE(media_writer_video_frames(writer), 30) << n;
        media_writer_release(writer);
        EXPECT_EQ(head_of(path, 8).substr(4), "ftyp") << path;
    }
}

TEST_F(WindowsMediaWriter, FileRefusalsComeBeforeTheEncoder) {
    // An existing file is never replaced.
    const std::string taken = folder + "\\taken.mp4";
    { std::ofstream(wide(taken).c_str()) << "keep me"; }
    MediaWriterError error = MEDIA_WRITER_OK;
    for (MediaWriterChoice choice : {MEDIA_WRITER_AUTO, MEDIA_WRITER_SYSTEM, MEDIA_WRITER_PORTABLE}) {
        error = MEDIA_WRITER_OK;
        EXPECT_EQ(media_writer_create(taken.c_str(), &error, choice), nullptr) << choice;
        EXPECT_EQ(error, MEDIA_WRITER_FILE_EXISTS) << choice;
    }
    std::ifstream kept(wide(taken).c_str());
    std::string content;
    std::getline(kept, content);
    EXPECT_EQ(content, "keep me");

    const std::string cases[] = {folder + "\\no such folder\\x.mp4", std::string("bad\xff\xfe.mp4")};
    for (const std::string& path : cases) {
        error = MEDIA_WRITER_OK;
        EXPECT_EQ(media_writer_create(path.c_str(), &error), nullptr) << path;
        EXPECT_EQ(error, MEDIA_WRITER_CANNOT_CREATE_FILE) << path;
    }
    error = MEDIA_WRITER_OK;
    EXPECT_EQ(media_writer_create(nullptr, &error), nullptr);
    EXPECT_EQ(error, MEDIA_WRITER_CANNOT_CREATE_FILE);
}

TEST(WindowsMediaWriterHandles, NullWriterDoesNothing) {
    uint32_t pixel = 0;
    int16_t sample[2] = {};
    EXPECT_EQ(media_writer_add_video_stream(nullptr, 64, 64, 30, 1000), -1);
    EXPECT_EQ(media_writer_add_audio_stream(nullptr, "x", true), -1);
    EXPECT_FALSE(media_writer_begin(nullptr));
    EXPECT_FALSE(media_writer_write_video(nullptr, 0, &pixel, 4, 0, 1));
    EXPECT_FALSE(media_writer_write_audio(nullptr, 1, sample, 1, 0));
    EXPECT_EQ(media_writer_dropped_video_frames(nullptr), 0);
    media_writer_end_at(nullptr, 5);
    EXPECT_FALSE(media_writer_finalize(nullptr));
    EXPECT_EQ(media_writer_index_placement(nullptr), 0);
    EXPECT_EQ(media_writer_name(nullptr), nullptr);
    media_writer_release(nullptr);
}

}  // namespace
