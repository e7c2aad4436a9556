/*
 * Decides whether the machine is online by reading the kernel's two routing tables as text,
 * picking out the interfaces with a usable default route and asking the kernel for the state of
 * each until one is live. The result travels as a pair of flag bits, which connectedFromFlags
 * reduces to yes or no. An override held in an atomic is consulted first and, when set, bypasses
 * the tables altogether.
 */
#include "platform/reachability.hpp"

#include <atomic>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <net/if.h>
#include <net/route.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace viro {
namespace platform {
namespace {

// The whole text must be hex digits: "0003" gives 3, while "12x" and an empty text give nothing.
std::optional<unsigned long> hex(std::string_view text) {
    unsigned long value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool isZeros(std::string_view text) { return !text.empty() && text.find_first_not_of('0') == std::string_view::npos; }

bool usable(unsigned long routeFlags) { return (routeFlags & RTF_UP) && !(routeFlags & RTF_REJECT); }

std::vector<std::vector<std::string>> rows(std::string_view table) {
    std::vector<std::vector<std::string>> out;
    std::istringstream lines{std::string(table)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        out.emplace_back(std::istream_iterator<std::string>(words), std::istream_iterator<std::string>());
    }
    return out;
}

// Iface Destination Gateway Flags RefCnt Use Metric Mask ..., after a header.
void ipv4Defaults(std::string_view table, std::vector<std::string>& out) {
    bool header = true;
    for (const auto& row : rows(table)) {
        // The exchange comes first so that the first row is dropped and the header mark cleared
        // whatever that row's length. Eight columns are needed because the mask is read from
        // row[7].
        if (std::exchange(header, false) || row.size() < 8) continue;
        const auto flags = hex(row[3]);
        // The mask must be zero too: destination 00000000 with mask 00000080 covers only half the
        // address space and is no default route.
        if (isZeros(row[1]) && row[1].size() == 8 && isZeros(row[7]) && flags && usable(*flags)) out.push_back(row[0]);
    }
}

// Destination, prefix length, source, source prefix length, next hop,
// metric, reference count, use, flags, device; no header.
void ipv6Defaults(std::string_view table, std::vector<std::string>& out) {
    for (const auto& row : rows(table)) {
        if (row.size() < 10) continue;
        const auto flags = hex(row[8]);
        // The address is 32 hex digits and the prefix length is hex as well, so ::/0 shows as 32
        // zeros and "00".
        if (row[0].size() == 32 && isZeros(row[0]) && row[1] == "00" && flags && usable(*flags)) out.push_back(row[9]);
    }
}

std::optional<std::string> slurp(const char* path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

bool interfaceUpAndRunning(const std::string& name) {
    // The name must leave room for a terminating zero, which the zeroed request supplies after the
    // copy.
    if (name.empty() || name.size() >= IFNAMSIZ) return false;
    // The ioctl only needs some socket to go through, so a kernel lacking one address family still
    // answers through another.
    for (int family : {AF_INET, AF_INET6, AF_UNIX}) {
        const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) continue;
        ifreq request{};
        std::memcpy(request.ifr_name, name.c_str(), name.size());
        const int result = ::ioctl(fd, SIOCGIFFLAGS, &request);
        ::close(fd);
        if (result == 0) return (request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING);
    }
    return false;
}

}  // namespace

bool connectedFromFlags(std::optional<std::uint32_t> flags) {
    if (!flags) return false;
    const bool reachable = (*flags & kReachableFlag) != 0;
    const bool needsConnection = (*flags & kConnectionRequiredFlag) != 0;
    return reachable && !needsConnection;
}

std::vector<std::string> defaultRouteInterfaces(std::string_view ipv4Table, std::string_view ipv6Table) {
    std::vector<std::string> out;
    ipv4Defaults(ipv4Table, out);
    ipv6Defaults(ipv6Table, out);
    return out;
}

// No interfaces give 0, at least one live interface gives 2, and only dead ones give 2 | 4 = 6.
// connectedFromFlags accepts just the 2.
std::uint32_t flagsForRoutes(const std::vector<std::string>& interfaces,
                             const std::function<bool(const std::string&)>& upAndRunning) {
    if (interfaces.empty()) return 0;
    for (const auto& name : interfaces)
        if (upAndRunning(name)) return kReachableFlag;
    return kReachableFlag | kConnectionRequiredFlag;
}

std::optional<std::uint32_t> currentReachabilityFlags() {
    const auto ipv4 = slurp("/proc/net/route");
    const auto ipv6 = slurp("/proc/net/ipv6_route");
    // One unreadable table counts as empty, so a machine without IPv6 is still judged by its IPv4
    // routes.
    if (!ipv4 && !ipv6) return std::nullopt;
    return flagsForRoutes(defaultRouteInterfaces(ipv4.value_or(""), ipv6.value_or("")), interfaceUpAndRunning);
}

namespace {
std::atomic<int> overridden{-1};  // -1: ask the system; 0/1: the answer
}  // namespace

void overrideReachability(std::optional<bool> connected) { overridden = connected ? int(*connected) : -1; }

}  // namespace platform

bool Reachability::isConnectedToNetwork() {
    if (const int answer = platform::overridden.load(); answer >= 0) return answer == 1;
    return platform::connectedFromFlags(platform::currentReachabilityFlags());
}

}  // namespace viro
