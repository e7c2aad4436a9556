/*
 * Hands work to whichever executor the queue's source function returns at the moment of each call.
 * async wraps the task so that its exceptions stop there, while sync blocks on a completion record
 * shared with the posted task and passes the task's exception back to the caller.
 */
#include "platform/queue.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

#include "core/log_output.hpp"

namespace viro::platform {

void Queue::async(std::function<void()> work) const {
    source_()->post([work = std::move(work)] {
        try {
            work();
        } catch (...) {
            // The text of the exception is not printed: it may carry a secret.
            logOutput(LogLevel::error, "viro: a queued task ended with an exception\n");
        }
    });
}

void Queue::sync(const std::function<void()>& work) const {
    auto executor = source_();
    // On a single-threaded executor, posting and waiting from its own thread would block the very
    // thread the task needs.
    if (executor->runsTasksOnCurrentThread()) {
        work();
        return;
    }
    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::exception_ptr error;
    };
    // Shared ownership keeps the mutex alive if the waiter returns while the task is still
    // releasing it.
    auto completion = std::make_shared<Completion>();
    executor->post([&work, completion] {
        std::exception_ptr error;
        try {
            work();
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(completion->mutex);
        completion->error = error;
        completion->finished = true;
        completion->done.notify_all();
    });
    std::unique_lock lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
    if (completion->error) std::rethrow_exception(completion->error);
}

bool Queue::isCurrent() const { return source_()->runsTasksOnCurrentThread(); }

const Queue& mainQueue() {
    static const Queue queue(&executors::main);
    return queue;
}

const Queue& globalQueue(QoS) {
    static const Queue queue(&executors::background);
    return queue;
}

}  // namespace viro::platform
