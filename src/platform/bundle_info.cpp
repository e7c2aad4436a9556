#include "platform/bundle_info.hpp"

#include <cerrno>
#include <fstream>

#include <viro/settings.hpp>

#include "build_config.h"

namespace viro::platform {
namespace {

// The kernel's name of the process (at most 15 bytes), for programs whose
// argv[0] is unusual; the short invocation name comes first.
std::string programName() {
    if (program_invocation_short_name && *program_invocation_short_name) return program_invocation_short_name;
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

std::optional<std::string> frameworkVersion() {
    std::string version = VIRO_PROJECT_VERSION;
    if (version.empty()) return std::nullopt;
    return version;
}

std::optional<std::string> hostAppName() {
    std::string name = settings::get(Setting::AppDisplayName);
    if (name.empty()) name = programName();
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace viro::platform
