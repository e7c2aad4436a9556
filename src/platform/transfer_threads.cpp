#include "platform/transfer_threads.hpp"

#include <atomic>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "framework/helper/log_output.hpp"

namespace viro::platform {
namespace {

class TransferThreads {
public:
    static TransferThreads& instance() {
        // Never destroyed: transfers may still finish while the process exits.
        static auto* const threads = new TransferThreads;
        return *threads;
    }

    ~TransferThreads() {
        std::list<Entry> remaining;
        {
            std::lock_guard guard(mutex_);
            remaining.swap(entries_);
        }
        for (auto& entry : remaining) entry.thread.join();
    }

    void start(std::function<void()> work) {
        std::lock_guard guard(mutex_);
        reapFinished();
        auto done = std::make_shared<std::atomic<bool>>(false);
        entries_.push_back(Entry{std::thread([work = std::move(work), done] {
                                     run(work);
                                     done->store(true);
                                 }),
                                 done});
    }

private:
    struct Entry {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    static void run(const std::function<void()>& work) {
        try {
            work();
        } catch (const std::exception& e) {
            logOutput(LogLevel::error, std::string("viro: a session task's completion threw: ") + e.what() + "\n");
        } catch (...) {
            logOutput(LogLevel::error, "viro: a session task's completion threw\n");
        }
    }

    void reapFinished() {
        for (auto it = entries_.begin(); it != entries_.end();) {
            if (it->done->load()) {
                it->thread.join();
                it = entries_.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex mutex_;
    std::list<Entry> entries_;
};

}  // namespace

void runTransferInBackground(std::function<void()> work) { TransferThreads::instance().start(std::move(work)); }

}  // namespace viro::platform
