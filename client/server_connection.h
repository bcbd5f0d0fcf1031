// The agent's conversations with its server. Each is one TCP connection to
// the current server of the server list that begins with the same
// negotiation: the agent states its protocol version and identity, the
// server its offers, and both prove that they share a secret. The first time
// they agree that secret (the master key, variable hostkey) by
// Diffie-Hellman; from it and a nonce of the server's they derive the
// hallmark (variable hallmark), which keys the encrypting stream; then each
// side challenges the other.
//
// Values the server sends into the agreement are checked before they are
// used: a modulus that is even, below 2^511 or longer than 140 octets, a
// generator of 0, and a generator or server value outside [2, p - 2], end
// the connection. The agent's private value is as long as
// the modulus. Answers to challenges are compared in constant time. The key
// material is never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "client/agent_conf.h"
#include "agentwire/ber_io.h"
#include "client/device_checks.h"
#include "client/device_tree.h"
#include "agentwire/error_text.h"
#include "client/variables.h"

namespace agent {

constexpr int32_t kProtocolVersion = 514;

// What the conversations keep for the whole process.
struct agent_session {
    agent_session(agent_conf& settings, variable_store& store) : conf(settings), vars(store) {
        checks.conf = &conf;
    }

    agent_conf& conf;
    variable_store& vars;
    // The server list's current entry, and the note that the list changed.
    int32_t current_server = 0;
    bool server_changed = false;
    // Consecutive failures to read the server's challenge.
    int32_t challenge_failures = 0;
    // Local time minus server time, seconds.
    int64_t time_offset = 0;
    // Seconds since 1970.
    std::function<int64_t()> clock;
    // Off once a server left a hardware-scan request unanswered.
    bool hwscan_supported = true;
    check_context checks;
    devtree_list device_tree;
    devtree_list action_tree;
    std::vector<clinfo> host_info;
    // The results one check-in may carry.
    uint32_t budget = 50;
    // Starts the upgrade download; none: not possible here.
    std::function<void()> start_upgrade;
    // The minutes of the down mode.
    int32_t down_minutes = 0;

    int64_t now() const;
};

// The IPv4 address (network order) of a dotted address or of the first
// address of a host-name look-up: "Error resolving \"%s\": %s", "No
// addresses found when resolving \"%s\"".
error_text resolve_host(const std::string& host, uint32_t& address);

// Connects to the current server and authenticates; the times before and
// after connecting when asked. On an authentication error the connection is
// closed.
error_text setup_connection(agent_session& session, ber_io_ptr& out, int64_t* before = nullptr,
                            int64_t* after = nullptr);

// The negotiation on a fresh connection; io becomes the encrypting stream
// once the hallmark is known.
error_text authenticate(ber_io_ptr& io, agent_session& session);

// Registration: connect, authenticate, configure without a scan,
// synchronise the time.
error_text register_agent(agent_session& session);

// Measures the time offset; closes the connection on failure.
error_text synchronise_time(ber_io_ptr& io, agent_session& session);

// Asks for downtime; the answer ("OK <message>" or "FAILURE <message>") goes
// into the buffer, whose last byte is always 0.
error_text request_downtime(ber_io& io, int32_t minutes, char* answer, std::size_t size);

// The down mode's request on a connection of its own.
void connect_and_request_downtime(agent_session& session, char* answer, std::size_t size);

// A command of the command pipe ("DOWN <minutes>") on an authenticated
// connection; the answer replaces the command in its 1024-byte buffer.
void handle_command(ber_io& io, char* command);

// Downloads the upgrade package into the file (created 0600, truncated); an
// empty package fails with "Empty upgrade package".
error_text download_upgrade(agent_session& session, const std::string& path);
// The same into a file the caller opened for writing.
error_text download_upgrade(agent_session& session, int fd);

}  // namespace agent
