/*
 * Checks the main and global queues from the outside: where work runs, how blocking submissions
 * and exceptions behave, and how a host's executor takes over. Tasks report back through promises
 * or captured locals. The executors are process-wide, so the fixture resets them after each case.
 * The last two cases plug in a RunLoop, whose tasks wait until some thread turns that loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <viro/executor.hpp>
#include <viro/run_loop.hpp>

#include "platform/queue.hpp"

namespace {

using viro::platform::globalQueue;
using viro::platform::mainQueue;
using viro::platform::QoS;

// Turns a task that never runs into a failed check, where a bare get() would block forever.
constexpr auto kPatience = std::chrono::seconds(10);

// Restores the library's own executors after each case.
class QueueTest : public ::testing::Test {
protected:
    void TearDown() override {
        viro::executors::setMain(nullptr);
        viro::executors::setBackground(nullptr);
    }
};

TEST_F(QueueTest, AsyncWorkRunsOnTheQueuesOwnThreads) {
    const auto caller = std::this_thread::get_id();
    for (auto* queue : {&mainQueue(), &globalQueue(QoS::UserInitiated), &globalQueue()}) {
        std::promise<std::pair<std::thread::id, bool>> ran;
        // isCurrent() must be asked inside the task, because its answer depends on the calling
        // thread; the test thread itself gets false below.
        queue->async([&] { ran.set_value({std::this_thread::get_id(), queue->isCurrent()}); });
        auto result = ran.get_future();
        ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
        const auto [thread, current] = result.get();
        EXPECT_NE(thread, caller);
        EXPECT_TRUE(current);
    }
    EXPECT_FALSE(mainQueue().isCurrent());
}

TEST_F(QueueTest, SyncReturnsAfterTheWorkAndRethrowsItsException) {
    for (auto* queue : {&mainQueue(), &globalQueue()}) {
        int value = 0;
        queue->sync([&] { value = 42; });
        EXPECT_EQ(value, 42);
        EXPECT_THROW(queue->sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
    }
}

// The token check blocks on the background queue from background work, and
// the logout inside it blocks again; none of that may wait for itself.
TEST_F(QueueTest, NestedBlockingSubmissionsDoNotDeadlock) {
    std::promise<int> done;
    globalQueue().async([&] {
        int depth = 0;
        globalQueue().sync([&] {
            ++depth;
            globalQueue().sync([&] { ++depth; });
        });
        // The nested global calls bring depth to 2 and this one to 3. The plain int needs no lock,
        // since each sync() holds its caller until the increment is done.
        mainQueue().sync([&] { mainQueue().sync([&] { ++depth; }); });
        done.set_value(depth);
    });
    auto result = done.get_future();
    ASSERT_EQ(result.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(result.get(), 3);
}

TEST_F(QueueTest, AnExceptionInAsyncWorkLeavesTheQueueWorking) {
    globalQueue().async([] { throw std::runtime_error("lost"); });
    // A probe: it is fulfilled only if the queue still runs work after the throw.
    std::promise<void> after;
    globalQueue().async([&] { after.set_value(); });
    EXPECT_EQ(after.get_future().wait_for(kPatience), std::future_status::ready);
}

TEST_F(QueueTest, AHostLoopPluggedInAsMainRunsTheMainQueuesWork) {
    auto loop = std::make_shared<viro::RunLoop>();
    viro::executors::setMain(loop);
    std::atomic<int> ran{0};
    mainQueue().async([&] { ran = 1; });
    EXPECT_EQ(ran.load(), 0);  // nothing runs until the host turns its loop
    EXPECT_EQ(loop->runPending(), 1u);
    EXPECT_EQ(ran.load(), 1);

    // A blocking submission from another thread waits for the host's loop.
    std::thread other([&] { mainQueue().sync([&] { ran = 2; }); });
    std::thread runner([&] { loop->run(); });
    other.join();
    // Stop only after the blocked thread has returned; an earlier stop could end the loop before
    // that thread's task was queued.
    loop->stop();
    runner.join();
    EXPECT_EQ(ran.load(), 2);
}

TEST_F(QueueTest, AHostExecutorCanTakeOverTheBackgroundQueues) {
    auto loop = std::make_shared<viro::RunLoop>();
    viro::executors::setBackground(loop);
    // A plain bool is enough here, as runPending() runs the task on this thread.
    bool ran = false;
    globalQueue(QoS::Utility).async([&] { ran = true; });
    EXPECT_EQ(viro::executors::background(), loop);
    loop->runPending();
    EXPECT_TRUE(ran);
    viro::executors::setBackground(nullptr);
    EXPECT_NE(viro::executors::background(), loop);
}

}  // namespace
