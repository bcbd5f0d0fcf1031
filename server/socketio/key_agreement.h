// The master-key agreement of an agent whose node has no master key yet:
// Diffie-Hellman over a group that the node's agent status keeps, or that
// comes from the key pool in the server variables, with the key service
// (kelvun-keynegot) computing the server's half and the final key. At most
// two agreements run at a time; the agreed key is stored on the node before
// the hallmark is made from it.
//
// The key pool: for each entry n (decimal) three server variables,
// "keypool_p" n (the modulus), "keypool_g" n (the generator), both decimal,
// and "keypool_uses_left" n (how many more agreements may use the pair).
// kelvun-keygen fills it; every use counts an entry down and empties it at
// its last use.
#pragma once

#include <optional>

#include "common/bignum.h"
#include "common/line_gate.h"
#include "queues/codec.h"

namespace socketio {

// An entry of the key pool and what taking it changes in the variables.
struct KeyPoolEntry {
    security::BigNum modulus;
    security::BigNum generator;
    // The variables to store: the count less one, or all three emptied.
    queues::string_map changes;
};

// The first entry in ascending order of the variables' names whose three
// variables all exist (so entry 10 comes before entry 2); none when the
// pool holds no complete entry. A modulus or generator that is not decimal
// raises error::EParseError.
std::optional<KeyPoolEntry> chooseKeyPoolEntry(const queues::string_map& variables);

// Asks the daemon for the variables, takes the first entry, stores the
// change and asks for kelvun-keygen to refill the pool (also when the pool
// was empty, which the daemon's log then tells). False when it was empty,
// with a line of the delayed agreements for the source that asked.
bool takeKeyPoolEntry(security::BigNum& modulus, security::BigNum& generator,
                      const logging::LineSource& source);

}  // namespace socketio
