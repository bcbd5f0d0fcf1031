// The opening negotiation of the agent protocol, which the agent and the
// configuration program's connection test both speak: the client's wish and
// key element, the server's offer, and the acknowledgement or refusal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agentwire/ber_codec.h"

namespace agent {

constexpr uint32_t kTagClientWants = 3;
constexpr uint32_t kTagServerOffers = 11;
constexpr uint32_t kTagNegotiateAck = 19;
constexpr uint32_t kTagNegotiateNack = 27;
constexpr uint32_t kTagPrivateKey = 13;

struct client_private_key {
    std::optional<std::string> name;
    std::optional<std::string> domain;
    std::optional<std::string> id;
    bool has_master_key = false;
    bool has_hallmark = false;
    bool testing = false;
};

// Leaves the element open for the authentication element.
error_text write_client_wants(ber_io& io, int32_t version);
error_text write_client_private_key(ber_io& io, const client_private_key& key);
error_text write_negotiate_ack(ber_io& io);
error_text read_negotiate_ack(ber_io& io, uint32_t tag);
error_text read_server_offers_incomplete(ber_io& io, int32_t& version, uint32_t tag);
error_text read_server_private_key(ber_io& io, bool& has_master_key, bool& has_hallmark,
                                   uint32_t tag);
error_text read_negotiate_nack(ber_io& io, std::string& reason, uint32_t tag);

}  // namespace agent
