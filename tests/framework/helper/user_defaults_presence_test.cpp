/*
 * Checks that a key counts as present once any value is stored under it, in a given store and in
 * the standard one. Each test works in a temporary folder of its own and removes it at the end.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "framework/helper/viro_helper.hpp"
#include "platform/user_defaults.hpp"

namespace {

namespace fs = std::filesystem;
using viro::VIROHelper;
using viro::platform::UserDefaults;

fs::path freshFolder() {
    // mkdtemp writes the final name over the X's, so it needs this writable string and not a
    // temporary.
    std::string pattern = (fs::temp_directory_path() / "viro-defaults-XXXXXX").string();
    return mkdtemp(pattern.data());
}

TEST(UserDefaultsPresence, SeesAnyStoredValueAndNothingElse) {
    const fs::path folder = freshFolder();
    UserDefaults defaults(folder / "d.json");
    EXPECT_FALSE(VIROHelper::isKeyPresentInUserDefaults("k", defaults));
    ASSERT_TRUE(defaults.set("k", false));  // a false value is still a value
    EXPECT_TRUE(VIROHelper::isKeyPresentInUserDefaults("k", defaults));
    // Keys are case-sensitive.
    EXPECT_FALSE(VIROHelper::isKeyPresentInUserDefaults("K", defaults));
    ASSERT_TRUE(defaults.removeObject("k"));
    EXPECT_FALSE(VIROHelper::isKeyPresentInUserDefaults("k", defaults));
    fs::remove_all(folder);
}

// Runs in its own process, so the standard store is placed by this
// environment on first use.
TEST(UserDefaultsPresence, StandardStoreLivesUnderTheConfigHome) {
    const fs::path folder = freshFolder();
    // Has to come before the first standard() call, which settles where the file lives.
    setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    auto& standard = UserDefaults::standard();
    EXPECT_EQ(standard.file().parent_path().parent_path(), folder / "viro");
    // Without a store argument the helper looks in the standard store.
    EXPECT_FALSE(VIROHelper::isKeyPresentInUserDefaults("launched"));
    ASSERT_TRUE(standard.set("launched", std::int64_t{1}));
    EXPECT_TRUE(VIROHelper::isKeyPresentInUserDefaults("launched"));
    EXPECT_TRUE(fs::exists(standard.file()));
    fs::remove_all(folder);
}

}  // namespace
