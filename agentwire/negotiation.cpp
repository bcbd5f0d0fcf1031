#include "agentwire/negotiation.h"

namespace agent {

error_text write_client_wants(ber_io& io, int32_t version) {
    if (error_text e = write_constructed_begin(io, kTagClientWants)) return e;
    if (error_text e = write_signed_int(io, 0, 65535, version))
        return "client_wants.version: " + *e;
    return std::nullopt;
}

error_text write_client_private_key(ber_io& io, const client_private_key& key) {
    if (error_text e = write_constructed_begin(io, kTagPrivateKey)) return e;
    if (error_text e = write_string(io, 256, key.name))
        return field_error("client_private_key", "name", *e);
    if (error_text e = write_string(io, 1024, key.domain))
        return field_error("client_private_key", "domain", *e);
    if (error_text e = write_string(io, 128, key.id))
        return field_error("client_private_key", "id", *e);
    if (error_text e = write_bool(io, key.has_master_key))
        return field_error("client_private_key", "hasMasterKey", *e);
    if (error_text e = write_bool(io, key.has_hallmark))
        return field_error("client_private_key", "hasHallmark", *e);
    if (error_text e = write_bool(io, key.testing))
        return field_error("client_private_key", "testing", *e);
    return write_end_of_contents(io);
}

error_text write_negotiate_ack(ber_io& io) {
    const uint8_t out[4] = {0x62, 0x80, 0x00, 0x00};
    return io.write(out, 4);
}

error_text read_negotiate_ack(ber_io& io, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagNegotiateAck, tag, "read_negotiate_ack"))
        return e;
    return skip_to_eol(io);
}

error_text read_server_offers_incomplete(ber_io& io, int32_t& version, uint32_t tag) {
    if (error_text e =
            read_constructed_head(io, kTagServerOffers, tag, "read_server_offers_incomplete"))
        return e;
    if (error_text e = read_signed_int(io, 0, 65535, version, 0))
        return "server_offers.version: " + *e;
    return std::nullopt;
}

error_text read_server_private_key(ber_io& io, bool& has_master_key, bool& has_hallmark,
                                   uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagPrivateKey, tag, "read_server_private_key"))
        return e;
    if (error_text e = read_bool(io, has_master_key, 0))
        return "server_private_key.hasMasterKey: " + *e;
    if (error_text e = read_bool(io, has_hallmark, 0))
        return "server_private_key.hasHallmark: " + *e;
    return skip_to_eol(io);
}

error_text read_negotiate_nack(ber_io& io, std::string& reason, uint32_t tag) {
    if (error_text e = read_constructed_head(io, kTagNegotiateNack, tag, "read_negotiate_nack"))
        return e;
    if (error_text e = read_string(io, 1024, reason, 0)) return "negotiate_nack.reason: " + *e;
    return skip_to_eol(io);
}

}  // namespace agent
