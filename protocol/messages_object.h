// Objects of the object database and their properties, as the client
// protocol carries them.
//
// An Object is its class name, result flags, identifier, version,
// properties, the objects below it (each a full Object) and the tags of the
// pattern nodes it matched. A Property is a name, a type code and a value
// held as one of thirteen alternatives (StringProp, StringListProp,
// SignedIntProp, UnsignedIntProp, RealProp, BooleanProp, NullProp,
// BlobProp, UnsignedIntListProp, SignedInt64Prop, UnsignedInt64Prop,
// BigNumProp, LobProp: alternatives 0 to 12). Each value class but NullProp
// has a constructor from its value. An object owns its whole subtree;
// copies are deep. A null value in the legacy form:
//
//   20 80  16 01 78  02 01 05  66 80 00 00  00 00     property "x", type 5
//
// The classes are the rows of messages_object.def.
#pragma once

#include "protocol/ber_message.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_object.def"
#include "protocol/ber_generate_declare.h"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS

}  // namespace protocol
