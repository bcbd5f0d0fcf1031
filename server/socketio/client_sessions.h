// The client's session messages (login, reopen, end: the handlers are in
// handlers.h) and the pieces of the login that stand alone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/bignum.h"
#include "common/select_tree.h"
#include "server/socketio/sessions.h"

namespace socketio {

// Clients of this protocol version or older take session ids of 31 bits.
constexpr int32_t kShortSessionIdVersion = 513;

// From a domain: the Domain and below it the Users whose name equals the
// typed one ignoring case (the password is compared here, not there).
std::unique_ptr<tql::select_node_t> loginPattern(const std::string& userName);
// The first User below node (descending) whose stored password digest is
// the given one, compared in constant time; domain becomes the id of the
// result above it. Null when none.
const tql::select_result_t* findLoginUser(const tql::select_result_t& node,
                                          const std::string& digest, tql::id_t& domain);
// A random id of 31 bits (for the old protocol versions) or 128 bits that
// is neither zero nor in the table.
security::BigNum newSessionId(int32_t peerVersion, const SessionTable& table);

}  // namespace socketio
