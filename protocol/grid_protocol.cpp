#include "protocol/grid_protocol.h"

#include <algorithm>
#include <cstring>

#include "protocol/ber_parser.h"

namespace protocol {

#define GRID_MESSAGE(Class)
#define GRIDRPC_PROCEDURE(number, name)
#define BER_DEFINITIONS "protocol/grid_protocol.def"
#include "protocol/ber_generate_define.h"

// Every message is top-level, and procedure n's classes sit at 2n and
// 2n + 1; two rows of one tag fail to compile as duplicate cases below.
#undef GRID_MESSAGE
#define GRID_MESSAGE(Class) \
    static_assert(Class::kTags.legacy == Class::kTags.current && (Class::kTags.current & 7) == 3);
#undef GRIDRPC_PROCEDURE
#define GRIDRPC_PROCEDURE(number, name)                                           \
    static_assert(RPCARGS_##name::kTags.legacy == topLevelTag(2 * (number)) &&    \
                  RPCARGS_##name::kTags.current == topLevelTag(2 * (number)) &&   \
                  RPCRET_##name::kTags.legacy == topLevelTag(2 * (number) + 1) && \
                  RPCRET_##name::kTags.current == topLevelTag(2 * (number) + 1));
#include BER_DEFINITIONS
#undef GRIDRPC_PROCEDURE
#undef GRID_MESSAGE

std::unique_ptr<BerValue> gridProtocol::create(int tag, bool) const {
    switch (tag) {
#define GRIDRPC_PROCEDURE(number, name)
#define GRID_MESSAGE(Class)    \
    case Class::kTags.current: \
        return std::make_unique<Class>();
#include BER_DEFINITIONS
#undef GRID_MESSAGE
#undef GRIDRPC_PROCEDURE
    }
    throwUnknownTag(tag);
}

const gridProtocol& gridProtocol::instance() {
    static const gridProtocol protocol;
    return protocol;
}

std::unique_ptr<BerValue> gridrpcProtocol::create(int tag, bool) const {
    switch (tag) {
#define GRID_MESSAGE(Class)
#define GRIDRPC_PROCEDURE(number, name)            \
    case RPCARGS_##name::kTags.current:            \
        return std::make_unique<RPCARGS_##name>(); \
    case RPCRET_##name::kTags.current:             \
        return std::make_unique<RPCRET_##name>();
#include BER_DEFINITIONS
#undef GRIDRPC_PROCEDURE
#undef GRID_MESSAGE
    }
    throwUnknownTag(tag);
}

const gridrpcProtocol& gridrpcProtocol::instance() {
    static const gridrpcProtocol protocol;
    return protocol;
}

#undef BER_DEFINITIONS

namespace {

// A string that the encoder fills. It writes one or two octets at a time
// more often than anything else, for which std::string::append costs more
// than the copy: the sink keeps its own spare room, and the short write
// that fits is a leaf. A long element gets kSlack octets of room past it
// for the end-of-contents octets that follow.
class StringSink final : public BasicIo {
  public:
    void write(const void* data, std::size_t count) override {
        const auto* octets = static_cast<const char*>(data);
        if (count <= 2 && end_ - next_ >= 2) {
            next_[0] = octets[0];
            if (count == 2) next_[1] = octets[1];
            next_ += count;
            return;
        }
        append(octets, count);
    }
    void flush() override {}

    std::string take() {
        text_.resize(static_cast<std::size_t>(next_ - text_.data()));
        return std::move(text_);
    }

  private:
    static constexpr std::size_t kSlack = 256;

    [[gnu::noinline]] void append(const char* octets, std::size_t count) {
        if (static_cast<std::size_t>(end_ - next_) < count) {
            const std::size_t used = static_cast<std::size_t>(next_ - text_.data());
            text_.resize(std::max(2 * text_.size(), used + count + kSlack));
            next_ = text_.data() + used;
            end_ = text_.data() + text_.size();
        }
        std::memcpy(next_, octets, count);
        next_ += count;
    }

    std::string text_;
    char* next_ = text_.data();
    char* end_ = text_.data();
};

}  // namespace

std::string encodeGridMessage(const BerValue& message) {
    StringSink sink;
    message.write(sink, false);
    return sink.take();
}

// The parser alone, over the caller's octets: the string reader would copy
// them twice and read them in 64 KiB chunks. It reads the current form
// only. The string reader would switch to the legacy form for input that
// opens with 60 80 02 02 01 00 61 80, which changes nothing here:
// [APPLICATION 0] is RPCARGS_getVersion, which skips every element in
// either form, or GMRequestSecretNegotiate, whose second element must be an
// INTEGER in either form and is [APPLICATION 1] there.
std::unique_ptr<BerValue> decodeGridMessage(std::string_view octets, const BerProtocol& factory) {
    try {
        BerParser parser(factory, false);
        parser.parse(reinterpret_cast<const uint8_t*>(octets.data()), octets.size(),
                     BerParser::Stop::whileMessageWaits);
        return parser.takeMessage();
    } catch (const EBer&) {
        return nullptr;
    }
}

}  // namespace protocol
