// The three stored procedures of a session's variable stores: request a
// numbered store that expires, set its object tree once, and read the tree
// back. The connections without a session have no stores.
//
// The session is the connection's copy: its id names the stores, its user
// bears their bounds, whether or not the session has ended since. Each
// raises errors::tql with the code and text the client is answered with;
// the object list of the request is handed over on a set.
#pragma once

#include <cstdint>

#include "protocol/messages_query.h"
#include "server/socketio/sessions.h"

namespace socketio {

// What a store takes of the front end's memory: its entry among the
// session's stores and, when it has one, its tree: every object, property,
// value, list node and text that outgrows its string's own room, each
// counted as the heap block that holds it (its size rounded up to 16
// octets, and 16 more for the allocator's header and rounding), so that the
// count never falls short of what the allocator gives out for the tree.
std::size_t storeMemory(const protocol::Object* tree);

// "expires" (seconds) creates store N+1 of the session; the answer holds
// "variableStoreNumber". A session at its bound of stores first lets go of
// its own store that would lapse first; a user whose sessions are at their
// bound of stores or of memory, of the user's store that would lapse first,
// whichever session holds it.
void requestVariableStore(const ClientSession& session, const protocol::CallReq& request,
                          protocol::CallResp& answer, int64_t now);
// The request's one object becomes the tree of store "variableStoreNumber";
// "expires" extends the store from now. A tree that alone would take more
// than the user's bound of memory is refused with code 14 and a text that
// says only a smaller one can be kept; for one within it, the user's other
// stores that would lapse first are let go, whichever sessions hold them,
// until the user's stores make room.
void setVariableStore(const ClientSession& session, protocol::CallReq& request,
                      protocol::CallResp& answer, int64_t now);
// A copy of the store's tree; "expires" extends the store from now.
void getVariableStore(const ClientSession& session, const protocol::CallReq& request,
                      protocol::CallResp& answer, int64_t now);

}  // namespace socketio
