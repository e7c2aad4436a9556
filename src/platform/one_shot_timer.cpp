#include "platform/one_shot_timer.hpp"

#include "platform/thread_name.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace viro::platform {
namespace {

using Clock = std::chrono::steady_clock;

class TimerThread {
public:
    static TimerThread& instance() {
        // Never destroyed: a timer may still be cancelled, or its thread be
        // waiting, while static destructors run at exit.
        static TimerThread* timers = new TimerThread;
        return *timers;
    }

    std::uint64_t add(std::chrono::milliseconds delay, std::function<void()> action) {
        std::lock_guard lock(mutex_);
        if (!started_) {
            std::thread([this] { run(); }).detach();
            started_ = true;
        }
        const std::uint64_t id = ++lastId_;
        pending_.emplace(id, Pending{Clock::now() + delay, std::move(action)});
        changed_.notify_all();
        return id;
    }

    void cancel(std::uint64_t id) {
        std::unique_lock lock(mutex_);
        if (pending_.erase(id) > 0) {
            // The thread may now have nothing left to wait for, and ends.
            changed_.notify_all();
            return;
        }
        // An action that cancels its own timer must not wait for itself.
        if (std::this_thread::get_id() == thread_) return;
        finished_.wait(lock, [&] { return running_ != id; });
    }

private:
    struct Pending {
        Clock::time_point due;
        std::function<void()> action;
    };

    void run() {
        nameCurrentThread("viro-timer");
        std::unique_lock lock(mutex_);
        thread_ = std::this_thread::get_id();
        for (;;) {
            // A process that armed a timer once (a keyring connection at
            // start-up) should not keep a thread for it at idle; the next
            // timer starts another.
            if (pending_.empty()) {
                started_ = false;
                thread_ = {};
                return;
            }
            // Few timers are ever armed at once; a scan is cheaper than an
            // ordered index kept beside the map.
            auto next = pending_.begin();
            for (auto it = pending_.begin(); it != pending_.end(); ++it)
                if (it->second.due < next->second.due) next = it;
            // A copy: the wait reads the time again after waking, when a
            // cancel may have erased the entry.
            const Clock::time_point due = next->second.due;
            if (Clock::now() < due) {
                changed_.wait_until(lock, due);
                continue;
            }
            running_ = next->first;
            auto action = std::move(next->second.action);
            pending_.erase(next);
            lock.unlock();
            action();
            action = nullptr;  // whatever it holds goes before the timer is told it ran
            lock.lock();
            running_ = 0;
            finished_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::condition_variable finished_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t lastId_ = 0;
    std::uint64_t running_ = 0;
    std::thread::id thread_;
    bool started_ = false;
};

}  // namespace

OneShotTimer::OneShotTimer(std::chrono::milliseconds delay, std::function<void()> action)
    : id_(TimerThread::instance().add(delay, std::move(action))) {}

OneShotTimer::~OneShotTimer() { TimerThread::instance().cancel(id_); }

}  // namespace viro::platform
