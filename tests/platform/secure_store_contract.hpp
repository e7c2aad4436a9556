// What every secure-store backend must do, as a parameterised suite. Each
// backend's test file instantiates it with a factory:
//
//   INSTANTIATE_TEST_SUITE_P(Memory, SecureStoreContract,
//                            ::testing::Values(BackendFactory{"memory", [] { return ...; }}));
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <viro/secure_store.hpp>

namespace viro::test {

// The status of the SecureStoreError that `op` throws; a failure of the test
// when it throws none.
inline SecureStoreStatus statusOf(const std::function<void()>& op) {
    try {
        op();
    } catch (const SecureStoreError& e) {
        return e.status();
    }
    ADD_FAILURE() << "no error";
    return SecureStoreStatus::Internal;
}

struct BackendFactory {
    std::string name;
    std::function<std::shared_ptr<SecureStoreBackend>()> make;
    // Why the backend cannot run on this machine, when make() gives nothing.
    std::function<std::string()> unavailable = [] { return std::string(); };
    friend std::ostream& operator<<(std::ostream& os, const BackendFactory& f) { return os << f.name; }
};

class SecureStoreContract : public ::testing::TestWithParam<BackendFactory> {
protected:
    void SetUp() override {
        backend = GetParam().make();
        if (!backend) {
            const auto reason = GetParam().unavailable();
            if (!reason.empty()) GTEST_SKIP() << GetParam().name << " cannot run here: " << reason;
        }
        ASSERT_TRUE(backend);
        store = std::make_unique<SecureStore>(SecureStore::open(backend, service));
    }
    void TearDown() override {
        // Leave nothing behind in a store that outlives the test.
        if (!store) return;
        for (const char* key : {"viroToken", "viroCurrentState", "zeros", "other", "text", "latin1", "k0", "k1", "k2",
                                "k3"}) {
            try {
                store->remove(key);
                SecureStore::open(backend, service, "group.test.orvek.shared").remove(key);
                SecureStore::open(backend, "test.orvek.elsewhere.secureCache").remove(key);
            } catch (const SecureStoreError&) {
            }
        }
    }

    static Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

    const std::string service = "test.orvek.contract.secureCache";
    std::shared_ptr<SecureStoreBackend> backend;
    std::unique_ptr<SecureStore> store;
};

TEST_P(SecureStoreContract, AMissingItemReadsAsNothingAndRemovesWithoutError) {
    EXPECT_EQ(store->readData("viroToken"), std::nullopt);
    EXPECT_EQ(store->readText("viroCurrentState"), std::nullopt);
    EXPECT_NO_THROW(store->remove("viroToken"));
}

TEST_P(SecureStoreContract, WriteReplaceReadAndRemove) {
    const auto unlocked = store->withAccessibility(Accessibility::WhenUnlocked);
    unlocked.writeText("5", "viroCurrentState");
    EXPECT_EQ(store->readText("viroCurrentState"), "5");
    unlocked.writeText("6", "viroCurrentState");
    EXPECT_EQ(store->readText("viroCurrentState"), "6");
    store->remove("viroCurrentState");
    EXPECT_EQ(store->readText("viroCurrentState"), std::nullopt);
}

TEST_P(SecureStoreContract, KeepsBytesExactIncludingZerosAndEveryByteValue) {
    Bytes all;
    for (int round = 0; round < 3; ++round)
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
    const Bytes cases[] = {bytes(std::string("\0\0a\0", 4)), all, Bytes{}, Bytes(70000, 0)};
    for (const auto& value : cases) {
        store->writeData(value, "zeros");
        const auto back = store->readData("zeros");
        ASSERT_TRUE(back.has_value()) << "size " << value.size();
        EXPECT_EQ(*back, value) << "size " << value.size();
    }
}

TEST_P(SecureStoreContract, ItemsAreSeparatedByServiceGroupAndKey) {
    const auto grouped = SecureStore::open(backend, service, "group.test.orvek.shared");
    const auto elsewhere = SecureStore::open(backend, "test.orvek.elsewhere.secureCache");
    store->writeText("plain", "k0");
    grouped.writeText("grouped", "k0");
    elsewhere.writeText("elsewhere", "k0");
    store->writeText("other key", "k1");
    EXPECT_EQ(store->readText("k0"), "plain");
    EXPECT_EQ(grouped.readText("k0"), "grouped");
    EXPECT_EQ(elsewhere.readText("k0"), "elsewhere");
    EXPECT_EQ(grouped.readText("k1"), std::nullopt);
    grouped.remove("k0");
    EXPECT_EQ(store->readText("k0"), "plain");
    EXPECT_EQ(elsewhere.readText("k0"), "elsewhere");
}

TEST_P(SecureStoreContract, BytesThatAreNotUtf8AreAnErrorWhenReadAsText) {
    store->writeData(bytes("caf\xE9"), "latin1");
    try {
        store->readText("latin1");
        FAIL() << "read Latin-1 bytes as text";
    } catch (const SecureStoreError& e) {
        EXPECT_EQ(e.status(), SecureStoreStatus::NotText);
    }
    EXPECT_EQ(store->readData("latin1"), bytes("caf\xE9"));
    store->writeText("gr\xC3\xBC\xC3\x9F", "text");
    EXPECT_EQ(store->readText("text"), "gr\xC3\xBC\xC3\x9F");
}

TEST_P(SecureStoreContract, KeysWithUnusualCharactersStayDistinct) {
    const std::string keys[] = {"k0", "../k0", "k0/..", ".k0", "K0", "k 0", "\xC3\xA9t\xC3\xA9"};
    for (const auto& key : keys) store->writeText("value of " + key, key);
    for (const auto& key : keys) EXPECT_EQ(store->readText(key), "value of " + key) << key;
    for (const auto& key : keys) store->remove(key);
}

TEST_P(SecureStoreContract, ConcurrentWritersLeaveOneWholeValue) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&, t] {
            const Bytes value(1000 + t, static_cast<std::uint8_t>('a' + t));
            for (int i = 0; i < 20; ++i) store->writeData(value, "k2");
        });
    for (auto& w : writers) w.join();
    const auto value = store->readData("k2");
    ASSERT_TRUE(value.has_value());
    ASSERT_GE(value->size(), 1000u);
    const auto writer = value->size() - 1000;
    EXPECT_LT(writer, 4u);
    EXPECT_EQ(*value, Bytes(value->size(), static_cast<std::uint8_t>('a' + writer)));
}

}  // namespace viro::test
