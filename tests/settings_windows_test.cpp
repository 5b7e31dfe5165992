// The settings file where only Windows can test it: without APPDATA it lives in the current
// folder, and a save replaces a file that is already there (the C runtime's rename would not).
#include <gtest/gtest.h>

#include "tests/settings_fixture.h"

namespace {

TEST_F(SettingsFile, NoAppDataMeansTheCurrentFolder) {
    test_set_env("APPDATA", nullptr);
    std::string previous = test_current_folder();
    ASSERT_TRUE(test_change_folder(root));
    settings_load();
    EXPECT_STREQ(g_settings.path, "kelo.ini");
    g_settings.zoom = 3;
    settings_save();
    g_settings.zoom = 4;
    settings_save();
    std::ifstream in(std::filesystem::u8path(root + "\\kelo.ini"), std::ios::binary);
    std::string first;
    std::getline(in, first);
    EXPECT_EQ(first, "zoom=4\r");
    in.close();
    ASSERT_TRUE(test_change_folder(previous));
}

TEST_F(SettingsFile, PathUsesBackslashesUnderAppData) {
    settings_load();
    EXPECT_EQ(std::string(g_settings.path), root + "\\Morvanta\\kelo.ini");
    EXPECT_TRUE(platform_is_folder(folder().c_str()));
    for (int zoom : {1, 3, 0}) {
        g_settings.zoom = zoom;
        settings_save();
        EXPECT_EQ(read().substr(0, 8), "zoom=" + std::to_string(zoom) + "\r\n");
    }
    EXPECT_FALSE(platform_is_file((file() + ".tmp").c_str()));
}

}  // namespace
