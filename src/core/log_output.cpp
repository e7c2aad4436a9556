#include "core/log_output.hpp"

#include <cstdio>
#include <memory>
#include <mutex>

namespace viro {
namespace {

struct Route {
    LogSink sink;  // empty: standard error
    LogLevel minimum = LogLevel::debug;
};

struct Routing {
    std::mutex mutex;
    std::shared_ptr<const Route> current = std::make_shared<const Route>();
};

// Made on first use and never destroyed: settings are read, and background
// threads may log, before main() and after static destruction has begun.
Routing& routing() {
    static auto* instance = new Routing;
    return *instance;
}

// One write per message, under a lock, so that messages from several threads
// never mix within one message.
void writeToStandardError(std::string_view text) {
    static auto* outputMutex = new std::mutex;
    std::lock_guard guard(*outputMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

void setLogSink(LogSink sink, LogLevel minimum) {
    auto route = std::make_shared<const Route>(Route{std::move(sink), minimum});
    auto& r = routing();
    std::lock_guard guard(r.mutex);
    r.current = std::move(route);
}

void logOutput(LogLevel level, std::string_view text) {
    std::shared_ptr<const Route> route;
    {
        auto& r = routing();
        std::lock_guard guard(r.mutex);
        route = r.current;
    }
    // The sink runs outside the lock: a slow host callback holds up only the
    // thread that logs.
    if (static_cast<int>(level) < static_cast<int>(route->minimum)) return;
    if (route->sink) route->sink(level, text);
    else writeToStandardError(text);
}

}  // namespace viro
