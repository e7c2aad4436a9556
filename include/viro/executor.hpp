// Where libviro runs its work.
//
// The library keeps two kinds of queue: the main queue (user-interface work
// such as opening a URL) and the global background queues (sign-in requests,
// token checks). Each sits on an Executor. A host app with its own event loop
// (GLib, Qt, a plain loop) plugs it in as the main executor; otherwise the
// library runs a RunLoop of its own on a thread it starts on first use. The
// background executor is a growing pool of worker threads unless the host
// installs another one.
#pragma once

#include <functional>
#include <memory>

#include <viro/export.h>

namespace viro {

class VIRO_EXPORT Executor {
public:
    virtual ~Executor();

    // Runs task later on one of this executor's threads. Must be thread-safe,
    // must not run the task before returning, and must run every task it
    // accepted exactly once.
    virtual void post(std::function<void()> task) = 0;

    // True while the calling thread is one that runs this executor's tasks.
    // A blocking submission from such a thread runs the work in place instead
    // of waiting for itself.
    virtual bool runsTasksOnCurrentThread() const = 0;
};

namespace executors {

// Replaces the main executor; nullptr returns to the library's own loop.
// Work already posted stays with the executor it was posted to.
VIRO_EXPORT void setMain(std::shared_ptr<Executor> executor);

// Replaces the executor of the global background queues; nullptr returns to
// the library's worker pool.
VIRO_EXPORT void setBackground(std::shared_ptr<Executor> executor);

// The executors in force.
VIRO_EXPORT std::shared_ptr<Executor> main();
VIRO_EXPORT std::shared_ptr<Executor> background();

}  // namespace executors
}  // namespace viro
