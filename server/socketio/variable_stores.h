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

// "expires" (seconds) creates store N+1 of the session; the answer holds
// "variableStoreNumber". A session at its bound of stores, or whose user's
// sessions are at theirs, first lets go of its own store that would lapse
// first; refused only when the user's other sessions hold the whole bound.
void requestVariableStore(const ClientSession& session, const protocol::CallReq& request,
                          protocol::CallResp& answer, int64_t now);
// The request's one object becomes the tree of store "variableStoreNumber";
// "expires" extends the store from now. A tree beyond the session's bound
// of bytes is refused; one within it lets go of the session's other stores
// that would lapse first until the session's and the user's trees make
// room.
void setVariableStore(const ClientSession& session, protocol::CallReq& request,
                      protocol::CallResp& answer, int64_t now);
// A copy of the store's tree; "expires" extends the store from now.
void getVariableStore(const ClientSession& session, const protocol::CallReq& request,
                      protocol::CallResp& answer, int64_t now);

}  // namespace socketio
