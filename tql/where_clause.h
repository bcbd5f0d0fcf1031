// Select patterns of the client protocol to select trees of the query
// language, and the one-line text of a select tree for debug logs.
//
// Class and property names become numbers, condition operands become
// values, and every property a condition names must be one the peer may
// read. The password property may be compared only by a peer that may
// handle passwords, and its operand never appears in the text form.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/errors.h"
#include "common/select_tree.h"
#include "protocol/messages_query.h"
#include "tql/object_convert.h"

namespace objectio {

KELVUN_MESSAGE_EXCEPTION(ENoConversion, error::MessageException);

std::unique_ptr<tql::select_node_t> convert_in_pattern(ObjectConverter& c,
                                                       const protocol::PathPattern& pattern);

}  // namespace objectio

namespace tql {

// The condition code of a wire operator; 0 for a value without one.
int32_t relOperatorCode(int32_t wire);
// The printed operator of a condition code (" ? " for 0 and unknown codes).
const char* relOperatorText(int32_t code);

// The node and its descendants in one line.
std::string selectNodeToString(const select_node_t& node);

}  // namespace tql
