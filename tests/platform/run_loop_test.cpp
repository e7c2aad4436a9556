/*
 * Checks the order, thread and stopping rules of RunLoop, driven either by run() on a second
 * thread or by runPending() on the test's own. Results are read after the runner is joined or
 * runPending() returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <viro/run_loop.hpp>

namespace {

TEST(RunLoop, RunsTasksInOrderOnTheLoopThreadUntilStopped) {
    viro::RunLoop loop;
    std::vector<int> order;
    std::thread::id ranOn;
    for (int i = 0; i < 5; ++i) loop.post([&, i] { order.push_back(i); });
    loop.post([&] {
        ranOn = std::this_thread::get_id();
        EXPECT_TRUE(loop.runsTasksOnCurrentThread());
        loop.stop();
    });
    // Queued behind stop(): still runs before run() returns.
    loop.post([&] { order.push_back(5); });
    std::thread runner([&] { loop.run(); });
    // Taken before join(), after which get_id() no longer names the thread.
    const auto runnerId = runner.get_id();
    runner.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(ranOn, runnerId);
    EXPECT_FALSE(loop.runsTasksOnCurrentThread());
}

TEST(RunLoop, RunPendingRunsOnlyWhatWasQueuedBefore) {
    viro::RunLoop loop;
    int ran = 0;
    loop.post([&] {
        ++ran;
        // Posted while the first runPending() is under way, so it waits for the second; draining
        // until empty would return 2 at once.
        loop.post([&] { ++ran; });
    });
    EXPECT_EQ(loop.runPending(), 1u);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(loop.runPending(), 1u);
    EXPECT_EQ(ran, 2);
    EXPECT_EQ(loop.runPending(), 0u);
}

TEST(RunLoop, AcceptsTasksFromManyThreadsWhileRunning) {
    viro::RunLoop loop;
    std::thread runner([&] { loop.run(); });
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < 4; ++t)
        posters.emplace_back([&] {
            for (int i = 0; i < 250; ++i) loop.post([&] { ran.fetch_add(1); });
        });
    // All 4 x 250 posts must precede stop() for the count of 1000 to be certain.
    for (auto& p : posters) p.join();
    loop.stop();
    runner.join();
    EXPECT_EQ(ran.load(), 1000);
}

}  // namespace
