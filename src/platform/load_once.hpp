// Functions of an optional library, opened on first use rather than linked,
// so that hosts which never need it do not load it with libviro.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/log_output.hpp"

namespace viro::platform {

// Runs `Load` once per process, from whichever thread asks first, and keeps
// what it gives for good. A failure is logged once, as "viro: cannot load
// <what> (<why>); <consequence>", after the one-time initialisation, so that
// a log sink which itself needs the library cannot wait on it. Gives nullptr
// and the reason when loading failed.
template <typename Table, const Table* (*Load)(std::string& failure)>
std::pair<const Table*, std::string_view> loadOnce(std::string_view what, std::string_view consequence) {
    static std::once_flag once;
    static const Table* loaded = nullptr;
    static std::string failure;
    bool justFailed = false;
    std::call_once(once, [&] {
        loaded = Load(failure);
        justFailed = loaded == nullptr;
    });
    if (justFailed)
        logOutput(LogLevel::warning, "viro: cannot load " + std::string(what) + " (" + failure + "); " +
                                         std::string(consequence) + "\n");
    return {loaded, failure};
}

}  // namespace viro::platform
