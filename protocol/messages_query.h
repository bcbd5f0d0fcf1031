// The query messages of the client protocol: SelectReq / SelectResp,
// EraseReq / EraseResp, UpdateReq / UpdateResp, CreateReq / CreateResp,
// ForgetReq / ForgetResp and CallReq / CallResp, carried as alternatives of
// a Request and a Response (gui_protocol.h).
//
// A select starts at the objects of rootIds and follows a tree of
// PathPattern nodes: a node matches objects of its class that meet every
// RelativeExpr of its where list, its next and condNext nodes apply below a
// matched object, and its wanted properties are returned. The answer is a
// forest of Object values (messages_object.h) in the shape of the pattern.
// UpdateResp, CreateResp and CallReq have optional trailing elements:
// fieldsRead says how many arrived. The classes are the rows of
// messages_query.def.
#pragma once

#include "protocol/ber_message.h"
#include "protocol/messages_object.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_query.def"
#include "protocol/ber_generate_declare.h"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS

}  // namespace protocol
