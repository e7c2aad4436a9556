#include <gtest/gtest.h>

#include <memory>

#include <viro/memory_store.hpp>
#include <viro/secure_store.hpp>
#include <viro/settings.hpp>

#include "platform/secure_store_contract.hpp"

namespace viro::test {
namespace {

INSTANTIATE_TEST_SUITE_P(Memory, SecureStoreContract,
                         ::testing::Values(BackendFactory{"memory", [] { return std::make_shared<MemoryStore>(); }}));

TEST(MemoryStore, ALockedStoreRefusesEveryOperationWithAnErrorThatIsNotAMissingItem) {
    auto memory = std::make_shared<MemoryStore>();
    const auto store = SecureStore::open(memory, "test.orvek.viro.secureCache");
    store.writeText("5", "viroCurrentState");
    memory->setLocked(true);
    for (auto op : {+[](const SecureStore& s) { (void)s.readText("viroCurrentState"); },
                    +[](const SecureStore& s) { (void)s.readData("missing"); },
                    +[](const SecureStore& s) { s.writeText("6", "viroCurrentState"); },
                    +[](const SecureStore& s) { s.remove("viroCurrentState"); }}) {
        try {
            op(store);
            ADD_FAILURE() << "a locked store answered";
        } catch (const SecureStoreError& e) {
            EXPECT_EQ(e.status(), SecureStoreStatus::Locked);
            EXPECT_EQ(e.code(), 1);
            EXPECT_STREQ(e.what(), "The secure store is locked (status 1)");
        }
    }
    memory->setLocked(false);
    EXPECT_EQ(store.readText("viroCurrentState"), "5");
}

TEST(MemoryStore, RecordsTheAccessibilityOfEachWrite) {
    auto memory = std::make_shared<MemoryStore>();
    const auto store = SecureStore::open(memory, "test.orvek.viro.secureCache");
    store.writeText("a", "plain");
    store.withAccessibility(Accessibility::WhenUnlocked).writeText("b", "locked");
    EXPECT_EQ(memory->accessibility({"test.orvek.viro.secureCache", std::nullopt, "plain"}), Accessibility::Default);
    EXPECT_EQ(memory->accessibility({"test.orvek.viro.secureCache", std::nullopt, "locked"}),
              Accessibility::WhenUnlocked);
    EXPECT_EQ(memory->size(), 2u);
}

TEST(SecureStoreBackendChoice, HandlesOpenedAfterSetBackendUseTheNewBackend) {
    auto first = std::make_shared<MemoryStore>();
    auto second = std::make_shared<MemoryStore>();
    secure_store::setBackend(first);
    const auto early = SecureStore::open("test.orvek.viro.secureCache");
    secure_store::setBackend(second);
    const auto late = SecureStore::open("test.orvek.viro.secureCache");
    early.writeText("first", "k");
    late.writeText("second", "k");
    EXPECT_EQ(first->size(), 1u);
    EXPECT_EQ(second->size(), 1u);
    EXPECT_EQ(SecureStore::open("test.orvek.viro.secureCache").readText("k"), "second");
    EXPECT_EQ(secure_store::backend(), second);
    secure_store::setBackend(nullptr);
    settings::set(Setting::SecureStore, "memory");
    EXPECT_NE(secure_store::backend(), nullptr);
    EXPECT_NE(secure_store::backend(), second);
    settings::reset(Setting::SecureStore);
}

}  // namespace
}  // namespace viro::test
