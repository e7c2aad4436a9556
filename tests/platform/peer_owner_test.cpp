// Who owns the other end of a loopback connection: asked of the kernel for
// real connections, and read from /proc/net/tcp(6) texts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/peer_owner.hpp"
#include "platform/posix_file.hpp"

namespace {

using viro::platform::FileDescriptor;
using viro::platform::loopbackPeerOwner;
using viro::platform::peerOwnerInProcTable;

struct Connection {
    FileDescriptor listener, client, accepted;
};

// A connected pair on the loopback of `family`; empty descriptors when that
// family's loopback is missing.
Connection connectPair(int family) {
    Connection c;
    c.listener = FileDescriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage address{};
    socklen_t length;
    if (family == AF_INET6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&address);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&address);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a;
    }
    if (::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(c.listener.get(), 1) != 0 ||
        ::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return Connection();
    c.client = FileDescriptor(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(c.client.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return Connection();
    c.accepted = FileDescriptor(::accept4(c.listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return c;
}

std::string procTable(int family) {
    std::ifstream in(family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(PeerOwner, AConnectionFromThisUserIsOurs) {
    for (int family : {AF_INET, AF_INET6}) {
        auto c = connectPair(family);
        if (c.accepted.get() < 0 && family == AF_INET6) continue;  // no IPv6 loopback here
        ASSERT_GE(c.accepted.get(), 0);
        const auto owner = loopbackPeerOwner(c.accepted.get());
        ASSERT_TRUE(owner) << "family " << family;
        EXPECT_EQ(*owner, ::geteuid());

        // The fallback reads the same owner from the kernel's table.
        sockaddr_storage peer{}, local{};
        socklen_t length = sizeof peer;
        ASSERT_EQ(::getpeername(c.accepted.get(), reinterpret_cast<sockaddr*>(&peer), &length), 0);
        length = sizeof local;
        ASSERT_EQ(::getsockname(c.accepted.get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
        const auto table = procTable(family);
        if (table.empty()) continue;  // no /proc/net here
        const auto fromTable = peerOwnerInProcTable(table, peer, local);
        ASSERT_TRUE(fromTable);
        EXPECT_EQ(*fromTable, ::geteuid());
        // Our own end of the connection is not the peer's: asking with the
        // ends swapped finds the accepted socket, also ours, never a guess.
        EXPECT_FALSE(peerOwnerInProcTable(table, local, local));
    }
}

TEST(PeerOwner, UnknownConnectionsFailClosed) {
    // Not a TCP socket at all.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    FileDescriptor a(pair[0]), b(pair[1]);
    EXPECT_FALSE(loopbackPeerOwner(a.get()));
    EXPECT_FALSE(loopbackPeerOwner(-1));

    // Table texts: the owner of the socket whose local end is the peer.
    sockaddr_storage peer{}, local{};
    auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    p->sin_family = AF_INET;
    p->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p->sin_port = htons(0xA1B2);
    auto* l = reinterpret_cast<sockaddr_in*>(&local);
    l->sin_family = AF_INET;
    l->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    l->sin_port = htons(0x1F90);
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string ours = "   0: 0100007F:1F90 0100007F:A1B2 01 00000000:00000000 00:00000000 00000000     0 0 1\n";
    const std::string peers = "   1: 0100007F:A1B2 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1234 0 2\n";
    struct Case {
        const char* name;
        std::string table;
        std::optional<uid_t> owner;
    };
    const Case cases[] = {
        {"the peer's socket is listed", header + ours + peers, 1234},
        {"only our end is listed", header + ours, std::nullopt},
        {"nothing is listed", header, std::nullopt},
        {"two sockets claim the peer's end", header + peers + peers, std::nullopt},
        {"a line cut short", header + "   1: 0100007F:A1B2 0100007F:1F90 01\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(peerOwnerInProcTable(c.table, peer, local), c.owner) << c.name;
}

}  // namespace
