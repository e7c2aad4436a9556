/*
 * Checks how KeychainAccess writes, reads and deletes text and bytes in the secure store, and
 * which app identity can see an item. The fixture puts an in-memory store behind the process-wide
 * KeychainAccess object, so the tests can lock the store, count its items and look at their
 * accessibility directly. Reads and writes take their access group from the current settings, so
 * the identity test changes those settings between a write and a read and resets them at the end.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/library_output.hpp"

#include <memory>
#include <string>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>
#include <viro/settings.hpp>

#include "framework/helper/keychain_access.hpp"
#include "framework/viro_configuration.hpp"

namespace {

using viro::Bytes;
using viro::KeychainAccess;

class KeychainAccessTest : public ::testing::Test {
protected:
    void SetUp() override { viro::secure_store::setBackend(store); }
    void TearDown() override { viro::secure_store::setBackend(nullptr); }

    // Builds the full name under which the store is asked about an item. The access group is
    // worked out at the call, so the result depends on the identity settings in force at that
    // moment.
    viro::ItemName item(const std::string& key) const {
        return {keychain.KEYCHAIN_SERVICE(), KeychainAccess::loginAccessGroup(), key};
    }

    std::shared_ptr<viro::MemoryStore> store = std::make_shared<viro::MemoryStore>();
    // The same object serves all tests of the process, so whatever a test changes in the global
    // settings must be put back before it ends.
    KeychainAccess& keychain = KeychainAccess::shared();
};

TEST_F(KeychainAccessTest, ServiceIsTheSettingEndingInSecureCache) {
    EXPECT_EQ(keychain.KEYCHAIN_SERVICE(), viro::settings::get(viro::Setting::KeychainService));
    EXPECT_THAT(keychain.KEYCHAIN_SERVICE(), testing::EndsWith(".secureCache"));
}

TEST_F(KeychainAccessTest, TextRoundTripAndReplace) {
    EXPECT_EQ(keychain.getStringFromKeychain("viroCurrentState"), std::nullopt);
    EXPECT_TRUE(keychain.writeStringToKeychain("viroCurrentState", "5"));
    EXPECT_EQ(keychain.getStringFromKeychain("viroCurrentState"), "5");
    EXPECT_TRUE(keychain.writeStringToKeychain("viroCurrentState", "6"));
    EXPECT_EQ(keychain.getStringFromKeychain("viroCurrentState"), "6");
    // Two writes under one key leave one item, so the second replaced the first instead of adding
    // to it.
    EXPECT_EQ(store->size(), 1u);
    // Items are written in the service, without access group, readable only
    // while the store is unlocked.
    EXPECT_EQ(store->accessibility(item("viroCurrentState")), viro::Accessibility::WhenUnlocked);
}

TEST_F(KeychainAccessTest, BytesAreKeptExactlyZerosIncluded) {
    // Zeros at the start, in the middle and at the end would show up any step that treats the
    // value as zero-terminated text.
    const Bytes value = {0, 1, 0, 0xFF, 0};
    EXPECT_TRUE(keychain.writeDataToKeychain("viroToken", value));
    EXPECT_EQ(keychain.getDataFromKeychain("viroToken"), value);
    EXPECT_EQ(store->accessibility(item("viroToken")), viro::Accessibility::WhenUnlocked);
}

TEST_F(KeychainAccessTest, DeleteRemovesAndSucceedsForMissingItems) {
    // Deleting what does not exist counts as success, so callers need not check for the item
    // first.
    EXPECT_TRUE(keychain.deleteFromSharedKeychain("never written"));
    keychain.writeStringToKeychain("k", "v");
    EXPECT_TRUE(keychain.deleteFromSharedKeychain("k"));
    EXPECT_EQ(keychain.getStringFromKeychain("k"), std::nullopt);
    EXPECT_EQ(store->size(), 0u);
}

TEST_F(KeychainAccessTest, RefusedReadsGiveEmptyTextOrNothingWithoutOutput) {
    keychain.writeStringToKeychain("k", "v");
    store->setLocked(true);
    viro::test::LibraryOutput output;
    // A refused text read gives "", while a missing item gives nullopt. Callers can tell the two
    // apart for text, but a refused read of bytes gives nullopt.
    EXPECT_EQ(keychain.getStringFromKeychain("k"), "");
    EXPECT_EQ(keychain.getDataFromKeychain("k"), std::nullopt);
    EXPECT_EQ(output.take(), "");
}

TEST_F(KeychainAccessTest, BytesThatAreNotTextReadAsEmptyText) {
    // C0 80 is an overlong form that UTF-8 forbids. The item exists, so the text read answers ""
    // and not nullopt.
    keychain.writeDataToKeychain("k", Bytes{0xC0, 0x80});
    EXPECT_EQ(keychain.getStringFromKeychain("k"), "");
}

TEST_F(KeychainAccessTest, RefusedWritesAndRemovalsAreFalseWithAnErrorLine) {
    store->setLocked(true);
    struct Case {
        const char* name;
        // The lambdas below capture nothing, so they convert to this plain function pointer and
        // get the object as an argument.
        bool (*call)(KeychainAccess&);
    };
    const Case cases[] = {
        {"text", [](KeychainAccess& k) { return k.writeStringToKeychain("k", "v"); }},
        {"data", [](KeychainAccess& k) { return k.writeDataToKeychain("k", Bytes{1}); }},
        {"remove", [](KeychainAccess& k) { return k.deleteFromSharedKeychain("k"); }},
    };
    for (const auto& c : cases) {
        // A new capture for each case makes sure that the one line counted below comes from this
        // call.
        viro::test::LibraryOutput output;
        EXPECT_FALSE(c.call(keychain)) << c.name;
        const auto out = output.take();
        EXPECT_THAT(out, testing::StartsWith("error: ")) << c.name;
        EXPECT_THAT(out, testing::EndsWith("\n"));
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name;
    }
    // The store must be unlocked before the last check: while locked, the text read would give ""
    // whether or not something had been stored.
    store->setLocked(false);
    EXPECT_EQ(keychain.getStringFromKeychain("k"), std::nullopt) << "a refused write must store nothing";
}

// Each app keeps its own login unless apps share one on purpose: the item
// written under one app's identity must be invisible under another's, and
// visible again under the same identity or a shared group set alike.
TEST_F(KeychainAccessTest, LoginsBelongToTheAppUnlessAGroupIsSharedOnPurpose) {
    using viro::Setting;
    namespace settings = viro::settings;
    // The three settings that together decide whose login an item is. An empty application id or
    // group counts as not set.
    struct Identity {
        const char* clientId;
        const char* applicationId;
        const char* sharedGroup;
    };
    // Makes the process act as the given app from here on; the next read or write uses the new
    // identity.
    auto as = [](const Identity& who) {
        viro::Configuration().setClientID(who.clientId ? std::optional<std::string>(who.clientId) : std::nullopt);
        settings::set(Setting::ApplicationId, who.applicationId);
        settings::set(Setting::LoginAccessGroup, who.sharedGroup);
    };
    struct Case {
        const char* name;
        Identity writer;
        Identity reader;
        bool shared;
    };
    // A shared group decides first, then the application id, then the client id. Clients "c1" and
    // "c2" with the same application id therefore share a login, and so do a client id and an
    // application id with the same text. A client id spelled like a group still does not open that
    // group.
    const Case cases[] = {
        {"another client id", {"client-a", "", ""}, {"client-b", "", ""}, false},
        {"same client id", {"client-a", "", ""}, {"client-a", "", ""}, true},
        {"another application id, same client", {"c", "org.example.One", ""}, {"c", "org.example.Two", ""}, false},
        {"same application id, other clients", {"c1", "org.example.One", ""}, {"c2", "org.example.One", ""}, true},
        {"application id named like a client id", {"org.example.One", "", ""}, {"x", "org.example.One", ""}, true},
        {"one app shares, the other does not", {"c1", "", "group.org.example.suite"}, {"c2", "", ""}, false},
        {"both share the same group", {"c1", "org.example.One", "group.org.example.suite"},
         {"c2", "org.example.Two", "group.org.example.suite"}, true},
        {"a client id that looks like a group", {"group.org.example.suite", "", ""},
         {"c2", "", "group.org.example.suite"}, false},
    };
    for (const auto& c : cases) {
        // Each case needs an empty store. The last reader, for example, uses the group that the
        // case before it wrote to and would find that "5" where nothing is expected.
        store = std::make_shared<viro::MemoryStore>();
        // Changing the fixture's pointer does not change the backend, so the new store has to be
        // installed as well.
        viro::secure_store::setBackend(store);
        as(c.writer);
        ASSERT_TRUE(keychain.writeStringToKeychain("viroCurrentState", "5")) << c.name;
        as(c.reader);
        EXPECT_EQ(keychain.getStringFromKeychain("viroCurrentState"),
                  c.shared ? std::optional<std::string>("5") : std::nullopt)
            << c.name;
    }
    viro::Configuration().setClientID(std::nullopt);
    settings::reset(Setting::ApplicationId);
    settings::reset(Setting::LoginAccessGroup);
}

}  // namespace
