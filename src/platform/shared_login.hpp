// What the processes of one app (a tray app and its command-line tool, two
// windows, an instance restarted while the old one still ends) need to share
// one stored login: a lock held while the login is read as a pair, written
// or renewed, and a notice the others watch to learn that it changed.
//
// Both live in a folder of mode 0700 that only this user may enter:
// $XDG_RUNTIME_DIR/viro, or, without a runtime folder, a "locks" folder
// beside the file store's folder. Files are named after a digest of the
// login's access group, never after the group itself.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/exit_gate.hpp"

namespace viro::platform {

class SharedLoginLock {
public:
    // Held by the thread that took it until destroyed. The same thread may
    // take it again while it holds it (a renewal stores its token under the
    // same hold); other threads of this process wait like other processes.
    class Hold {
    public:
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&&) = delete;
        Hold(const Hold&) = delete;
        ~Hold();

        struct Slot;  // this process's side of the lock

    private:
        friend class SharedLoginLock;
        Hold(Slot* slot, std::unique_ptr<ExitGate::Pass> pass) : slot_(slot), pass_(std::move(pass)) {}
        Slot* slot_;
        // Work under the lock counts as work in flight at exit.
        std::unique_ptr<ExitGate::Pass> pass_;
    };

    // Waits at most `wait`. Nothing when the lock was not free in time, its
    // folder cannot be used safely or the process exits; the caller then
    // acts as if the store had not answered. Without `acrossProcesses` only
    // this process's threads are kept apart (a store no other process sees).
    static std::optional<Hold> take(const std::string& group, std::chrono::milliseconds wait,
                                    bool acrossProcesses = true);
};

// Tells the app's other processes that the stored login of `group` changed.
// Best effort: a notice that cannot be given leaves them to their next
// became-active check.
void announceLoginChange(const std::string& group);

// Watches for other processes' notices about `group` on a thread of its own
// ("viro-notice") and calls `changed` there for each one. Notices this
// process gave itself are not passed on.
class LoginChangeWatcher {
public:
    LoginChangeWatcher(const std::string& group, std::function<void()> changed);
    ~LoginChangeWatcher();
    LoginChangeWatcher(const LoginChangeWatcher&) = delete;
    LoginChangeWatcher& operator=(const LoginChangeWatcher&) = delete;

    // False when notices cannot be watched here (no usable folder, no
    // inotify); checks at became-active still find every change.
    bool watching() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace viro::platform
