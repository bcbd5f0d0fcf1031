// The client protocol: its message factory and the numbered envelopes of
// queries and time-series requests.
//
// Every message on a connection is one top-level value [APPLICATION n],
// the same tag in both forms; guiProtocol makes the message of the class
// for a received tag (gui_protocol.def lists them) and refuses any other
// tag with EBer "Unknown tag <tag>". It has no state: a program keeps one
// and hands it to every reader.
//
// A client sends each query or time-series request inside a Request with a
// number of its own choosing, and receives a Response with the same number
// holding the matching answer or an ErrorResp. An envelope owns its
// alternative (req, resp): it is set by the caller, made by the reader from
// the alternative's tag, copied by clone and freed with the envelope; an
// envelope without one cannot be written (EBer, before any octet). A
// GetLastDataReq of check 12.1.7's "tsdbIndex", number 1, current form:
//
//   74 80  02 01 01  A8 80  04 06 31 32 2E 31 2E 37
//                           04 09 74 73 64 62 49 6E 64 65 78  00 00  00 00
//
// The alternatives by index (legacy tag i*8+3, current i*8+5):
//   req   0 SelectReq   1 EraseReq   2 UpdateReq   3 CreateReq   5 ForgetReq
//         6 GetDataReq  7 PutDataReq 8 GetLastDataReq  9 CallReq
//   resp  0 SelectResp  1 EraseResp  2 UpdateResp  3 CreateResp  5 ForgetResp
//         6 GetDataResp 7 PutDataResp 8 ErrorResp 9 GetLastDataResp 10 CallResp
// Index 4 is refused in both ("Unexpected tag <tag> received in Union
// Request.this->req", "... Response.this->resp"). The envelopes are the
// rows of messages_envelope.def.
#pragma once

#include <memory>

#include "protocol/ber_message.h"
#include "protocol/ber_protocol.h"
#include "protocol/messages_agent.h"
#include "protocol/messages_data.h"
#include "protocol/messages_grid.h"
#include "protocol/messages_login.h"
#include "protocol/messages_query.h"

namespace protocol {

#define BER_DEFINITIONS "protocol/messages_envelope.def"
#include "protocol/ber_generate_declare.h"
#include "protocol/ber_generate_forward.h"
#undef BER_DEFINITIONS

class guiProtocol final : public BerProtocol {
  public:
    // The legacy flag changes nothing: top-level tags are the same in both
    // forms.
    [[nodiscard]] std::unique_ptr<BerValue> create(int tag, bool legacy) const override;
};

}  // namespace protocol
