// Where the transfers of URLSession tasks run: workers that are kept for the
// next task once a transfer ends, so a task pays for a hand-over, not for a
// new thread. A worker is added whenever every existing one is busy, so a
// completion that waits for another task's completion never waits for a
// worker.
#pragma once

#include <functional>

namespace viro::platform {

// Runs `work` on a transfer worker and returns at once. An exception
// escaping `work` is caught and noted on standard error.
void runTransferInBackground(std::function<void()> work);

}  // namespace viro::platform
