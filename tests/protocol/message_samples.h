// Filled messages of the client protocol for the tests, and the per-field
// cases of their strings and integer ranges, generated from the same rows
// as the classes.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/messages_agent.h"
#include "protocol/messages_login.h"

namespace protocol::test {

// The top-level classes of the login and agent messages.
using SampleProtocol =
    MessageTable<ClientWants, ServerOffers, NegotiateAck, NegotiateNack, DiffieHellmannParameters,
                 SporadicBignum, AuthChallenge, AuthResponse, ConfigureReq, ConfigureResp,
                 CheckinReq, CheckinResp, NewSession, NewSessionResp, ReopenSession, EndSession,
                 DowntimeReq, DowntimeResp, HWScanReq, HWScanResp>;

// A factory that makes one class whatever the tag: reads an element class
// on its own.
template <typename C>
class OnlyProtocol final : public BerProtocol {
  public:
    std::unique_ptr<BerValue> create(int, bool) const override { return std::make_unique<C>(); }
};

template <typename C>
const BerProtocol& onlyProtocol() {
    static const OnlyProtocol<C> protocol;
    return protocol;
}

// Sets every field of a message, its lists (one or two elements, a few
// levels deep) and its unions. The variant chooses the values: 0 names and
// small numbers, 1 empty strings and range minima, 2 string maxima and
// range maxima, 3 and 4 others; union alternatives are taken in turn.
// String alternatives carry the string tag of the form.
#include "protocol/ber_generate_reset.h"
#undef BER_CLASS
#define BER_CLASS(Name, Tags, Minimum, Counter) \
    void fill(Name& self, int variant, bool legacy, int depth = 0);
#include "protocol/messages_auth.def"
#include "protocol/messages_checkin.def"
#include "protocol/messages_config.def"
#include "protocol/messages_downtime.def"
#include "protocol/messages_logcheck.def"
#include "protocol/messages_session.def"
// (the rows' macros end empty)
#include "protocol/ber_generate_reset.h"

// One sample of each class, filled with the variant.
struct Sample {
    const char* className;
    std::function<std::unique_ptr<BerConstructed>(int variant, bool legacy)> make;
    const BerProtocol* reader;  // reads the class on its own
    bool topLevel;
};
const std::vector<Sample>& samples();

// A string field or an integer field with a range narrower than its type.
struct FieldCase {
    const char* className;
    const char* field;
    unsigned index;
    bool isString;
    long long minimum;  // integers
    long long maximum;  // integers; the maximum octets of a string
    bool unsignedWidth;
    std::function<std::unique_ptr<BerConstructed>()> make;  // filled, variant 0
    std::function<void(BerConstructed&, long long)> set;    // a string of n octets, or n
    const BerProtocol* reader;
};
const std::vector<FieldCase>& fieldCases();

}  // namespace protocol::test
