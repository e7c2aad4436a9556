/*
 * Exercises a key-value store kept in a JSON file: round trips, permissions, failed writes,
 * damaged files and concurrent writers. The fixture gives each test a fresh temporary folder and a
 * file path one level below it, which the store has to create unless the test does so first.
 * Checks often use a second instance or the raw file bytes, to see what reached the file rather
 * than what one object remembers.
 */
#include "platform/user_defaults.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using viro::platform::UserDefaults;
using Value = UserDefaults::Value;

class UserDefaultsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer.
        std::string pattern = (fs::temp_directory_path() / "viro-defaults-XXXXXX").string();
        folder_ = mkdtemp(pattern.data());
        file_ = folder_ / "app" / "user-defaults.json";
    }
    void TearDown() override {
        // remove_all cannot empty a folder without write permission. Only the top folder is
        // handled here, so a test that restricts a subfolder has to restore it itself.
        fs::permissions(folder_, fs::perms::owner_all);
        fs::remove_all(folder_);
    }

    static std::string read(const fs::path& file) {
        std::ifstream in(file);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path folder_;
    fs::path file_;
};

TEST_F(UserDefaultsTest, ValuesOfEveryKindSurviveANewInstance) {
    // -9007199254740993 is -(2^53 + 1), which a double cannot hold, so a detour through floating
    // point would change it and fail the comparison. 0.25 is exact in binary, which permits plain
    // equality. Splitting the name literal keeps the escape for byte 9F from taking the following
    // e as another hex digit.
    const std::pair<const char*, Value> entries[] = {
        {"flag", true},
        {"count", std::int64_t{-9007199254740993}},
        {"ratio", 0.25},
        {"name", std::string("Gr\xC3\xBC\xC3\x9F" "e \"quoted\"\n")},
        {"", std::string("empty key")},
    };
    {
        UserDefaults defaults(file_);
        EXPECT_FALSE(defaults.object("flag"));
        for (const auto& [key, value] : entries) ASSERT_TRUE(defaults.set(key, value)) << key;
    }
    UserDefaults again(file_);
    for (const auto& [key, value] : entries) EXPECT_EQ(again.object(key), value) << key;
    ASSERT_TRUE(again.set("count", std::int64_t{2}));
    EXPECT_EQ(again.object("count"), Value(std::int64_t{2}));
    EXPECT_TRUE(again.removeObject("count"));
    EXPECT_TRUE(again.removeObject("never-there"));
    EXPECT_FALSE(again.contains("count"));
    EXPECT_TRUE(again.contains("flag"));
}

TEST_F(UserDefaultsTest, FileAndFolderArePrivate) {
    UserDefaults defaults(file_);
    ASSERT_TRUE(defaults.set("k", std::string("v")));
    struct stat info {};
    ASSERT_EQ(stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(file_.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // No temporary file is left behind.
    std::size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(file_.parent_path()))
        entries += entry.path().extension() != ".lock";
    EXPECT_EQ(entries, 1u);
}

TEST_F(UserDefaultsTest, AFailedWriteLeavesTheStoredValuesAlone) {
    UserDefaults defaults(file_);
    ASSERT_TRUE(defaults.set("kept", std::string("yes")));
    const std::string before = read(file_);

    EXPECT_FALSE(defaults.set("bad", std::string("\xFF\xFE")));  // not UTF-8
    EXPECT_FALSE(defaults.set("\xC0", true));
    if (geteuid() != 0) {  // root writes anywhere
        // Without write permission on the folder, no entry can be created or renamed in it,
        // although the existing file itself stays writable to its owner.
        fs::permissions(file_.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_FALSE(defaults.set("other", true));
        fs::permissions(file_.parent_path(), fs::perms::owner_all);
    }
    EXPECT_EQ(read(file_), before);
    EXPECT_EQ(defaults.object("kept"), Value(std::string("yes")));
}

TEST_F(UserDefaultsTest, AnUnreadableFileIsKeptAsideNotOverwritten) {
    fs::create_directories(file_.parent_path());
    for (const char* content : {"{\"a\": 1", "[1,2]", "\x00\x01"}) {
        std::ofstream(file_) << content;
        UserDefaults defaults(file_);
        EXPECT_FALSE(defaults.contains("a")) << content;
        EXPECT_FALSE(defaults.object("a")) << content;
        ASSERT_TRUE(defaults.set("b", true)) << content;
        // The suffix is fixed and the copy from the previous round is still there, so later rounds
        // also check that a new copy replaces an old one.
        EXPECT_EQ(read(file_.string() + ".unreadable"), content);
        EXPECT_EQ(defaults.object("b"), Value(true));
        fs::remove(file_);
    }
}

TEST_F(UserDefaultsTest, ValuesOfOtherKindsArePresentButNotRead) {
    fs::create_directories(file_.parent_path());
    std::ofstream(file_) << R"({"list": [1], "nothing": null})";
    UserDefaults defaults(file_);
    EXPECT_TRUE(defaults.contains("list"));
    EXPECT_TRUE(defaults.contains("nothing"));
    EXPECT_FALSE(defaults.object("list"));
    ASSERT_TRUE(defaults.set("x", true));
    EXPECT_TRUE(defaults.contains("list"));  // rewriting keeps them
}

TEST_F(UserDefaultsTest, ConcurrentWritersThroughTwoInstancesLoseNoKey) {
    UserDefaults first(file_);
    UserDefaults second(file_);
    constexpr int kPerThread = 20;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            // Odd t shares one instance and even t the other, so writers meet both inside one
            // object and across two objects on the same file. The 4 x 20 = 80 keys are distinct;
            // saving from a stale copy would drop some of them.
            UserDefaults& defaults = t % 2 ? first : second;
            for (int i = 0; i < kPerThread; ++i)
                EXPECT_TRUE(defaults.set("k" + std::to_string(t) + "-" + std::to_string(i), std::int64_t{i}));
        });
    }
    for (auto& thread : threads) thread.join();
    UserDefaults reader(file_);
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < kPerThread; ++i)
            EXPECT_EQ(reader.object("k" + std::to_string(t) + "-" + std::to_string(i)), Value(std::int64_t{i}));
}

}  // namespace
