// A controller delegate that records every call (state, error, thread) and
// lets a test wait, bounded, for a number of calls.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <viro/viro_api.hpp>

namespace viro::test {

struct DelegateCall {
    VIROState state;
    std::optional<Error> error;
    std::thread::id thread;
};

class RecordingDelegate : public VIROapiDelegate {
public:
    void viroAuthStateChanged(VIROState newState, const std::optional<Error>& withError) override {
        std::lock_guard lock(mutex_);
        calls_.push_back({newState, withError, std::this_thread::get_id()});
        changed_.notify_all();
    }

    // Waits until at least `count` calls arrived (or the time-out passed) and
    // returns the calls so far.
    std::vector<DelegateCall> waitFor(std::size_t count,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [&] { return calls_.size() >= count; });
        return calls_;
    }

    std::vector<DelegateCall> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<DelegateCall> calls_;
};

}  // namespace viro::test
