/*
 * Checks that the feature flags of AccessRightsHelper are read from the shared access group of the
 * secure store and count as on just for the exact text "true". The fixture installs an in-memory
 * store as the global backend, which is how the helper, built without a store, comes to read the
 * items that setFlag() writes. A table pairs the keys with their getters, so the tests can loop
 * over both.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/library_output.hpp"

#include <memory>
#include <string>

#include <viro/memory_store.hpp>
#include <viro/secure_store.hpp>
#include <viro/settings.hpp>

#include "framework/helper/access_rights_helper.hpp"

namespace {

using viro::AccessRightsHelper;

class AccessRightsHelperTest : public ::testing::Test {
protected:
    void SetUp() override { viro::secure_store::setBackend(store); }
    void TearDown() override { viro::secure_store::setBackend(nullptr); }

    // Writes a flag as the maker's other apps do: in the shared group, under
    // the flag service.
    void setFlag(const std::string& key, const std::string& value) {
        viro::SecureStore::open(store, viro::settings::get(viro::Setting::FeatureFlagService),
                                helper.KEYCHAIN_ACCESSGROUP())
            .writeText(value, key);
    }

    // GoogleTest builds a new fixture for each test, so each one starts with an empty store. The
    // test keeps its own pointer in order to write to the store and lock it behind the helper's
    // back.
    std::shared_ptr<viro::MemoryStore> store = std::make_shared<viro::MemoryStore>();
    AccessRightsHelper helper;
};

// Pairs a stored key with the getter expected to read it. The getter is a member pointer, called
// as (helper.*f.read)().
struct Flag {
    const char* key;
    bool (AccessRightsHelper::*read)() const;
};

const Flag kFlags[] = {
    {"allow_one_device", &AccessRightsHelper::allowsOneDevice},
    {"activated_one_device", &AccessRightsHelper::isOneDeviceActivated},
    {"allow_offline_crypto", &AccessRightsHelper::allowsOfflineCrypto},
    {"activated_offline_crypto", &AccessRightsHelper::isOfflineCryptoActivated},
};

TEST_F(AccessRightsHelperTest, AccessGroupIsTheSetting) {
    EXPECT_EQ(helper.KEYCHAIN_ACCESSGROUP(), viro::settings::get(viro::Setting::KeychainAccessGroup));
    EXPECT_THAT(helper.KEYCHAIN_ACCESSGROUP(), testing::StartsWith("group."));
}

TEST_F(AccessRightsHelperTest, MissingFlagsAreOffSilently) {
    viro::test::LibraryOutput output;
    for (const auto& f : kFlags) EXPECT_FALSE((helper.*f.read)()) << f.key;
    EXPECT_EQ(output.take(), "");
    // The raw read keeps a missing item apart as nullopt, where the getters above turn it into
    // false.
    EXPECT_EQ(helper.getPropertyForKey("allow_one_device"), std::nullopt);
}

TEST_F(AccessRightsHelperTest, OnlyTheExactTextTrueSwitchesAFlagOn) {
    const std::pair<const char*, bool> texts[] = {
        {"true", true}, {"TRUE", false}, {"True", false}, {" true", false}, {"true ", false},
        {"", false},    {"false", false}, {"1", false},   {"yes", false},
    };
    for (const auto& f : kFlags) {
        for (const auto& [text, on] : texts) {
            setFlag(f.key, text);
            EXPECT_EQ((helper.*f.read)(), on) << f.key << " = \"" << text << "\"";
        }
        setFlag(f.key, "false");
    }
}

TEST_F(AccessRightsHelperTest, EachFlagReadsItsOwnKey) {
    for (const auto& on : kFlags) {
        setFlag(on.key, "true");
        // This compares the key pointers, not their texts. Both loops walk the same table, so the
        // pointers are equal exactly when both stand on the same entry.
        for (const auto& f : kFlags) EXPECT_EQ((helper.*f.read)(), f.key == on.key) << on.key << " / " << f.key;
        // Without this the next round would find two flags on, and the getter of the earlier one
        // would fail the comparison.
        setFlag(on.key, "false");
    }
}

TEST_F(AccessRightsHelperTest, FlagsOutsideTheSharedGroupDoNotCount) {
    // Service, key and text are the ones that would switch the flag on; just the access group is
    // left out.
    viro::SecureStore::open(store, viro::settings::get(viro::Setting::FeatureFlagService))
        .writeText("true", "allow_one_device");
    EXPECT_FALSE(helper.allowsOneDevice());
}

TEST_F(AccessRightsHelperTest, RefusedReadIsOffWithAnErrorLine) {
    // The flag has to be written before the store is locked. As it holds "true", the false below
    // can come just from the refused read.
    setFlag("allow_one_device", "true");
    store->setLocked(true);
    viro::test::LibraryOutput output;
    EXPECT_FALSE(helper.allowsOneDevice());
    const auto out = output.take();
    EXPECT_THAT(out, testing::StartsWith("error: "));
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
}

}  // namespace
