// The executors in force. The defaults live as long as the process: work may
// still be queued when static destructors run, so they are never destroyed.
#include <mutex>
#include <thread>
#include <utility>

#include <viro/executor.hpp>
#include <viro/run_loop.hpp>

#include "platform/thread_name.hpp"
#include "platform/worker_pool.hpp"

namespace viro {

Executor::~Executor() = default;

namespace {

// The handles are never destroyed either: a task running at exit still takes
// copies of them.
std::shared_ptr<Executor> defaultMain() {
    static const auto* const loop = [] {
        auto* raw = new RunLoop;
        std::thread([raw] {
            platform::nameCurrentThread("viro-main");
            raw->run();
        }).detach();
        return new std::shared_ptr<Executor>(raw, [](Executor*) {});
    }();
    return *loop;
}

std::shared_ptr<Executor> defaultBackground() {
    static const auto* const pool = new std::shared_ptr<Executor>(new platform::WorkerPool, [](Executor*) {});
    return *pool;
}

struct Installed {
    std::mutex mutex;
    std::shared_ptr<Executor> main;
    std::shared_ptr<Executor> background;
};

Installed& installed() {
    static Installed* state = new Installed;
    return *state;
}

}  // namespace

namespace executors {

void setMain(std::shared_ptr<Executor> executor) {
    std::lock_guard lock(installed().mutex);
    installed().main = std::move(executor);
}

void setBackground(std::shared_ptr<Executor> executor) {
    std::lock_guard lock(installed().mutex);
    installed().background = std::move(executor);
}

std::shared_ptr<Executor> main() {
    {
        std::lock_guard lock(installed().mutex);
        if (installed().main) return installed().main;
    }
    return defaultMain();
}

std::shared_ptr<Executor> background() {
    {
        std::lock_guard lock(installed().mutex);
        if (installed().background) return installed().background;
    }
    return defaultBackground();
}

}  // namespace executors
}  // namespace viro
