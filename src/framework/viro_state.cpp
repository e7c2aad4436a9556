#include <ostream>
#include <utility>
#include <viro/viro_state.hpp>

namespace viro {

std::string to_string(VIROState state) {
    // In the order the states are usually written: what the controller is,
    // then whether someone is signed in.
    static constexpr std::pair<VIROState, const char*> kNames[] = {
        {VIROState::uninitialized, "uninitialized"},
        {VIROState::initialized, "initialized"},
        {VIROState::loggedIn, "loggedIn"},
        {VIROState::loggedOut, "loggedOut"},
    };
    std::string out = "[";
    VIROState rest = state;
    for (const auto& [member, name] : kNames) {
        if (!state.contains(member)) continue;
        if (out.size() > 1) out += ", ";
        out += name;
        rest.remove(member);
    }
    if (!rest.isEmpty()) {
        if (out.size() > 1) out += ", ";
        out += std::to_string(rest.rawValue());
    }
    return out + "]";
}

std::ostream& operator<<(std::ostream& out, VIROState state) { return out << to_string(state); }

}  // namespace viro
