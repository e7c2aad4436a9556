/*
 * Pushes values through settings::set and checks both outcomes: an accepted value reads back
 * unchanged, a refused one throws SettingError and leaves the old value standing. The settings
 * outlive a single test, so accepted values are reset after each row. The remaining tests check
 * what the error text names and what holds when nothing was set.
 */
#include <gtest/gtest.h>

#include <string>

#include <viro/settings.hpp>

namespace {

using viro::Setting;
using viro::SettingError;
namespace settings = viro::settings;

TEST(Settings, AcceptsHostsWithPortsThatKeepEndpointsWithin63Characters) {
    struct Case {
        Setting key;
        std::string value;
    };
    // Several rows sit exactly on a limit that the refusal table crosses by one: port 1 against 0,
    // 86400000 ms against 86400001, a login host of 31 characters against 32. Move both tables
    // together when a limit changes.
    const Case accepted[] = {
        {Setting::LoginHost, "127.0.0.1:8443"},
        {Setting::LoginHost, "[::1]:443"},
        // "https://" + 31 + "/openidsandbox/authorize" = 63
        {Setting::LoginHost, std::string(31, 'a')},
        // "https://" + 48 + "/revoke" = 63
        {Setting::ApiHost, std::string(44, 'b') + ":443"},
        {Setting::SandboxApiHost, "sandbox.example.test"},
        {Setting::BrowserLoginHost, "browser.example.test:1"},
        {Setting::Nonce, "00000000000000000000000000000"},
        {Setting::ConnectTimeoutMs, "1"},
        {Setting::TotalTimeoutMs, "86400000"},
        {Setting::CaBundle, ""},
        {Setting::SecureStore, "secret-service"},
        {Setting::SecureStore, "memory"},
        {Setting::KeychainService, "com.example.app.secureCache"},
        {Setting::KeychainAccessGroup, "group.com.example.shared"},
        {Setting::FeatureFlagService, "com.example.apps-group"},
        {Setting::AppDisplayName, "Orvek Notes \xC3\xA9"},
        {Setting::AppDisplayName, ""},
        {Setting::ApplicationId, "org.example.Notes"},
        {Setting::ApplicationId, ""},
        {Setting::LoginAccessGroup, "group.org.example.suite"},
        {Setting::LoginAccessGroup, ""},
        {Setting::LoginTimeoutMs, "600000"},
        {Setting::FileStoreDir, "/tmp/store"},
    };
    for (const auto& c : accepted) {
        EXPECT_NO_THROW(settings::set(c.key, c.value)) << settings::name(c.key) << "=" << c.value;
        EXPECT_EQ(settings::get(c.key), c.value);
        // Puts the default back before the next row, since keys repeat and later tests read the
        // same settings.
        settings::reset(c.key);
    }
}

// The host limits count the whole endpoint, port included. A login host of 32 gives 8 + 32 + 24 =
// 64 characters, and an API host of 49 gives 8 + 49 + 7 = 64, each one over.
TEST(Settings, RefusesValuesThatWouldBeTruncatedOrMalformed) {
    struct Case {
        Setting key;
        std::string value;
    };
    // Near misses that isolate one rule each: the nonce ending in "a" has the right 29 characters
    // but a letter among them, and "securecache" differs from the required ending only in case.
    // The explicit lengths keep the embedded NULs, which a plain literal would lose by ending
    // there.
    const Case refused[] = {
        {Setting::LoginHost, std::string(32, 'a')},
        {Setting::ApiHost, std::string(49, 'b')},
        {Setting::SandboxApiHost, std::string(45, 'b') + ":443"},
        {Setting::LoginHost, ""},
        {Setting::LoginHost, "evil.test/path?"},
        {Setting::LoginHost, "user@host"},
        {Setting::ApiHost, "host:0"},
        {Setting::ApiHost, "host:65536"},
        {Setting::ApiHost, "host:"},
        {Setting::ApiHost, "[::1"},
        {Setting::BrowserLoginHost, "a b"},
        {Setting::Nonce, "1234"},
        {Setting::Nonce, "1234567890123456789012345678a"},
        {Setting::Nonce, "123456789012345678901234567890"},
        {Setting::ConnectTimeoutMs, "0"},
        {Setting::TotalTimeoutMs, "-5"},
        {Setting::TotalTimeoutMs, "86400001"},
        {Setting::CaBundle, std::string("a\0b", 3)},
        {Setting::SecureStore, "keyring"},
        {Setting::KeychainService, "secureCache"},
        {Setting::KeychainService, "com.example.app.securecache"},
        {Setting::KeychainService, "com..example.secureCache"},
        {Setting::KeychainService, "com.example/x.secureCache"},
        {Setting::KeychainAccessGroup, "com.example.shared"},
        {Setting::KeychainAccessGroup, "group."},
        {Setting::FeatureFlagService, "com.example.apps"},
        {Setting::FeatureFlagService, "com.example.-group"},
        {Setting::AppDisplayName, "two\nlines"},
        {Setting::AppDisplayName, std::string(256, 'n')},
        {Setting::FileStoreKeyFile, std::string("k\0", 2)},
        {Setting::ApplicationId, "notes"},
        {Setting::ApplicationId, "org.example/../x"},
        {Setting::LoginAccessGroup, "org.example.suite"},
        {Setting::LoginTimeoutMs, "0"},
    };
    for (const auto& c : refused) {
        // Read before the attempt, because a setter that stored first and validated afterwards
        // would still throw and only this comparison would notice.
        const std::string before = settings::get(c.key);
        EXPECT_THROW(settings::set(c.key, c.value), SettingError) << settings::name(c.key) << "=" << c.value;
        EXPECT_EQ(settings::get(c.key), before);
    }
}

TEST(Settings, ErrorsSayWhichSettingAndWhy) {
    try {
        settings::set(Setting::LoginHost, std::string(40, 'a'));
        // Reached only when the value was accepted; without it a missing exception would pass
        // unnoticed.
        FAIL();
    } catch (const SettingError& e) {
        EXPECT_NE(std::string(e.what()).find("VIRO_LOGIN_HOST"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("63"), std::string::npos);
    }
}

// Checks the shape of the defaults rather than their values, so a build may choose its own. The
// nonce must have the same 29 characters that the setter demands.
TEST(Settings, DefaultsComeFromTheBuild) {
    EXPECT_EQ(settings::get(Setting::Nonce).size(), 29u);
    EXPECT_EQ(settings::name(Setting::ApiHost), "VIRO_API_HOST");
    EXPECT_FALSE(settings::get(Setting::LoginHost).empty());
}

}  // namespace
