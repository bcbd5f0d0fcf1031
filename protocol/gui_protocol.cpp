#include "protocol/gui_protocol.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_envelope.def"
#include "protocol/ber_generate_define.h"
#undef BER_DEFINITIONS

// Every row is a top-level message, whose tag does not depend on the form;
// two rows of one tag fail to compile as duplicate cases.
#define GUI_MESSAGE(Class) \
    static_assert(Class::kTags.legacy == Class::kTags.current && (Class::kTags.current & 7) == 3);
#include "protocol/gui_protocol.def"
#undef GUI_MESSAGE

std::unique_ptr<BerValue> guiProtocol::create(int tag, bool) const {
    switch (tag) {
#define GUI_MESSAGE(Class)          \
    case Class::kTags.current:      \
        chargeBuilt(sizeof(Class)); \
        return std::make_unique<Class>();
#include "protocol/gui_protocol.def"
#undef GUI_MESSAGE
    }
    throwUnknownTag(tag);
}

}  // namespace protocol
