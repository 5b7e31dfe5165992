// The settings file where only Linux can test it: an unchanged file kept (by its inode), a full
// disk, links and special files planted at its names, a region reaching past the desktop, and
// the XDG fallbacks when APPDATA is not set.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/display.h"
#include "tests/settings_fixture.h"

namespace {

// A save whose bytes are already on disk leaves the file alone (the same inode, never
// replaced); any difference, a hand edit or a missing file is written.
TEST_F(SettingsFile, IdenticalBytesAreNotWrittenAgain) {
    settings_load();
    settings_save();
    auto inode = [&] {
        struct stat st{};
        return stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const ino_t first = inode();
    ASSERT_NE(first, 0u);
    const std::string text = read();
    for (int i = 0; i < 5; i++) settings_save();
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(read(), text);

    g_settings.mic = 1;
    settings_save();
    EXPECT_NE(inode(), first);
    EXPECT_NE(read().find("mic=1\r\n"), std::string::npos);
    g_settings.mic = 0;
    settings_save();
    EXPECT_EQ(read(), text);

    const ino_t before_edit = inode();
    write(text + "# a hand-written line\r\n");
    settings_save();
    EXPECT_EQ(read(), text);
    EXPECT_NE(inode(), before_edit);
    write(text.substr(0, text.size() - 1));  // one byte short
    settings_save();
    EXPECT_EQ(read(), text);
    unlink(file().c_str());
    settings_save();
    EXPECT_EQ(read(), text);
}

TEST_F(SettingsFile, FullDiskKeepsThePreviousFile) {
    // A folder on a tiny file system, filled up to the last few bytes: the new file cannot be
    // written whole, so the previous one must stay and nothing be left beside it.
    write("zoom=3\n");
    ASSERT_EQ(mount("tmpfs", folder().c_str(), "tmpfs", 0, "size=64k"), 0) << "mounting a small tmpfs needs root";
    write("zoom=3\n");
    {
        std::ofstream filler(folder() + "/filler", std::ios::binary);
        std::string block(4096, 'x');
        while (filler.write(block.data(), (std::streamsize)block.size())) {}
    }
    struct stat st{};
    settings_load();
    g_settings.zoom = 1;
    settings_save();
    EXPECT_EQ(read(), "zoom=3\n");
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder())) {
        (void)entry;
        entries++;
    }
    EXPECT_EQ(entries, 2) << "kelo.ini and the filler only";
    EXPECT_EQ(stat(file().c_str(), &st), 0);
    umount2(folder().c_str(), MNT_DETACH);
}

// A link planted where the new file would go (the old fixed name, or a guess at any other)
// must never lead the save into someone else's file, and the settings file stays a file.
TEST_F(SettingsFile, PlantedLinksAreNeverFollowed) {
    const std::string victim = temp + "/bashrc";
    std::ofstream(victim) << "export PATH=/usr/bin\n";
    settings_load();
    ASSERT_EQ(symlink(victim.c_str(), (file() + ".tmp").c_str()), 0);
    g_settings.zoom = 4;
    settings_save();
    std::ifstream in(victim);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_EQ(content.str(), "export PATH=/usr/bin\n");
    struct stat st{};
    ASSERT_EQ(lstat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read().substr(0, 8), "zoom=4\r\n");
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// What stands at the settings file's name is read only when it is a regular file of a sane
// size: an endless device or a pipe without a writer must neither hold up the start nor feed
// it. Each load runs in a child process that must end within seconds.
TEST_F(SettingsFile, OnlyRegularFilesAreRead) {
    const std::string fifo = temp + "/pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = temp + "/big.ini";
    {
        std::ofstream out(big, std::ios::binary);
        for (int i = 0; i < 200000; i++) out << "zoom=1\r\n";
    }
    const std::string small = temp + "/small.ini";
    std::ofstream(small) << "zoom=3\r\n";
    struct Case {
        std::string target;
        int zoom;
    } cases[] = {{"/dev/zero", 2}, {"/dev/urandom", 2}, {fifo, 2}, {temp, 2}, {big, 2}, {small, 3}};
    ASSERT_TRUE(platform_create_folder(folder().c_str()));
    for (const Case& c : cases) {
        unlink(file().c_str());
        ASSERT_EQ(symlink(c.target.c_str(), file().c_str()), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            settings_load();
            _exit(g_settings.zoom);
        }
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 1000 && !ended; i++) {
            ended = waitpid(child, &status, WNOHANG) == child;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!ended) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(ended) << c.target << ": the start was held up";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.zoom) << c.target;
    }
}

// A region reaching past the desktop is cut to the part on it (sums in 64 bits), and one left
// too small is off; the numbers of the file once made a 1920x1920 black recording.
TEST_F(SettingsFile, RegionIsKeptOnTheDesktop) {
    PlatformMonitor m[4];
    ASSERT_EQ(platform_monitors(m, 4), 1);
    ASSERT_EQ(m[0].w, 1920);
    ASSERT_EQ(m[0].h, 1080);
    struct Case {
        const char* line;
        CaptureRegion region;
    } cases[] = {
        {"region=1900 1060 2147483647 2147483647", {0, 1900, 1060, 20, 20}},
        {"region=1000 500 2147483647 2147483647", {1, 1000, 500, 920, 580}},
        {"region=-2147483648 -2147483648 2147483647 2147483647", {0, 0, 0, 0, 0}},
        {"region=-100 -100 5000 5000", {1, 0, 0, 1920, 1080}},
        {"region=100 100 640 480", {1, 100, 100, 640, 480}},
        {"region=5000 5000 640 480", {0, 5000, 5000, 0, 0}},
    };
    for (const Case& c : cases) {
        write(std::string(c.line) + "\r\n");
        settings_load();
        const CaptureRegion& r = g_settings.region;
        EXPECT_EQ(r.enabled, c.region.enabled) << c.line;
        if (c.region.enabled || r.enabled) {
            EXPECT_EQ(r.x, c.region.x) << c.line;
            EXPECT_EQ(r.y, c.region.y) << c.line;
            EXPECT_EQ(r.w, c.region.w) << c.line;
            EXPECT_EQ(r.h, c.region.h) << c.line;
        }
    }
}

TEST_F(SettingsFile, NoConfigFolderFallsBackToCurrentDirectory) {
    test_set_env("APPDATA", nullptr);
    test_set_env("XDG_CONFIG_HOME", nullptr);
    std::string home = test_get_env("HOME");
    test_set_env("HOME", nullptr);
    settings_load();
    EXPECT_STREQ(g_settings.path, "kelo.ini");
    if (!home.empty()) test_set_env("HOME", home.c_str());
    test_set_env("XDG_CONFIG_HOME", root.c_str());
    settings_load();
    EXPECT_EQ(std::string(g_settings.path), root + "/Morvanta/kelo.ini");
    test_set_env("XDG_CONFIG_HOME", nullptr);
}

}  // namespace
