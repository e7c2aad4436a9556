// The run-once operations: a process-wide set of used tokens behind one
// re-entrant lock. Tokens are never removed.
#include <mutex>
#include <set>
#include <string>

#include <viro/dispatch_queue.hpp>

namespace viro {
namespace {

struct OnceTracker {
    std::recursive_mutex lock;
    std::set<std::string, std::less<>> used;
};

OnceTracker& tracker() {
    // Never destroyed: other threads may still use it while the process exits.
    static auto* const instance = new OnceTracker;
    return *instance;
}

}  // namespace

void DispatchQueue::once(std::string_view token, const std::function<void()>& completion) {
    auto& t = tracker();
    std::lock_guard guard(t.lock);
    if (!t.used.emplace(token).second) return;
    if (completion) completion();
}

void DispatchQueue::runOnce(std::string_view token, const std::function<void()>& completion) {
    once(token, completion);
}

}  // namespace viro
