// The queues the library submits its work to: the main queue and the global
// background queues, each on the executor the host app installed or on the
// library's default (see viro/executor.hpp).
//
//   platform::globalQueue(platform::QoS::UserInitiated).async([] { ... });
//   platform::mainQueue().async([] { ... });
//   platform::globalQueue().sync([] { ... });   // returns when the work is done
#pragma once

#include <functional>
#include <memory>

#include <viro/executor.hpp>

namespace viro::platform {

// How urgent background work is. All classes share one executor; the class
// documents intent and lets a host route work if it ever needs to.
enum class QoS {
    UserInitiated,
    Default,
    Utility,
    Background,
};

class Queue {
public:
    using ExecutorSource = std::shared_ptr<Executor> (*)();
    explicit Queue(ExecutorSource source) : source_(source) {}

    // Submits work and returns at once. An exception escaping the work is
    // caught and noted on standard error, as nobody waits for it.
    void async(std::function<void()> work) const;

    // Runs work and returns when it is done; an exception escaping it is
    // rethrown here. Called from one of the queue's own threads it runs in
    // place, so nested blocking submissions never wait for themselves.
    void sync(const std::function<void()>& work) const;

    // True on a thread that runs this queue's work.
    bool isCurrent() const;

private:
    ExecutorSource source_;
};

const Queue& mainQueue();
const Queue& globalQueue(QoS qos = QoS::Default);

}  // namespace viro::platform
