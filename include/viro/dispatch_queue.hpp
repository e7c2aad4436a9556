// Running an action at most once per token for the life of the process.
//
//   viro::DispatchQueue::runOnce("migrate-store", [] { migrate(); });
//
// A token is used up the moment its first call takes it, before the action
// runs, and stays used even when the action throws. One re-entrant lock,
// shared by both operations and all tokens, is held while an action runs: an
// action may itself call once/runOnce on its own thread, while the same calls
// from other threads wait until it ends (so an action must not wait for
// another thread that calls them).
#pragma once

#include <functional>
#include <string_view>

#include <viro/export.h>

namespace viro {

class VIRO_EXPORT DispatchQueue {
public:
    // Uses up `token`; runs `completion`, if given, only on the first call
    // with that token.
    static void once(std::string_view token, const std::function<void()>& completion = {});

    // Runs `completion` on the first call with `token` and never again.
    static void runOnce(std::string_view token, const std::function<void()>& completion);
};

}  // namespace viro
