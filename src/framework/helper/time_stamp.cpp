// The UTC time stamp of VIROHelper: always Gregorian calendar and ASCII
// digits, whatever the process's locale.
#include <ctime>

#include "framework/helper/viro_helper.hpp"

namespace viro {

std::string VIROHelper::timeStamp() { return timeStamp(std::chrono::system_clock::now()); }

std::string VIROHelper::timeStamp(std::chrono::system_clock::time_point at) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::floor<std::chrono::seconds>(at));
    std::tm utc{};
    if (gmtime_r(&seconds, &utc) == nullptr) return {};
    char text[32];
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    return std::string(text, length);
}

}  // namespace viro
