#include "platform/transfer_threads.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/log_output.hpp"
#include "platform/worker_pool.hpp"

namespace viro::platform {
namespace {

// As many transfers as the shared connection pool keeps connections for;
// beyond that tasks wait for a worker rather than for a connection.
constexpr std::size_t kMaximumTransferWorkers = 256;

WorkerPool& transferWorkers() {
    // Never destroyed: transfers may still finish while the process exits,
    // and joining them from a static destructor could hang the exit.
    static auto* const pool = new WorkerPool(kMaximumTransferWorkers, "viro-transfer");
    return *pool;
}

void run(const std::function<void()>& work) {
    try {
        work();
    } catch (const std::exception& e) {
        logOutput(LogLevel::error, std::string("viro: a session task's completion threw: ") + e.what() + "\n");
    } catch (...) {
        logOutput(LogLevel::error, "viro: a session task's completion threw\n");
    }
}

}  // namespace

void runTransferInBackground(std::function<void()> work) {
    transferWorkers().post([work = std::move(work)] { run(work); });
}

}  // namespace viro::platform
