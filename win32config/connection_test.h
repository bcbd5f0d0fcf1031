// The connection test: the opening negotiation of the agent protocol, as a
// test client, with every server of the configured list, and a summary of
// the servers that refused.
#pragma once

#include <cstdint>
#include <string>

#include "agentwire/ber_io.h"
#include "win32config/ui.h"

namespace kvconfig {

using agent::error_text;

// The protocol version the test announces.
inline constexpr int32_t kTestVersion = 514;

// The negotiation on an open connection: ClientWants 514 with a key element
// that names the agent, asks for the master key and the hallmark and says
// it only tests; then the server's offer (which must hold the key element
// and a compatible version, answered by NegotiateAck) or its refusal.
error_text test_negotiate(agent::ber_io& io, const std::string& name, const std::string& domain);

// Connects, negotiates and closes. An empty name is the connection's own
// dotted address.
error_text test_connection(const std::string& server, uint16_t port, const std::string& name,
                           const std::string& domain);

// The "Test Connection" action over the comma-separated server list
// ("host" at the default port or "host:port"), with its wait window and
// summary box.
void testConnections(Ui& ui, const std::string& name, const std::string& domain,
                     const std::string& serverList, uint16_t defaultPort);

}  // namespace kvconfig
