/*
 * Checks a worker pool from outside: tasks run on other threads, destruction drains the queue, the
 * pool grows when tasks depend on each other, and it recognises its own threads. Waits on task
 * results are limited to ten seconds, so a stuck pool gives a failed check instead of an endless
 * wait in the test body.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <utility>

#include "platform/worker_pool.hpp"

namespace {

using viro::platform::WorkerPool;

TEST(WorkerPool, RunsEveryTaskOffTheCallingThreadAndDrainsOnDestruction) {
    std::atomic<int> ran{0};
    std::atomic<bool> sawCaller{false};
    const auto caller = std::this_thread::get_id();
    {
        WorkerPool pool(4);
        for (int i = 0; i < 200; ++i)
            pool.post([&] {
                if (std::this_thread::get_id() == caller) sawCaller = true;
                ran.fetch_add(1);
            });
        // The pool is destroyed at the end of this scope, and the exact count of 200 checked
        // afterwards holds only if the destructor finishes queued tasks first.
        EXPECT_LE(pool.threadCount(), 4u);
    }
    EXPECT_EQ(ran.load(), 200);
    EXPECT_FALSE(sawCaller.load());
}

// A task that waits for a task posted after it must get a thread of its own
// for the later one, or both wait forever.
TEST(WorkerPool, GrowsSoThatTasksWaitingOnLaterTasksFinish) {
    WorkerPool pool(8);
    std::mutex mutex;
    std::condition_variable cv;
    int stage = 0;
    bool firstFinished = false;
    pool.post([&] {
        std::unique_lock lock(mutex);
        // wait_for releases the mutex while it waits, which lets the second task set stage.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return stage == 1; }));
        firstFinished = true;
        cv.notify_all();
    });
    pool.post([&] {
        std::lock_guard lock(mutex);
        stage = 1;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return firstFinished; }));
}

TEST(WorkerPool, KnowsItsOwnThreads) {
    WorkerPool pool(2);
    WorkerPool other(1);
    std::promise<std::pair<bool, bool>> seen;
    pool.post([&] { seen.set_value({pool.runsTasksOnCurrentThread(), other.runsTasksOnCurrentThread()}); });
    auto answer = seen.get_future();
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(answer.get(), std::make_pair(true, false));
    EXPECT_FALSE(pool.runsTasksOnCurrentThread());
}

}  // namespace
