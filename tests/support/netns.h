// Tests that need a network of their own: a child process in new user and
// network namespaces, root there (CAP_NET_RAW, CAP_NET_ADMIN) and with the
// loopback interface up, runs a body and reports how it went.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace testsupport {

// Runs body in the child and returns what it returned: empty when it
// passed, else what went wrong. nullopt when the system allows no user
// namespaces (the caller skips, saying so).
std::optional<std::string> inNetworkNamespace(const std::function<std::string()>& body);

// Gives up CAP_NET_RAW for the rest of the calling process's life (and the
// lives of the programs it starts), out of the bounding set too; the ping
// group range is left as it is. False when a step failed.
bool withoutRawCapability();

// withoutRawCapability, and lets the namespace's one group open the
// kernel's ping sockets: the ICMP path of a program without the
// capability. False when either step failed.
bool withoutRawSockets();

}  // namespace testsupport
