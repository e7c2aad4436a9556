// Timers share one thread: they must still fire in the order they fall due,
// never after being cancelled, and never run on once destroyed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/one_shot_timer.hpp"

namespace {

using viro::platform::OneShotTimer;
using namespace std::chrono_literals;

struct Log {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int> fired;
    std::vector<std::thread::id> threads;

    void add(int which) {
        std::lock_guard lock(mutex);
        fired.push_back(which);
        threads.push_back(std::this_thread::get_id());
        changed.notify_all();
    }
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return fired.size() >= count; });
    }
};

TEST(OneShotTimer, FiresInTheOrderTimersFallDueAndNotAfterCancel) {
    Log log;
    // Armed out of order. The soonest is cancelled while the shared thread
    // waits for it, the one in between before the thread gets to it.
    auto soonest = std::make_unique<OneShotTimer>(30ms, [&] { log.add(98); });
    auto late = std::make_unique<OneShotTimer>(150ms, [&] { log.add(3); });
    auto cancelled = std::make_unique<OneShotTimer>(70ms, [&] { log.add(99); });
    auto early = std::make_unique<OneShotTimer>(50ms, [&] { log.add(1); });
    auto middle = std::make_unique<OneShotTimer>(100ms, [&] { log.add(2); });
    std::this_thread::sleep_for(5ms);
    soonest.reset();
    cancelled.reset();
    ASSERT_TRUE(log.waitFor(3));
    std::this_thread::sleep_for(50ms);  // room for a wrongly kept timer to fire
    std::lock_guard lock(log.mutex);
    EXPECT_EQ(log.fired, (std::vector<int>{1, 2, 3}));
    for (const auto& thread : log.threads) EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(OneShotTimer, DestroyingATimerWaitsForItsRunningAction) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    auto timer = std::make_unique<OneShotTimer>(1ms, [&] {
        started = true;
        std::this_thread::sleep_for(100ms);
        finished = true;
    });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(started);
    timer.reset();
    EXPECT_TRUE(finished);
}

TEST(OneShotTimer, ManyThreadsArmAndCancelAtOnce) {
    std::atomic<int> due{0};
    std::atomic<int> cancelledFired{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                // Half fall due at once and may fire or be cancelled; the
                // others are cancelled long before they fall due.
                const bool soon = i % 2 == 0;
                OneShotTimer timer(soon ? 0ms : 10s, [&, soon] { ++(soon ? due : cancelledFired); });
                if (soon) std::this_thread::sleep_for(200us);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(cancelledFired.load(), 0);
    EXPECT_LE(due.load(), 8 * 25);
}

}  // namespace
