// A secure-store backend for tests that misbehaves on demand: it keeps its
// items in a MemoryStore and, when told, refuses as a locked keyring does,
// fails a number of calls, answers slowly, or holds calls until released.
// Install it for the code under test with viro::secure_store::setBackend.
//
// Delays and stalls end early when the calling thread's
// secure_store::Deadline runs out (the call then fails as Unavailable), and a
// stall never holds a call longer than kStallLimit, so no test can hang on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include <viro/memory_store.hpp>
#include <viro/secure_store_backend.hpp>

namespace viro::test {

class FaultyStore : public SecureStoreBackend {
public:
    static constexpr std::chrono::seconds kStallLimit{30};

    FaultyStore();
    ~FaultyStore() override;

    std::optional<Bytes> read(const ItemName& name) override;
    void write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) override;
    void remove(const ItemName& name) override;

    // Every call fails with SecureStoreStatus::Locked while locked.
    void setLocked(bool locked);
    // The next `count` calls fail with `status`, whatever else is set.
    void refuseNext(int count, SecureStoreStatus status = SecureStoreStatus::Unavailable);
    // Each call waits this long before it does anything.
    void setDelay(std::chrono::milliseconds delay);
    // Calls from now on wait until release() (or their deadline, or
    // kStallLimit); release() lets every held call and later ones through.
    void stall();
    void release();
    // Waits up to `timeout` until `count` calls are held by a stall.
    bool waitUntilStalled(std::size_t count, std::chrono::milliseconds timeout);

    // Calls made so far, failed ones included.
    std::size_t calls() const;
    std::size_t reads() const;
    std::size_t writes() const;
    std::size_t removes() const;

    // The items themselves, without any fault.
    MemoryStore& items() noexcept { return items_; }

private:
    enum class Kind { Read, Write, Remove };
    // Counts the call and applies the faults in force; throws when it fails.
    void enter(Kind kind);

    MemoryStore items_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool locked_ = false;
    int refusals_ = 0;
    SecureStoreStatus refusal_ = SecureStoreStatus::Unavailable;
    std::chrono::milliseconds delay_{0};
    bool stalled_ = false;
    std::size_t held_ = 0;
    std::size_t reads_ = 0;
    std::size_t writes_ = 0;
    std::size_t removes_ = 0;
};

}  // namespace viro::test
