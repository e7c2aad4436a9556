// The OS version test of VIROHelper. The running system's version is the
// kernel release that uname reports (for example "6.1.0-18-amd64").
#include <sys/utsname.h>

#include "framework/helper/viro_helper.hpp"

namespace viro {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view digitRun(std::string_view text, std::size_t& at) {
    const std::size_t start = at;
    while (at < text.size() && isDigit(text[at])) ++at;
    return text.substr(start, at - start);
}

// Compares two runs of digits by value, whatever their length or leading
// zeros, without converting them (a run may be longer than any integer).
int compareRuns(std::string_view a, std::string_view b) {
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

std::string runningSystemVersion() {
    utsname names{};
    if (uname(&names) != 0) return {};
    return names.release;
}

}  // namespace

int compareVersions(std::string_view left, std::string_view right) {
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < left.size() && j < right.size()) {
        if (isDigit(left[i]) && isDigit(right[j])) {
            if (int order = compareRuns(digitRun(left, i), digitRun(right, j))) return order;
            continue;
        }
        const auto a = static_cast<unsigned char>(left[i++]);
        const auto b = static_cast<unsigned char>(right[j++]);
        if (a != b) return a < b ? -1 : 1;
    }
    if (i < left.size()) return 1;
    if (j < right.size()) return -1;
    return 0;
}

bool VIROHelper::SYSTEM_VERSION_GREATER_THAN_OR_EQUAL_TO(std::string_view version) {
    return compareVersions(runningSystemVersion(), version) >= 0;
}

}  // namespace viro
