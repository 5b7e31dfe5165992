// The folder chooser backend with fake choosers on PATH: no chooser, a pick, a cancel, the
// fallback to kdialog, answers that are not usable folders, and the caller's idle function
// while the chooser is up. Test main thread.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder_dialog.h"

namespace {

// Every test works in its own temporary folder. PATH names only its bin folder, so the picker can
// find no chooser but the scripts that fake() writes there. Each script records its arguments for
// args_of(), then prints an answer or exits as the test asks. The buffer passed by pick() starts
// as "unchanged", so a refused answer must leave that text standing.
class FolderDialogTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kelo-folder-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        bin = root + "/bin";
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        const char* path = getenv("PATH");
        saved_path = path ? path : "";
        // The whole search path is replaced, not extended, so a real chooser on the machine cannot
        // be found. Script bodies must therefore use shell built-ins or full paths such as
        // /bin/sleep.
        setenv("PATH", bin.c_str(), 1);
        strcpy(out, "unchanged");
    }
    void TearDown() override {
        // PATH comes back first, because the shell started below looks up rm through it.
        setenv("PATH", saved_path.c_str(), 1);
        std::string cmd = "rm -rf '" + root + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    // A chooser script: records its arguments one per line, then runs `body`.
    void fake(const char* name, const std::string& body, mode_t mode = 0755) {
        std::string file = bin + "/" + name;
        FILE* f = fopen(file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        // The body runs last, so its exit status becomes the chooser's. "$@" in quotes keeps an
        // argument with blanks on one line, and > leaves only the latest run's arguments.
        fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" > '%s/%s.args'\n%s\n", root.c_str(), name, body.c_str());
        fclose(f);
        chmod(file.c_str(), mode);
    }
    std::string args_of(const char* name) {
        std::string text;
        FILE* f = fopen((root + "/" + name + ".args").c_str(), "r");
        // No record means the script never ran. A run without arguments would still leave one
        // newline.
        if (!f) return text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
        return text;
    }
    std::string make_dir(const std::string& name) {
        std::string dir = root + "/" + name;
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        return dir;
    }
    // The default capacity must match the size of out below.
    bool pick(const char* start, size_t capacity = sizeof(char[780])) {
        return platform_pick_folder("KELO OUTPUT FOLDER", start, out, capacity, nullptr, nullptr);
    }

    std::string root, bin, saved_path;
    char out[780];
};

TEST_F(FolderDialogTest, NoChooserInstalledReturnsFalse) {
    EXPECT_FALSE(pick(nullptr));
    EXPECT_STREQ(out, "unchanged");
}

TEST_F(FolderDialogTest, ZenityPickSetsTheFolder) {
    // A name a shell would expand: the chooser must be started without one.
    std::string dir = make_dir("My Videos $(touch pwned) `touch pwned2`");
    // Single quotes stop the script's own shell from expanding the name, so it is printed
    // literally.
    fake("zenity", "printf '%s\\n' '" + dir + "'");
    ASSERT_TRUE(pick("/start folder"));
    EXPECT_EQ(std::string(out), dir);
    EXPECT_NE(access((root + "/pwned").c_str(), F_OK), 0);
    EXPECT_NE(access("pwned", F_OK), 0);
    std::string args = args_of("zenity");
    // The start folder gains a trailing slash and stays one argument despite its blank.
    EXPECT_EQ(args, "--file-selection\n--directory\n--title=KELO OUTPUT FOLDER\n--filename=/start folder/\n");
}

TEST_F(FolderDialogTest, ZenityWithoutStartFolder) {
    std::string dir = make_dir("plain");
    fake("zenity", "echo '" + dir + "/'");  // a trailing separator is dropped
    ASSERT_TRUE(pick(""));
    EXPECT_EQ(std::string(out), dir);
    EXPECT_EQ(args_of("zenity"), "--file-selection\n--directory\n--title=KELO OUTPUT FOLDER\n");
}

TEST_F(FolderDialogTest, CancelLeavesTheFolder) {
    std::string dir = make_dir("never");
    // The printed folder exists, so only the exit status 1 can make the pick fail.
    fake("zenity", "echo '" + dir + "'; exit 1");
    fake("kdialog", "echo '" + dir + "'");
    EXPECT_FALSE(pick(nullptr));
    EXPECT_STREQ(out, "unchanged");
    EXPECT_EQ(args_of("kdialog"), "");  // a cancel is the user's answer: no second chooser
}

TEST_F(FolderDialogTest, KdialogWhenZenityIsMissing) {
    std::string dir = make_dir("from kdialog");
    fake("kdialog", "echo '" + dir + "'");
    ASSERT_TRUE(pick("/home/someone"));
    EXPECT_EQ(std::string(out), dir);
    // Here the start folder is an argument of its own, without an added slash.
    EXPECT_EQ(args_of("kdialog"), "--getexistingdirectory\n/home/someone\n--title\nKELO OUTPUT FOLDER\n");
}

TEST_F(FolderDialogTest, ZenityThatCannotRunFallsBackToKdialog) {
    std::string dir = make_dir("fallback");
    // If this script did run, its answer "/" would be a real folder and differ from the expected
    // one.
    fake("zenity", "echo /", 0644);  // not executable
    fake("kdialog", "echo '" + dir + "'");
    ASSERT_TRUE(pick(nullptr));
    EXPECT_EQ(std::string(out), dir);
}

TEST_F(FolderDialogTest, AnswersThatAreNotUsableFolders) {
    std::string file = root + "/a-file";
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    // This folder exists, so only its length can refuse it: 28 characters of root, a slash and 200
    // more make 229, against a capacity of 100. The other paths fit easily and fail for their own
    // reasons.
    std::string long_dir = make_dir(std::string(200, 'x'));
    const std::string answers[] = {
        "echo",                                // nothing
        "echo relative/folder",                // not absolute
        "echo '" + root + "/missing'",        // does not exist
        "echo '" + file + "'",                 // not a folder
        "echo '" + long_dir + "'",             // longer than the caller's buffer (below)
        "exit 5",                              // failed
        "kill -9 $$",                          // crashed
    };
    for (const std::string& body : answers) {
        fake("zenity", body);
        EXPECT_FALSE(pick(nullptr, 100)) << body;
        EXPECT_STREQ(out, "unchanged") << body;
    }
}

TEST_F(FolderDialogTest, IdleRunsWhileTheChooserIsUp) {
    std::string dir = make_dir("slow");
    fake("zenity", "/bin/sleep 0.3; echo '" + dir + "'");
    int calls = 0;
    // The lambda captures nothing, so it converts to a plain function pointer, and the counter
    // travels through the user pointer. The number of calls depends on timing, so only one is
    // required.
    ASSERT_TRUE(platform_pick_folder("T", nullptr, out, sizeof out, [](void* u) { ++*static_cast<int*>(u); }, &calls));
    EXPECT_EQ(std::string(out), dir);
    EXPECT_GT(calls, 0);
}

}  // namespace
