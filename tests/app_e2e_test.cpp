// The kelo program end to end on a virtual screen: exit codes, the snapshot, the settings
// file across a run ended by SIGTERM, and a timed recording.
#include <gtest/gtest.h>

#include <SDL.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "tests/app_test_util.h"

namespace {

class KeloApp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(getenv("DISPLAY"), nullptr) << "run inside tools/with-servers.sh";
        root = make_temp_folder("app");
        appdata = root + "/appdata";
        mkdir(appdata.c_str(), 0755);
        mkdir((appdata + "/Morvanta").c_str(), 0755);
        env = {"APPDATA=" + appdata, "HOME=" + root};
    }
    void TearDown() override { remove_tree(root); }
    std::string settings_path() const { return appdata + "/Morvanta/kelo.ini"; }
    std::string root, appdata;
    std::vector<std::string> env;
};

Uint32 pixel_at(SDL_Surface* s, int x, int y) { return ((Uint32*)((Uint8*)s->pixels + y * s->pitch))[x] & 0xFFFFFF; }

TEST_F(KeloApp, SnapshotWritesTheWindowAndLeavesSettingsAlone) {
    const std::string crafted = "zoom=3\r\nfps=30\r\nwindow=100 100 700 600 0\r\nregion=5 5 300 200\r\n";
    write_file(settings_path(), crafted);
    std::string out = root + "/shot";
    mkdir(out.c_str(), 0755);
    rec_test::Child p = kelo_start({"--snapshot", out}, env);
    ASSERT_EQ(kelo_wait(p, 60), 0);
    EXPECT_EQ(read_file(settings_path()), crafted);

    SDL_Surface* loaded = SDL_LoadBMP((out + "/KELO.bmp").c_str());
    ASSERT_NE(loaded, nullptr) << SDL_GetError();
    SDL_Surface* bmp = SDL_ConvertSurfaceFormat(loaded, SDL_PIXELFORMAT_ARGB8888, 0);
    SDL_FreeSurface(loaded);
    // The stored placement is not applied in snapshot mode: the default 560 x 470.
    EXPECT_EQ(bmp->w, 560);
    EXPECT_EQ(bmp->h, 470);
    EXPECT_EQ(pixel_at(bmp, 20, 300), 0x0E0F11u);  // the background
    EXPECT_EQ(pixel_at(bmp, 20, 60), 0x090A0Cu);   // the caption strip
    SDL_FreeSurface(bmp);
}

TEST_F(KeloApp, ExitCodes) {
    rec_test::Child missing = kelo_start({"--snapshot", root + "/does/not/exist"}, env);
    EXPECT_EQ(kelo_wait(missing, 60), 15);
    rec_test::Child bad_driver = kelo_start({"--snapshot", root}, {"APPDATA=" + appdata, "SDL_VIDEODRIVER=no-such-driver"});
    EXPECT_EQ(kelo_wait(bad_driver, 30), 10);
}

TEST_F(KeloApp, SigtermSavesTheSettingsWithTheirLimits) {
    const std::string out_folder = root + "/Vidéos/録画 ü";
    write_file(settings_path(), "fps=45\r\nzoom=7\r\nregion=10 10 63 500\r\ncamera=-3\r\nout=" + out_folder +
                                    "\r\nwindow=-9000 -9000 600 500 0\r\nmic=1\r\n");
    rec_test::Child p = kelo_start({}, env);
    ASSERT_FALSE(wait_for_kelo_window(20).empty());
    kill(p.pid, SIGTERM);
    ASSERT_EQ(kelo_wait(p, 30), 0);

    std::string text = read_file(settings_path());
    EXPECT_NE(text.find("zoom=2\r\nfps=60\r\nclicks=1\r\nmarquee=1\r\ninvertpan=0\r\npanmod=alt\r\npip=1\r\nround=1\r\ncamera=0\r\n"
                        "sys=1\r\nmic=1\r\nout=" + out_folder + "\r\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("region="), std::string::npos);
    EXPECT_NE(text.find("\r\npane="), std::string::npos);
    // The off-screen placement was replaced: the window came up centred with the saved size.
    EXPECT_NE(text.find(" 600 500 0\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("window=-9000"), std::string::npos);
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
    }
}

// The timed run, as the run command makes it: a file of about the asked length, and the
// program's own window (placed in the middle of the screen) in none of its frames.
TEST_F(KeloApp, TimedRecordingMakesAFileWithoutTheWindowAndQuits) {
    std::string videos = root + "/rec";
    write_file(settings_path(), "out=" + videos + "\r\nsys=0\r\nmic=0\r\nzoom=0\r\nwindow=600 300 560 470 0\r\n");
    // A light desktop, so the window's dark face would stand out.
    ASSERT_EQ(run({"xsetroot", "-solid", "#7090b0"}), "");
    rec_test::Child p = kelo_start({"--record", "2"}, env);
    ASSERT_EQ(kelo_wait(p, 60), 0);
    std::string files = run({"find", videos, "-name", "kelo-*.mp4"});
    ASSERT_FALSE(files.empty()) << "no recording in " << videos;
    std::string file = files.substr(0, files.find('\n'));
    std::string duration = run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                        "default=nw=1:nk=1", file});
    double seconds = atof(duration.c_str());
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 3.5);
    int frames = 0;
    const std::vector<uint8_t> small = rec_test::decode_scaled(file, 192, 108, &frames);
    ASSERT_GT(frames, 30);
    for (int f = 0; f < frames; f++) {
        int dark = 0;
        for (size_t i = (size_t)f * 192 * 108 * 3; i < (size_t)(f + 1) * 192 * 108 * 3; i += 3)
            if (small[i] < 40 && small[i + 1] < 40 && small[i + 2] < 40) dark++;
        ASSERT_LT(dark, 20) << "the window shows in frame " << f;
    }
}

TEST_F(KeloApp, SigintFinishesTheRunningRecording) {
    std::string videos = root + "/rec";
    write_file(settings_path(), "out=" + videos + "\r\nsys=0\r\nmic=0\r\nfps=30\r\n");
    rec_test::Child p = kelo_start({"--record", "60"}, env);
    // Under way once its file is there (the window steps aside for it).
    for (int i = 0; i < 200 && run({"find", videos, "-name", "kelo-*.mp4"}).empty(); i++) usleep(100000);
    sleep(3);
    kill(p.pid, SIGINT);
    ASSERT_EQ(kelo_wait(p, 30), 0);
    std::string files = run({"find", videos, "-name", "kelo-*.mp4"});
    ASSERT_FALSE(files.empty());
    std::string file = files.substr(0, files.find('\n'));
    double seconds = atof(run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                       "default=nw=1:nk=1", file})
                              .c_str());
    EXPECT_GT(seconds, 2.0);
    EXPECT_LT(seconds, 5.0);
    // Finished as an ordinary MP4: one index up front, no movie fragments left.
    std::vector<std::string> boxes = rec_test::top_boxes(file);
    auto at = [&](const char* name) { return std::find(boxes.begin(), boxes.end(), name) - boxes.begin(); };
    EXPECT_EQ(at("moof"), (long)boxes.size());
    EXPECT_LT(at("moov"), at("mdat"));
    EXPECT_LT(at("mdat"), (long)boxes.size());
}

}  // namespace
