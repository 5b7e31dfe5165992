// The settings file: defaults, limits, pattern order, line pieces, and safe rewriting, in a
// settings folder whose path is not ASCII.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "tests/settings_fixture.h"

namespace {

// A load with no file takes each value from the built-in defaults, and the save after it pins the
// complete text. A new key, a changed order or a different line ending therefore has to be
// reflected in the expected string too.
TEST_F(SettingsFile, MissingFileGivesDefaultsAndFirstSaveWritesEveryKey) {
    settings_load();
    EXPECT_EQ(g_settings.fps, 60);
    EXPECT_EQ(g_settings.clicks, 1);
    EXPECT_EQ(g_settings.marquee, 1);
    EXPECT_EQ(g_settings.invertpan, 0);
    EXPECT_EQ(g_settings.pip, 1);
    EXPECT_EQ(g_settings.round, 1);
    EXPECT_EQ(g_settings.camera, 0);
    EXPECT_EQ(g_settings.sys, 1);
    EXPECT_EQ(g_settings.mic, 0);
    EXPECT_EQ(g_settings.encoder, MEDIA_WRITER_AUTO);
    EXPECT_EQ(g_settings.zoom, 2);
    EXPECT_STREQ(g_settings.out, "");
    EXPECT_FALSE(g_settings.has_window);
    EXPECT_FALSE(g_settings.has_pane);
    // Loading fills in the path even though no file exists there yet, which is what lets the later
    // save create it.
    EXPECT_EQ(std::string(g_settings.path), file());

    // These functions supply the placements at save time. The window's sixth value, true, has no
    // counterpart in the record: the expected line is four numbers and one flag, 0 0 560 470 0.
    settings_set_placement_sources([] { return WindowPlacement{0, 0, 560, 470, false, true}; },
                                   [] { return PanelPlacement{300, 70, false, false, 0, 0, 0, 0}; });
    settings_save();
    EXPECT_EQ(read(),
              "zoom=2\r\nfps=60\r\nclicks=1\r\nmarquee=1\r\ninvertpan=0\r\npanmod=alt\r\npip=1\r\nround=1\r\ncamera=0\r\n"
              "sys=1\r\nmic=0\r\nencoder=auto\r\nout=\r\nwindow=0 0 560 470 0\r\npane=300 70 0 0 0 0 0 0\r\n");
}

// Unlike the pan modifier, an unknown encoder name resets the choice: portable followed by x264
// ends as auto, not portable.
TEST_F(SettingsFile, EncoderChoiceByNameAndBackUnchanged) {
    struct Case {
        const char* line;
        MediaWriterChoice choice;
        const char* written;
    } cases[] = {
        {"encoder=auto\r\n", MEDIA_WRITER_AUTO, "encoder=auto\r\n"},
        {"encoder=mf\r\n", MEDIA_WRITER_SYSTEM, "encoder=mf\r\n"},
        {"encoder=portable\n", MEDIA_WRITER_PORTABLE, "encoder=portable\r\n"},
        // Unknown names, other spellings and numbers are the default.
        {"encoder=MF\r\n", MEDIA_WRITER_AUTO, "encoder=auto\r\n"},
        {"encoder= mf\r\n", MEDIA_WRITER_AUTO, "encoder=auto\r\n"},
        {"encoder=1\r\n", MEDIA_WRITER_AUTO, "encoder=auto\r\n"},
        {"encoder=\r\n", MEDIA_WRITER_AUTO, "encoder=auto\r\n"},
        {"encoder=portable\r\nencoder=x264\r\n", MEDIA_WRITER_AUTO, "encoder=auto\r\n"},
    };
    // Each case loads over the settings left by the previous one. The MF case follows portable, so
    // its auto result also shows that a load starts from the defaults rather than from old values.
    for (const Case& c : cases) {
        write(c.line);
        settings_load();
        EXPECT_EQ(g_settings.encoder, c.choice) << c.line;
        settings_save();
        // Searching for the mic line together with the encoder line pins their order and line
        // endings, not just the word that was written.
        EXPECT_NE(read().find(std::string("\r\nmic=0\r\n") + c.written), std::string::npos) << c.line << read();
    }
}

// Out-of-range values are refused, not clamped: after zoom=7 the zoom is the default 2, not 4. A
// value without digits must not count as 0 either, since 0 is a valid zoom. Blanks and a plus sign
// may precede the number, but a blank before the key, or capitals in it, make the line unknown.
// Reading stops where the number ends, so "30 60" gives 30.
TEST_F(SettingsFile, LimitsAndLastLineWins) {
    struct Case {
        const char* lines;
        int zoom, fps, camera;
    } cases[] = {
        {"fps=45\n", 2, 60, 0},
        {"fps=30\n", 2, 30, 0},
        {"zoom=7\n", 2, 60, 0},
        {"zoom=-1\n", 2, 60, 0},
        {"zoom=3\nzoom=1\n", 1, 60, 0},
        {"zoom= +4\n", 4, 60, 0},
        {"camera=-3\n", 2, 60, 0},
        {"camera=5\r\n", 2, 60, 5},
        {"zoom=99999999999999999999\n", 2, 60, 0},  // saturates, so it is out of range, not 0..4 by wrapping
        {"fps=\nzoom=x\nZOOM=1\n zoom=1\n", 2, 60, 0},
        {"zoom=1junk\nfps=30 60\n", 1, 30, 0},
    };
    for (const Case& c : cases) {
        write(c.lines);
        settings_load();
        // All three values are compared in each case, so a refused value for one key must also
        // leave the others alone.
        EXPECT_EQ(g_settings.zoom, c.zoom) << c.lines;
        EXPECT_EQ(g_settings.fps, c.fps) << c.lines;
        EXPECT_EQ(g_settings.camera, c.camera) << c.lines;
    }
}

// The pan modifier is a word; one the program does not know leaves the last one read.
TEST_F(SettingsFile, PanModifierWords) {
    struct Case {
        const char* lines;
        int32_t panmod;
        const char* written;
    } cases[] = {
        {"", PAN_MOD_ALT, "alt"},
        {"panmod=super\r\n", PAN_MOD_SUPER, "super"},
        {"panmod=ctrl+alt\n", PAN_MOD_CTRL_ALT, "ctrl+alt"},
        {"panmod=alt\n", PAN_MOD_ALT, "alt"},
        {"panmod=super\npanmod=hyper\n", PAN_MOD_SUPER, "super"},
        {"panmod=Super\n", PAN_MOD_ALT, "alt"},
        {"panmod=super \n", PAN_MOD_ALT, "alt"},
        {"panmod=\n", PAN_MOD_ALT, "alt"},
    };
    // Words match exactly: a capital letter or a trailing blank makes "super" unknown. With no
    // earlier valid line in the same file, the result is then the default alt, even right after a
    // case that loaded super.
    for (const Case& c : cases) {
        write(c.lines);
        settings_load();
        EXPECT_EQ(g_settings.panmod, c.panmod) << c.lines;
        settings_save();
        EXPECT_NE(read().find(std::string("\r\ninvertpan=0\r\npanmod=") + c.written + "\r\npip="), std::string::npos)
            << c.lines;
    }
}

TEST_F(SettingsFile, RegionWindowAndPaneRecords) {
    write("region=10 10 63 500\r\nwindow=-2000 5 800 600 1\r\npane=12.5 -3 1 1 100 200 300 400\r\n");
    settings_load();
    // A width of 63 is one below the smallest accepted size of 64, so the region is off, yet the
    // width that was read stays in the settings.
    EXPECT_EQ(g_settings.region.enabled, 0);
    EXPECT_EQ(g_settings.region.w, 63);
    EXPECT_TRUE(g_settings.has_window);
    EXPECT_EQ(g_settings.window.x, -2000);
    EXPECT_TRUE(g_settings.window.maximized);
    EXPECT_TRUE(g_settings.has_pane);
    EXPECT_FLOAT_EQ(g_settings.pane.docked_x, 12.5f);
    EXPECT_TRUE(g_settings.pane.open && g_settings.pane.detached);
    EXPECT_EQ(g_settings.pane.window_h, 400);

    settings_save();  // no placement sources: the loaded records are written back
    std::string text = read();
    // The region line is read but not written back, while the window and pane records survive the
    // round trip.
    EXPECT_EQ(text.find("region="), std::string::npos);
    EXPECT_NE(text.find("window=-2000 5 800 600 1\r\n"), std::string::npos);
    EXPECT_NE(text.find("pane=12.5 -3 1 1 100 200 300 400\r\n"), std::string::npos);

    // A region reaching off the desktop keeps the part on it.
    write("region=-100 20 640 64\nregion=1 2 3\npane=nan 1 0 0 0 0 0 0\npane=1 2 0 0 0 0 0\n");
    // The region spans x from -100 to 540, so cutting it at 0 leaves a width of 540. The second
    // region line has three numbers instead of four and does not disturb the first.
    settings_load();
    EXPECT_EQ(g_settings.region.enabled, 1);
    EXPECT_EQ(g_settings.region.x, 0);
    EXPECT_EQ(g_settings.region.w, 540);
    // One pane line holds nan and the other has seven of the eight numbers, so neither counts. The
    // flag was true after the previous load, so loading must also clear it.
    EXPECT_FALSE(g_settings.has_pane);
}

TEST_F(SettingsFile, OutputFolderSurvivesLoadAndSave) {
    // 200 two-byte letters: 400 bytes, more than one 291-byte piece of a line.
    std::string long_path = "/home/žofia/";
    while (long_path.size() < 400) long_path += "é";
    for (const std::string& path : {std::string("/home/José/Vidéos/録画"), long_path}) {
        write("out=" + path + "\r\nzoom=1\r\n");
        settings_load();
        EXPECT_EQ(std::string(g_settings.out), path);
        // The key on the next line still counts, so a folder longer than one piece must not
        // swallow what follows it.
        EXPECT_EQ(g_settings.zoom, 1);
        settings_save();
        EXPECT_NE(read().find("out=" + path + "\r\n"), std::string::npos);
    }
    // Beyond 259 UTF-16 units the folder stops at the last whole character that fits;
    // invalid bytes become U+FFFD.
    write("out=" + std::string(300, 'a') + "\n");
    settings_load();
    EXPECT_EQ(std::string(g_settings.out), std::string(259, 'a'));
    // The literal is split because a hex escape takes as many digits as it can: without the break,
    // the b would become part of the escape.
    write("out=a\xff" "b\n");
    settings_load();
    EXPECT_EQ(std::string(g_settings.out), "a\xEF\xBF\xBD" "b");
}

// "clicks=5" is 8 bytes, and 283 blanks bring it to exactly 291, so "zoom=0" begins the next piece
// and is read as a key.
TEST_F(SettingsFile, LongLinesAreReadInPieces) {
    // A 291-byte piece of blanks ends the first line; the rest of the physical line is a line of its own.
    write("clicks=5" + std::string(283, ' ') + "zoom=0\nmic=1" + std::string(400, 'x') + "\n");
    settings_load();
    EXPECT_EQ(g_settings.clicks, 5);
    EXPECT_EQ(g_settings.zoom, 0);
    // This line has 405 bytes. Its first piece starts with mic=1, where the number stops at the
    // first x; the remaining 114 bytes are only x and match no key.
    EXPECT_EQ(g_settings.mic, 1);
}

TEST_F(SettingsFile, ANulByteEndsItsLine) {
    // Text after a NUL starts a line of its own: it never joins the folder, and a key there counts.
    using namespace std::string_literals;  // the literals' own lengths, NUL included
    // Without the s suffix the text would be converted from a plain pointer and stop at the first
    // NUL, so the bytes after it would not reach the file.
    write("out=/home/ann/Videos\0/etc\r\nzoom=1\r\n"s);
    settings_load();
    EXPECT_EQ(std::string(g_settings.out), "/home/ann/Videos");
    EXPECT_EQ(g_settings.zoom, 1);
    write("out=/srv/a\0zoom=3\n"s);
    settings_load();
    EXPECT_EQ(std::string(g_settings.out), "/srv/a");
    EXPECT_EQ(g_settings.zoom, 3);
}

// Placements are clamped to -16384..16384 instead of being refused like an out-of-range zoom: a
// width of 99999 becomes 16384. The same bounds hold for the pane's fractional position, where
// 1e30 also becomes 16384.
TEST_F(SettingsFile, NumbersStayWithinWhatTheyCanMean) {
    write("window=2147483647 -2147483648 99999 2147483647 0\npane=1e30 -1e30 1 0 -2147483648 0 2147483647 5\n");
    settings_load();
    EXPECT_EQ(g_settings.window.x, 16384);
    EXPECT_EQ(g_settings.window.y, -16384);
    EXPECT_EQ(g_settings.window.w, 16384);
    EXPECT_EQ(g_settings.window.h, 16384);
    EXPECT_FLOAT_EQ(g_settings.pane.docked_x, 16384.0f);
    EXPECT_FLOAT_EQ(g_settings.pane.docked_y, -16384.0f);
    EXPECT_EQ(g_settings.pane.window_x, -16384);
    EXPECT_EQ(g_settings.pane.window_w, 16384);
}

TEST_F(SettingsFile, SaveNeverLeavesAPartialFileAndReadOnlyWritesNothing) {
    write("zoom=4\n");
    settings_load();
    settings_set_read_only(true);
    g_settings.zoom = 0;
    settings_save();
    EXPECT_EQ(read(), "zoom=4\n");

    settings_set_read_only(false);
    // The change made while read-only stayed in memory, so this save writes zoom=0 without setting
    // it again.
    settings_save();
    EXPECT_EQ(read().substr(0, 8), "zoom=0\r\n");
    // Nothing is left beside the file.
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::u8path(folder()))) {
        EXPECT_EQ(entry.path().filename(), std::filesystem::path("kelo.ini"));
        entries++;
    }
    EXPECT_EQ(entries, 1);
}

