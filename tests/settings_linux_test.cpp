// The settings file where only Linux can test it: an unchanged file kept (by its inode), a full
// disk, and the XDG fallbacks when APPDATA is not set.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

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
    // /dev/full accepts the open and fails every write: the rename must not happen.
    write("zoom=3\n");
    settings_load();
    ASSERT_EQ(symlink("/dev/full", (file() + ".tmp").c_str()), 0);
    g_settings.zoom = 1;
    settings_save();
    EXPECT_EQ(read(), "zoom=3\n");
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
