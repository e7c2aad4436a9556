/*
 * Wraps a memory store so that each read, write and remove first passes through enter(), which
 * counts the call and applies the faults in force. A call that throws there never touches the
 * items. One condition variable serves delayed calls, stalled calls and the test waiting in
 * waitUntilStalled(), which is why changes are announced with notify_all. Waiting gives up the
 * mutex, so other calls and the setters go on meanwhile.
 */
#include "support/faulty_store.hpp"

#include <algorithm>

#include <viro/secure_store_deadline.hpp>

namespace viro::test {
namespace {

using Clock = std::chrono::steady_clock;

// The earlier of the thread's deadline and `limit` from now, and whether the
// deadline is the one that ends first.
std::pair<Clock::time_point, bool> waitEnd(Clock::duration limit) {
    // With a limit of 500 ms and a deadline 200 ms away, the result is the deadline and true;
    // without a deadline it is the limit and false.
    const auto own = Clock::now() + limit;
    const auto deadline = secure_store::Deadline::end();
    if (deadline && *deadline <= own) return {*deadline, true};
    return {own, false};
}

[[noreturn]] void outOfTime() {
    throw SecureStoreError(SecureStoreStatus::Unavailable, "The faulty store did not answer in time");
}

}  // namespace

FaultyStore::FaultyStore() = default;
FaultyStore::~FaultyStore() = default;

void FaultyStore::enter(Kind kind) {
    std::unique_lock lock(mutex_);
    switch (kind) {
        case Kind::Read: ++reads_; break;
        case Kind::Write: ++writes_; break;
        case Kind::Remove: ++removes_; break;
    }
    // Checked before the delay and the stall, so a refused call fails at once and uses up one
    // refusal.
    if (refusals_ > 0) {
        --refusals_;
        throw SecureStoreError(refusal_, "The faulty store refused the call");
    }
    if (delay_.count() > 0) {
        const auto [end, byDeadline] = waitEnd(delay_);
        // Setting another delay lets the calls already waiting go on.
        const auto delay = delay_;
        changed_.wait_until(lock, end, [&] { return delay_ != delay; });
        // A call let go early by a new delay has not reached its end and carries on with the
        // checks below.
        if (byDeadline && Clock::now() >= end) outOfTime();
    }
    if (stalled_) {
        const auto [end, byDeadline] = waitEnd(kStallLimit);
        ++held_;
        // Wakes waitUntilStalled(), whose condition is held_.
        changed_.notify_all();
        const bool released = changed_.wait_until(lock, end, [&] { return !stalled_; });
        --held_;
        if (!released) {
            if (byDeadline) outOfTime();
            throw SecureStoreError(SecureStoreStatus::Unavailable, "The faulty store was never released");
        }
    }
    // Checked last, so a locked store still delays and stalls, and a call that was waiting meets
    // the lock state as it is now.
    if (locked_) throw SecureStoreError(SecureStoreStatus::Locked, "The faulty store is locked");
}

std::optional<Bytes> FaultyStore::read(const ItemName& name) {
    enter(Kind::Read);
    return items_.read(name);
}

void FaultyStore::write(const ItemName& name, std::span<const std::uint8_t> value, Accessibility access) {
    enter(Kind::Write);
    items_.write(name, value, access);
}

void FaultyStore::remove(const ItemName& name) {
    enter(Kind::Remove);
    items_.remove(name);
}

void FaultyStore::setLocked(bool locked) {
    std::lock_guard lock(mutex_);
    locked_ = locked;
}

void FaultyStore::refuseNext(int count, SecureStoreStatus status) {
    std::lock_guard lock(mutex_);
    // Replaces what is left of an earlier count; a negative count means no refusals.
    refusals_ = std::max(count, 0);
    refusal_ = status;
}

void FaultyStore::setDelay(std::chrono::milliseconds delay) {
    {
        std::lock_guard lock(mutex_);
        delay_ = delay;
    }
    changed_.notify_all();
}

void FaultyStore::stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
}

void FaultyStore::release() {
    {
        std::lock_guard lock(mutex_);
        stalled_ = false;
    }
    changed_.notify_all();
}

bool FaultyStore::waitUntilStalled(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
}

std::size_t FaultyStore::calls() const {
    std::lock_guard lock(mutex_);
    return reads_ + writes_ + removes_;
}

std::size_t FaultyStore::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::size_t FaultyStore::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

std::size_t FaultyStore::removes() const {
    std::lock_guard lock(mutex_);
    return removes_;
}

}  // namespace viro::test
