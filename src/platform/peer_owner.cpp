#include "platform/peer_owner.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/posix_file.hpp"

namespace viro::platform {
namespace {

// The kernel answers a single-socket query at once; the bound only guards
// against a netlink that never answers.
constexpr int kNetlinkWaitMs = 500;

struct Ends {
    sockaddr_storage peer{};
    sockaddr_storage local{};
};

std::optional<Ends> endsOf(int connection) {
    Ends ends;
    socklen_t length = sizeof ends.peer;
    if (::getpeername(connection, reinterpret_cast<sockaddr*>(&ends.peer), &length) != 0) return std::nullopt;
    length = sizeof ends.local;
    if (::getsockname(connection, reinterpret_cast<sockaddr*>(&ends.local), &length) != 0) return std::nullopt;
    if (ends.peer.ss_family != ends.local.ss_family) return std::nullopt;
    if (ends.peer.ss_family != AF_INET && ends.peer.ss_family != AF_INET6) return std::nullopt;
    return ends;
}

std::uint16_t portOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                  : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
}

// The address as the kernel keeps it: 1 or 4 32-bit words in network order.
void copyAddress(const sockaddr_storage& a, __be32 (&out)[4]) {
    std::memset(out, 0, sizeof out);
    if (a.ss_family == AF_INET)
        std::memcpy(out, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, 4);
    else
        std::memcpy(out, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, 16);
}

// Asks for the one socket whose source is the peer's end and whose
// destination is ours: that is the peer's socket, not ours.
std::optional<uid_t> askSockDiag(const Ends& ends) {
    FileDescriptor fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } query{};
    query.header.nlmsg_len = sizeof query;
    query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    query.header.nlmsg_flags = NLM_F_REQUEST;
    query.header.nlmsg_seq = 1;
    query.request.sdiag_family = static_cast<__u8>(ends.peer.ss_family);
    query.request.sdiag_protocol = IPPROTO_TCP;
    query.request.idiag_states = ~0u;
    query.request.id.idiag_sport = portOf(ends.peer);
    query.request.id.idiag_dport = portOf(ends.local);
    copyAddress(ends.peer, query.request.id.idiag_src);
    copyAddress(ends.local, query.request.id.idiag_dst);
    query.request.id.idiag_if = 0;
    query.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    query.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &query, sizeof query, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) !=
        static_cast<ssize_t>(sizeof query))
        return std::nullopt;
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, kNetlinkWaitMs) <= 0) return std::nullopt;
    alignas(nlmsghdr) std::array<char, 8192> buffer;
    const ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n <= 0) return std::nullopt;
    auto length = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
        const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
        // The kernel matches the 4-tuple exactly; checked again so that a
        // kernel that answered with anything else is not believed.
        if (message->id.idiag_sport != portOf(ends.peer) || message->id.idiag_dport != portOf(ends.local))
            return std::nullopt;
        return static_cast<uid_t>(message->idiag_uid);
    }
    return std::nullopt;
}

// "0100007F:1F90" as the kernel prints an end: each 32-bit word of the
// address as a number in host order, the port in host order.
std::string procEnd(const sockaddr_storage& a) {
    __be32 words[4];
    copyAddress(a, words);
    const int count = a.ss_family == AF_INET ? 1 : 4;
    std::string text;
    char part[16];
    for (int i = 0; i < count; ++i) {
        std::snprintf(part, sizeof part, "%08X", static_cast<unsigned>(words[i]));
        text += part;
    }
    std::snprintf(part, sizeof part, ":%04X", static_cast<unsigned>(ntohs(portOf(a))));
    return text + part;
}

std::optional<std::string> readProcTable(int family) {
    std::ifstream in(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::optional<uid_t> peerOwnerInProcTable(std::string_view table, const sockaddr_storage& peer,
                                          const sockaddr_storage& local) {
    const std::string wantLocal = procEnd(peer);
    const std::string wantRemote = procEnd(local);
    std::optional<uid_t> owner;
    std::istringstream lines{std::string(table)};
    std::string line;
    std::getline(lines, line);  // the column names
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string slot, localEnd, remoteEnd, state, queues, timer, retransmits;
        unsigned long uid = 0;
        if (!(fields >> slot >> localEnd >> remoteEnd >> state >> queues >> timer >> retransmits >> uid)) continue;
        if (localEnd != wantLocal || remoteEnd != wantRemote) continue;
        // Two sockets claiming the same ends would make the answer a guess.
        if (owner) return std::nullopt;
        owner = static_cast<uid_t>(uid);
    }
    return owner;
}

std::optional<uid_t> loopbackPeerOwner(int connection) {
    const auto ends = endsOf(connection);
    if (!ends) return std::nullopt;
    if (auto owner = askSockDiag(*ends)) return owner;
    const auto table = readProcTable(ends->peer.ss_family);
    if (!table) return std::nullopt;
    return peerOwnerInProcTable(*table, ends->peer, ends->local);
}

}  // namespace viro::platform