// Random files: garbage bytes, NUL bytes, huge lines and numbers. Loading must keep every limit.
TEST_F(SettingsFile, RandomFilesKeepTheLimits) {
    // The fixed seed makes each run produce the same files, so a failure can be repeated.
    std::mt19937 rng(12345);
    const char* keys[] = {"zoom=", "fps=", "camera=", "out=", "region=", "window=", "pane=", "mic=", "clicks="};
    const int runs = 3000;
    for (int run = 0; run < runs; run++) {
        std::string text;
        int lines = rng() % 12;
        for (int l = 0; l < lines; l++) {
            if (rng() % 3) text += keys[rng() % 9];
            // About one line in eight may reach 899 bytes, which spans several 291-byte pieces;
            // the others stay below 40.
            int len = rng() % (rng() % 8 == 0 ? 900 : 40);
            for (int i = 0; i < len; i++) {
                switch (rng() % 6) {
                // A random byte can itself be a NUL, a carriage return or a newline, so one
                // generated line may be read as several.
                case 0: text += char(rng() % 256); break;
                case 1: text += ' '; break;
                case 2: text += "-99999999999"[rng() % 12]; break;
                default: text += char('0' + rng() % 10); break;
                }
            }
            text += rng() % 4 ? "\r\n" : "\n";
        }
        write(text);
        settings_load();
        ASSERT_GE(g_settings.zoom, 0);
        ASSERT_LE(g_settings.zoom, 4);
        ASSERT_TRUE(g_settings.fps == 30 || g_settings.fps == 60);
        ASSERT_GE(g_settings.camera, 0);
        // The size is checked only for an enabled region, because a refused one keeps the small
        // numbers it was read with.
        if (g_settings.region.enabled) {
            ASSERT_TRUE(g_settings.region.w >= 64 && g_settings.region.h >= 64);
        }
        // A length below the buffer size proves that the terminating zero lies inside the buffer.
        ASSERT_LT(strlen(g_settings.out), sizeof g_settings.out);
        ASSERT_EQ(memchr(g_settings.out, '\r', strlen(g_settings.out)), nullptr);
        // Nothing is compared after this save; it only has to cope with whatever the random file
        // left in the settings.
        settings_save();
    }
    RecordProperty("random_inputs", runs);
}

}  // namespace
