#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <viro/memory_store.hpp>
#include <viro/secure_store.hpp>
#include <viro/settings.hpp>

#include "platform/secure_store_contract.hpp"
#include "support/faulty_store.hpp"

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

using namespace std::chrono_literals;

// A spent budget fails every call at once, before the backend is asked;
// nested scopes cannot extend it, and other threads do not share it.
TEST(SecureStoreDeadline, ASpentBudgetFailsEveryCallOfItsThreadWithoutAskingTheBackend) {
    auto faulty = std::make_shared<FaultyStore>();
    const auto store = SecureStore::open(faulty, "test.orvek.viro.secureCache");
    store.writeText("5", "viroCurrentState");
    const std::function<void()> operations[] = {
        [&] { (void)store.readText("viroCurrentState"); },
        [&] { store.writeText("6", "viroCurrentState"); },
        [&] { store.remove("viroCurrentState"); },
    };
    {
        secure_store::Deadline outer(0ms);
        secure_store::Deadline inner(10s);
        for (const auto& op : operations) EXPECT_EQ(statusOf(op), SecureStoreStatus::Unavailable);
        EXPECT_THROW(secure_store::Deadline::limit(5s), SecureStoreError);
        std::optional<std::string> elsewhere;
        std::thread([&] { elsewhere = store.readText("viroCurrentState"); }).join();
        EXPECT_EQ(elsewhere, "5");
    }
    EXPECT_EQ(faulty->calls(), 2u);  // the first write and the other thread's read
    EXPECT_EQ(secure_store::Deadline::end(), std::nullopt);
    EXPECT_EQ(secure_store::Deadline::limit(5s), 5s);
    EXPECT_EQ(store.readText("viroCurrentState"), "5");
}

// A stalled or slow call gives up when its thread's budget ends; a released
// stall lets the held call finish; refusals are counted down.
TEST(FaultyStore, FaultsEndWithTheCallersBudgetAndRefusalsCountDown) {
    auto faulty = std::make_shared<FaultyStore>();
    const auto store = SecureStore::open(faulty, "test.orvek.viro.secureCache");
    store.writeText("5", "viroCurrentState");

    faulty->stall();
    {
        secure_store::Deadline budget(50ms);
        EXPECT_EQ(statusOf([&] { (void)store.readText("viroCurrentState"); }), SecureStoreStatus::Unavailable);
    }
    std::optional<std::string> held;
    std::thread reader([&] { held = store.readText("viroCurrentState"); });
    EXPECT_TRUE(faulty->waitUntilStalled(1, 10s));
    faulty->release();
    reader.join();
    EXPECT_EQ(held, "5");

    faulty->setDelay(1h);
    {
        secure_store::Deadline budget(50ms);
        EXPECT_EQ(statusOf([&] { store.writeText("6", "viroCurrentState"); }), SecureStoreStatus::Unavailable);
    }
    faulty->setDelay(0ms);

    faulty->refuseNext(2, SecureStoreStatus::Locked);
    EXPECT_EQ(statusOf([&] { (void)store.readText("viroCurrentState"); }), SecureStoreStatus::Locked);
    EXPECT_EQ(statusOf([&] { store.remove("viroCurrentState"); }), SecureStoreStatus::Locked);
    EXPECT_EQ(store.readText("viroCurrentState"), "5");
    EXPECT_EQ(faulty->reads(), 4u);
    EXPECT_EQ(faulty->writes(), 2u);
    EXPECT_EQ(faulty->removes(), 1u);
}

}  // namespace
}  // namespace viro::test
