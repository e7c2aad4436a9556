// The PEM password callback and the setting it reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <viro/core_crypto.h>
#include <viro/settings.hpp>

namespace {

// Checks that pass_cb copies the configured PEM password into the caller's buffer, cuts it to the
// given size and returns the number of bytes written. The password is a process-wide setting, so
// each test resets it at the end.
TEST(PasswordCallback, SuppliesTheConfiguredPasswordTruncatedToTheBuffer) {
    char buffer[16];
    std::memset(buffer, '#', sizeof buffer);
    // By default the password is empty: nothing is written, for any size.
    for (int size : {0, 1, 16}) EXPECT_EQ(pass_cb(buffer, size, 0, nullptr), 0);
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(16, '#'));
    EXPECT_EQ(pass_cb(nullptr, 16, 0, nullptr), 0);

    viro::settings::set(viro::Setting::PemPassword, "configured-password");
    EXPECT_EQ(pass_cb(buffer, 4, 1, nullptr), 4);
    // The fifth byte is still the filler, so no terminator is written and callers must rely on the
    // returned length.
    EXPECT_EQ(std::string(buffer, 5), "conf#");
    EXPECT_EQ(pass_cb(buffer, -3, 0, nullptr), 0);
    char large[64];
    EXPECT_EQ(pass_cb(large, sizeof large, 0, nullptr), 19);
    EXPECT_EQ(std::string(large, 19), "configured-password");
    viro::settings::reset(viro::Setting::PemPassword);
    EXPECT_EQ(pass_cb(large, sizeof large, 0, nullptr), 0);
}

TEST(PasswordCallback, RefusesAPasswordWithAZeroByteAndKeepsTheOldOne) {
    viro::settings::set(viro::Setting::PemPassword, "kept");
    // The explicit length 3 keeps the zero byte inside the string; without it the setting would
    // receive just "a".
    EXPECT_THROW(viro::settings::set(viro::Setting::PemPassword, std::string("a\0b", 3)), viro::SettingError);
    char buffer[8];
    EXPECT_EQ(pass_cb(buffer, sizeof buffer, 0, nullptr), 4);
    viro::settings::reset(viro::Setting::PemPassword);
}

}  // namespace
