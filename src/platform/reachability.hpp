// Can the machine reach the network right now without first setting up a
// connection? Asked before tokens are revoked, so that an offline logout does
// not wait for requests that cannot succeed.
//
// On Linux the question is answered from the routing tables: a default
// route (IPv4 or IPv6) makes the network reachable; when no such route runs
// over an interface that is up and running, a connection would first have to
// be set up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viro {

class Reachability {
public:
    static bool isConnectedToNetwork();
};

namespace platform {

inline constexpr std::uint32_t kReachableFlag = 2;
inline constexpr std::uint32_t kConnectionRequiredFlag = 4;

// The decision itself: reachable, and no connection to set up first. No
// flags (they could not be read) means not connected.
bool connectedFromFlags(std::optional<std::uint32_t> flags);

// Interfaces carrying a usable default route in the kernel's text tables
// (/proc/net/route and /proc/net/ipv6_route); rejecting routes and routes
// that are not up are left out. Malformed lines are skipped.
std::vector<std::string> defaultRouteInterfaces(std::string_view ipv4Table, std::string_view ipv6Table);

// Flags for those routes: reachable when there is one, connection required
// when none of their interfaces is up and running (as upAndRunning says).
std::uint32_t flagsForRoutes(const std::vector<std::string>& interfaces,
                             const std::function<bool(const std::string&)>& upAndRunning);

// The flags of this machine now; nothing when no routing table can be read.
std::optional<std::uint32_t> currentReachabilityFlags();

// Makes isConnectedToNetwork() answer `connected` instead of asking the
// routing tables, so tests can take the online and the offline paths on any
// machine; nullopt asks the routing tables again.
void overrideReachability(std::optional<bool> connected);

}  // namespace platform
}  // namespace viro
