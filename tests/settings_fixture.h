// The settings tests' fixture: APPDATA pointed at a fresh folder whose name is not ASCII,
// and the settings file read and written directly, by UTF-8 path.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/settings.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/test_os.h"

class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        temp = test_temp_folder("kelo-settings");
        ASSERT_FALSE(temp.empty());
        // Letters from three scripts and a blank: the path must reach the system intact.
        root = temp + PLATFORM_PATH_SEPARATOR + "Zoë 設定 Ωmega";
        ASSERT_TRUE(platform_create_folder(root.c_str()));
        test_set_env("APPDATA", root.c_str());
        settings_set_placement_sources(nullptr, nullptr);
        settings_set_read_only(false);
    }
    void TearDown() override { test_remove_tree(temp); }
    std::string folder() const { return root + PLATFORM_PATH_SEPARATOR + "Morvanta"; }
    std::string file() const { return folder() + PLATFORM_PATH_SEPARATOR + "kelo.ini"; }
    void write(const std::string& text) {
        platform_create_folder(folder().c_str());
        std::ofstream(std::filesystem::u8path(file()), std::ios::binary) << text;
    }
    std::string read() const {
        std::ifstream in(std::filesystem::u8path(file()), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string temp;
    std::string root;
};
