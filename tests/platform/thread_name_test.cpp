// The library's own threads carry "viro-" names, so that a host looking at
// its process can tell them from its own.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <viro/executor.hpp>

#include "platform/one_shot_timer.hpp"
#include "platform/worker_pool.hpp"

namespace {

using namespace std::chrono_literals;

std::string currentThreadName() {
    char name[16] = "";
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    return name;
}

// Runs a probe through `start` and returns the name of the thread it ran on.
std::string nameSeenBy(const std::function<void(std::function<void()>)>& start) {
    std::promise<std::string> seen;
    auto future = seen.get_future();
    start([&seen] { seen.set_value(currentThreadName()); });
    if (future.wait_for(10s) != std::future_status::ready) return "(did not run)";
    return future.get();
}

// A kind of library thread: how to run a probe on one, and its name.
struct ThreadKind {
    const char* what;
    std::function<void(std::function<void()>)> start;
    const char* name;
};

TEST(ThreadName, EachKindOfLibraryThreadIsNamed) {
    viro::platform::WorkerPool transfers(2, "viro-transfer");
    std::unique_ptr<viro::platform::OneShotTimer> timer;
    const ThreadKind cases[] = {
        {"the main loop", [](auto probe) { viro::executors::main()->post(probe); }, "viro-main"},
        {"the background queues", [](auto probe) { viro::executors::background()->post(probe); }, "viro-worker"},
        {"a named pool", [&](auto probe) { transfers.post(probe); }, "viro-transfer"},
        {"the timers",
         [&](auto probe) { timer = std::make_unique<viro::platform::OneShotTimer>(1ms, std::move(probe)); },
         "viro-timer"},
    };
    for (const auto& c : cases) EXPECT_EQ(nameSeenBy(c.start), c.name) << c.what;
}

// How many of the process's threads carry `name`, as a host sees them.
int threadsNamed(const std::string& name) {
    int count = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (!tasks) return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string seen;
        if (std::getline(comm, seen) && seen == name) ++count;
    }
    ::closedir(tasks);
    return count;
}

bool eventuallyNoThreadNamed(const std::string& name) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
        if (threadsNamed(name) == 0) return true;
        std::this_thread::sleep_for(5ms);
    }
    return false;
}

// A process at rest keeps no thread of the library's that has nothing to
// wait for: workers end once idle for their pool's limit, the timer thread
// once no timer is armed. Work arriving afterwards starts them again.
TEST(ThreadName, IdleThreadsEndAndComeBackForNewWork) {
    viro::platform::WorkerPool pool(2, "viro-idle-pool", 20ms);
    std::unique_ptr<viro::platform::OneShotTimer> timer;
    const ThreadKind cases[] = {
        {"a pool's workers", [&](auto probe) { pool.post(probe); }, "viro-idle-pool"},
        {"the timers",
         [&](auto probe) { timer = std::make_unique<viro::platform::OneShotTimer>(1ms, std::move(probe)); },
         "viro-timer"},
    };
    for (const auto& c : cases) {
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(nameSeenBy(c.start), c.name) << c.what << ", round " << round;
            timer.reset();
            EXPECT_TRUE(eventuallyNoThreadNamed(c.name)) << c.what << ", round " << round;
        }
    }
    EXPECT_EQ(pool.threadCount(), 0u);
}

}  // namespace
