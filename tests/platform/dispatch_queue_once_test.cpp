/*
 * Checks the run-once operations of DispatchQueue, where once and runOnce draw on one shared set
 * of string tokens. The first call with a token claims it and runs its action, and later calls
 * with that token do nothing. The claim comes before the action, which decides what happens when
 * an action nests a call or throws. The last test adds threads and also requires that actions do
 * not overlap.
 */
#include <viro/dispatch_queue.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using viro::DispatchQueue;

// Tokens are process-wide and never freed; each test uses its own.
TEST(DispatchQueueOnce, EachTokenRunsOnceAcrossBothOperations) {
    int runs = 0;
    DispatchQueue::runOnce("a", [&] { ++runs; });
    DispatchQueue::runOnce("a", [&] { ++runs; });
    DispatchQueue::once("a", [&] { ++runs; });
    EXPECT_EQ(runs, 1);
    DispatchQueue::once("b", [&] { ++runs; });
    DispatchQueue::runOnce("b", [&] { ++runs; });
    EXPECT_EQ(runs, 2);
    DispatchQueue::runOnce("c", [&] { ++runs; });
    EXPECT_EQ(runs, 3);
}

TEST(DispatchQueueOnce, OnceWithoutActionStillUsesTheToken) {
    DispatchQueue::once("silent");
    bool ran = false;
    DispatchQueue::runOnce("silent", [&] { ran = true; });
    EXPECT_FALSE(ran);
}

TEST(DispatchQueueOnce, ATokenIsUsedBeforeItsActionRunsEvenWhenTheActionThrows) {
    int inner = 0;
    // The inner call finds its token already claimed by the outer one and returns without running,
    // so it neither recurses nor deadlocks.
    DispatchQueue::runOnce("outer", [&] { DispatchQueue::runOnce("outer", [&] { ++inner; }); });
    EXPECT_EQ(inner, 0);
    EXPECT_THROW(DispatchQueue::runOnce("throws", [] { throw std::runtime_error("x"); }), std::runtime_error);
    bool ran = false;
    DispatchQueue::runOnce("throws", [&] { ran = true; });
    EXPECT_FALSE(ran);
    // The lock was released on the way out.
    std::thread([&] { DispatchQueue::runOnce("after-throw", [&] { ran = true; }); }).join();
    EXPECT_TRUE(ran);
}

TEST(DispatchQueueOnce, AnActionMayUseOtherTokensOnItsOwnThread) {
    std::vector<std::string> order;
    DispatchQueue::runOnce("parent", [&] {
        order.push_back("parent");
        DispatchQueue::once("child", [&] { order.push_back("child"); });
    });
    EXPECT_EQ(order, (std::vector<std::string>{"parent", "child"}));
}

TEST(DispatchQueueOnce, ManyThreadsRunEachActionExactlyOnce) {
    // 8 threads with 50 tokens each make 400 calls, of which 50 may run an action.
    constexpr int kThreads = 8;
    constexpr int kTokens = 50;
    std::atomic<int> runs[kTokens] = {};
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kTokens; ++i) {
                DispatchQueue::runOnce("many-" + std::to_string(i), [&, i] {
                    // fetch_add returns the count before the increment, so anything but 0 means
                    // another action was still in progress.
                    if (inside.fetch_add(1) != 0) overlap.fetch_add(1);
                    runs[i].fetch_add(1);
                    inside.fetch_sub(1);
                });
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kTokens; ++i) EXPECT_EQ(runs[i].load(), 1) << i;
    EXPECT_EQ(overlap.load(), 0) << "actions ran side by side";
}

}  // namespace
