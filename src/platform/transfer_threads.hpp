// Where the transfers of URLSession tasks run: one thread per running task.
// Threads are joined as they finish and, at the latest, when the process
// exits, so no transfer is cut off while the library is torn down.
#pragma once

#include <functional>

namespace viro::platform {

// Runs `work` on a new thread and returns at once. An exception escaping
// `work` is caught and noted on standard error.
void runTransferInBackground(std::function<void()> work);

}  // namespace viro::platform
