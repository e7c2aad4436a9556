// Who owns the other end of a TCP connection on this machine's loopback.
//
// A loopback listener is reachable by every local user, and a browser's
// request carries nothing that says whose it is. The kernel knows the owner
// of each socket: it answers a sock_diag (inet_diag) query for the peer's
// 4-tuple with the owning user, and lists the same in /proc/net/tcp and
// /proc/net/tcp6, which serve where the netlink query is not available.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

namespace viro::platform {

// The user owning the socket at the other end of the accepted loopback
// connection `connection`; none when neither source knows it (the peer is
// gone, it is not a local socket, nothing can be asked). Callers treat none
// as "not ours".
std::optional<uid_t> loopbackPeerOwner(int connection);

// The same, from a /proc/net/tcp or /proc/net/tcp6 text: the owner of the
// socket whose local end is `peer` and whose remote end is `local`.
std::optional<uid_t> peerOwnerInProcTable(std::string_view table, const sockaddr_storage& peer,
                                          const sockaddr_storage& local);

}  // namespace viro::platform
