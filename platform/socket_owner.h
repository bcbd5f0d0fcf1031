// The local user behind a TCP connection that comes from this host: the
// front end keys its ceiling of local login checks on it, so that one local
// user's guessing slows nobody else's logins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The uid owning the peer's end of a connected TCP socket whose peer is a
// socket of this host, asked of the kernel's socket diagnostics for the
// peer's exact socket (its source is our peer's address and port, its
// destination our local ones), whatever the addresses: the loopback's, or
// any other of the host's own. The kernel answers for the sockets of the
// caller's network namespace only, so a peer in another namespace (a
// container reaching the host's address) is not found. nullopt when the
// descriptor is not a connected TCP socket, no such socket is found or no
// process holds it any longer (the peer has closed it), or the query fails
// or has no answer within 100 ms. Asks through one netlink socket the
// calling thread keeps open for its life (a child of fork opens its own);
// never blocks for longer.
std::optional<uid_t> localPeerOwner(int connectedFd);

// Whom a peer's share of a server's places is counted to: the local account
// whose socket the kernel found (localOwner), "uid N", which no address text
// is, whatever address of this host it came from; else its address, as the
// server names it. The local accounts all come from the loopback or the
// host's own addresses: counted by address they would share one share, and
// one account's crowd would take another's.
std::string sharerOf(const std::string& address, std::optional<uid_t> localOwner);

// Whether an IPv4 address (network order) is one of this host's: any of
// the loopback's (127/8), or one an interface of this network namespace
// holds. A client from such an address is of this host even when the owner
// of its socket can no longer be told.
bool isOwnIPv4Address(uint32_t address);

// Whether the peer of a connected socket has reset the connection, or both
// its ways have ended: no one can read on it any longer. Never blocks.
bool peerHasGone(int connectedFd);

}  // namespace platform
