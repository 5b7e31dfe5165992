// The kelo program end to end on a virtual screen: exit codes, the snapshot, the settings
// file across a run ended by SIGTERM, timed recordings, the signals that end a recording, and
// a recording that loses its folder or its display.
#include <gtest/gtest.h>

#include <SDL.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
                        "sys=1\r\nmic=1\r\nencoder=auto\r\nout=" + out_folder + "\r\n"),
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

// The end requests from outside (Ctrl+C, a kill, a closed terminal or an ending session) all
// finish the running recording as an ordinary MP4 and end with 0.
TEST_F(KeloApp, EndSignalsFinishTheRunningRecording) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        std::string videos = root + "/rec" + std::to_string(signal_number);
        write_file(settings_path(), "out=" + videos + "\r\nsys=0\r\nmic=0\r\nfps=30\r\n");
        rec_test::Child p = kelo_start({"--record", "60"}, env);
        // Under way once its file is there (the window steps aside for it).
        for (int i = 0; i < 200 && run({"find", videos, "-name", "kelo-*.mp4"}).empty(); i++) usleep(100000);
        sleep(3);
        kill(p.pid, signal_number);
        ASSERT_EQ(kelo_wait(p, 30), 0);
        std::string files = run({"find", videos, "-name", "kelo-*.mp4"});
        ASSERT_FALSE(files.empty());
        std::string file = files.substr(0, files.find('\n'));
        double seconds = atof(run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                   "default=nw=1:nk=1", file})
                                  .c_str());
        EXPECT_GT(seconds, 2.0);
        EXPECT_LT(seconds, 5.0);
        // Finished as an ordinary MP4, its index up front (a short recording's fits there).
        EXPECT_TRUE(rec_test::finished_as_ordinary_mp4(file)) << file;
        const std::vector<std::string> boxes = rec_test::top_boxes(file);
        EXPECT_LT(std::find(boxes.begin(), boxes.end(), "moov"), std::find(boxes.begin(), boxes.end(), "mdat"));
    }
}

// A timed recording that fails says why on stderr and ends with a status scripts can tell
// apart from success, as soon as it has failed.
TEST_F(KeloApp, ATimedRecordingThatFailsSaysWhyAndExitsNonZero) {
    const std::string blocker = root + "/a-file";
    write_file(blocker, "not a folder");
    const std::string tiny = root + "/tiny";
    mkdir(tiny.c_str(), 0755);
    ASSERT_EQ(mount("tmpfs", tiny.c_str(), "tmpfs", 0, "size=16k"), 0) << "mounting a small tmpfs needs root";
    struct Case {
        std::string out;
        const char* says;
    } cases[] = {
        {blocker + "/videos", "kelo: the recording failed: CANNOT WRITE FILE"},
        {tiny, "kelo: the recording failed: WRITE FAILED"},
    };
    for (const Case& c : cases) {
        write_file(settings_path(), "out=" + c.out + "\r\nsys=0\r\nmic=0\r\n");
        rec_test::Child p = kelo_start({"--record", "30"}, env, true);
        const std::string said = read_all_output(p, 25);
        EXPECT_EQ(kelo_wait(p, 5), 16) << c.out;
        EXPECT_NE(said.find(c.says), std::string::npos) << said;
        EXPECT_TRUE(run({"find", c.out, "-name", "kelo-*.mp4"}).empty()) << "a file that holds nothing is removed";
    }
    umount2(tiny.c_str(), MNT_DETACH);
}

// The recordings folder deleted under a running recording: the file comes back at its name,
// whole, and the run succeeds. Where the folder cannot be made again, the run says the write
// failed instead of claiming a recording that exists nowhere.
TEST_F(KeloApp, AFolderDeletedWhileRecordingIsMadeAgain) {
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "a file now stands at the folder's name" : "folder deleted");
        const std::string videos = root + (blocked ? "/blocked" : "/deleted");
        write_file(settings_path(), "out=" + videos + "\r\nsys=0\r\nmic=0\r\nfps=30\r\n");
        rec_test::Child p = kelo_start({"--record", "5"}, env, true);
        std::string files;
        for (int i = 0; i < 200 && (files = run({"find", videos, "-name", "kelo-*.mp4"})).empty(); i++)
            usleep(100000);
        ASSERT_FALSE(files.empty());
        const std::string file = files.substr(0, files.find('\n'));
        sleep(2);
        run({"rm", "-rf", videos});
        if (blocked) write_file(videos, "in the way");
        const std::string said = read_all_output(p, 30);
        const int code = kelo_wait(p, 5);
        if (blocked) {
            EXPECT_EQ(code, 16);
            EXPECT_NE(said.find("kelo: the recording failed: WRITE FAILED"), std::string::npos) << said;
            continue;
        }
        EXPECT_EQ(code, 0) << said;
        ASSERT_TRUE(std::filesystem::is_regular_file(file)) << "the recording is back at " << file;
        double seconds = atof(run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                                   "default=nw=1:nk=1", file})
                                  .c_str());
        EXPECT_GT(seconds, 4.5) << "the whole recording, from its start";
        EXPECT_TRUE(rec_test::finished_as_ordinary_mp4(file)) << file;
    }
}

// The X server goes away mid-recording: the program finishes the file (with its complete index)
// before it ends, says so, and ends with a status of its own.
TEST_F(KeloApp, LosingTheDisplayFinishesTheRecording) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    rec_test::Child xvfb = rec_test::spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                            "1280x720x24", "-nolisten", "tcp", "+extension", "MIT-SHM"});
    close(fds[1]);
    char number[16] = {};
    ASSERT_GT(read(fds[0], number, sizeof number - 1), 0) << "Xvfb did not start";
    close(fds[0]);
    const std::string display = ":" + std::string(number, strcspn(number, "\n"));
    const std::string videos = root + "/lost";
    write_file(settings_path(), "out=" + videos + "\r\nsys=0\r\nmic=0\r\nfps=30\r\n");
    std::vector<std::string> own_env = env;
    own_env.push_back("DISPLAY=" + display);
    rec_test::Child p = kelo_start({"--record", "60"}, own_env, true);
    std::string files;
    for (int i = 0; i < 200 && (files = run({"find", videos, "-name", "kelo-*.mp4"})).empty(); i++) usleep(100000);
    ASSERT_FALSE(files.empty());
    const std::string file = files.substr(0, files.find('\n'));
    sleep(3);
    kill(xvfb.pid, SIGTERM);
    rec_test::wait_child(xvfb);
    const std::string said = read_all_output(p, 30);
    EXPECT_EQ(kelo_wait(p, 5), 17) << said;
    EXPECT_NE(said.find("kelo: lost the connection to the display"), std::string::npos) << said;
    EXPECT_NE(said.find("saved as " + file), std::string::npos) << said;
    double seconds = atof(run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                               "default=nw=1:nk=1", file})
                              .c_str());
    EXPECT_GT(seconds, 2.5);
    EXPECT_TRUE(rec_test::finished_as_ordinary_mp4(file)) << file;
}

}  // namespace
