// Synchronous requests of the front end (and the key services) to their
// siblings: pseudo-random bytes and the server variables from the
// supervisor, the names of the object classes and properties from the
// database server. Each sends one request event and waits for the reply
// (queues::qdialog): other events arriving meanwhile are kept for the event
// loop; the peer's refusal comes back as errors::remote_error with the
// peer's text, the end of the peer's stream as error::ESystemError naming
// the reply that never came, and a reply of another type ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/random_source.h"
#include "queues/childqueue.h"
#include "queues/control_payloads.h"
#include "queues/qdialog.h"
#include "queues/tql_payloads.h"

namespace queues {

#define KV_DIALOG KV_DIALOG_TRAITS
#include "tql/sibling_requests.def"
#undef KV_DIALOG

}  // namespace queues

namespace tql {

// GET_PSEUDO_RANDOM to the supervisor through the process's queue: the
// text of random bytes exactly as the supervisor sent it.
std::string requestPseudoRandom(const control::Get_Pseudo_Random_Data& request);

// GET_TQL_CLASS_NAMES to the database server through the process's queue:
// the names of the object classes.
queues::string_list requestClassNames();

// GET_TQL_PROPERTY_NAMES to the database server through the process's
// queue: the names of the properties with their ids.
std::vector<dbms::Tql_Property_Name> requestPropertyNames();

// REQUEST_SERVER_VARIABLE_FIELDS to the supervisor through the given queue:
// every server variable the supervisor keeps.
control::Server_Variable_Fields requestServerVariables(queues::childqueue& q);

}  // namespace tql

namespace tql {

// How the supervisor-backed random fill asks for its bytes: (count, prefer
// pure entropy) -> the supervisor's answer. By default requestPseudoRandom;
// tests set another, and an empty one restores the default.
using PseudoRandomRequest = std::function<std::string(int32_t bytes, bool preferPureEntropy)>;
void setPseudoRandomRequest(PseudoRandomRequest request);

}  // namespace tql

// A security::RandomFill backed by the supervisor, the one source of the
// front end's random bytes (tql::pseudoRandomBytes is this fill): `count`
// pseudo-random bytes asked in one request (no preference for stored
// entropy), each mixed by XOR with a byte of the kernel's generator, so
// that the result is no weaker than either source (a supervisor restarted
// from old state can repeat its output; the kernel's cannot). The
// supervisor answers exactly the bytes asked; an answer with fewer (as its
// empty answer to a request above what it serves) raises
// error::ESystemError and leaves the destination as it was. A count beyond
// what a request can carry raises error::ERange.
void daemon_fill(uint8_t* destination, std::size_t count);

// The random bytes of key material (key-pool groups, station key pairs,
// secret exponents): daemon_fill, but asking the supervisor to prefer its
// stored entropy. The same rules for a short answer and a count beyond a
// request.
void daemonRandomBytes(uint8_t* destination, std::size_t count);

namespace tql {

// daemonRandomBytes as the random source of the key generation routines
// (common/key_generation.h).
class DaemonRandomSource final : public security::RandomSource {
  public:
    void fill(uint8_t* destination, std::size_t count) override {
        daemonRandomBytes(destination, count);
    }
};

}  // namespace tql
