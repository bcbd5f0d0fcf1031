// The local user behind a TCP connection that comes from this host's
// loopback: the front end keys its ceiling of loopback login checks on it,
// so that one local user's guessing slows nobody else's logins.
#pragma once

#include <sys/types.h>

#include <optional>

namespace platform {

// The uid owning the peer's end of a connected TCP socket whose peer is on
// the loopback (127.0.0.0/8, ::1, or an IPv4-mapped ::ffff:127.x), asked of
// the kernel's socket diagnostics for the peer's exact socket (its source is
// our peer's address and port, its destination our local ones). nullopt when
// the descriptor is not a connected TCP socket, the peer is not on the
// loopback, no such socket is found or no process holds it any longer (the
// peer has closed it), or the query fails or has no answer within 100 ms.
// Opens and closes one netlink socket per call; never blocks for longer.
std::optional<uid_t> loopbackPeerOwner(int connectedFd);

// Whether the peer of a connected socket has reset the connection, or both
// its ways have ended: no one can read on it any longer. Never blocks.
bool peerHasGone(int connectedFd);

}  // namespace platform
