// The station table: for every peer station a link handshake introduced,
// its RSA public keys as it presented them and the endpoint secret the
// grid router negotiated with it end to end. Entries are made on first
// store and live as long as the process; a lookup copies the entry out and
// a store replaces it whole.
//
// A secured payload is padded with random bytes (0 to 126 each) up to a
// whole number of the secret's pad unit and enciphered in CBC mode from a
// zero chaining block, restarted for every message; the receiver keeps the
// padding. The unit is the key length in bytes, and 48 for a 192-bit
// secret: 24 bytes are no whole number of cipher blocks, and both ends of
// a link are this program.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/key_generation.h"
#include "tql/aes.h"

namespace socketio {

struct StationEntry {
    // The private exponents stay zero: peers present public keys only.
    security::RsaKeyPair signature;
    security::RsaKeyPair encryption;
    SharedSecret secret;

    // A station has a secret while its key value is not zero.
    bool hasSecret() const { return !secret.key.isZero(); }
};

class StationTable {
  public:
    std::optional<StationEntry> lookup(uint32_t gid) const;
    void store(uint32_t gid, const StationEntry& entry);
    void clear() { entries_.clear(); }

  private:
    std::map<uint32_t, StationEntry> entries_;
};

StationTable& stationTable();

// The router's endpoint secret of a known station, and its clearing; an
// unknown station is logged ("Odd - ... which we don't know") and ignored.
void setEndpointSecret(uint32_t gid, const SharedSecret& secret);
void clearEndpointSecret(uint32_t gid);

// The padded, enciphered payload under the station's secret.
std::string secure(const StationEntry& station, std::string_view payload);
// The padded plaintext; nullopt when the length is no whole number of the
// pad unit (a corrupted payload).
std::optional<std::string> unsecure(const StationEntry& station, std::string_view payload);

}  // namespace socketio
