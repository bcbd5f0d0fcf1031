/*
 * Turns events into bytes and back by way of one table, indexed by type number less one, whose
 * entries read the rest of the header and the payload. The reader takes the type word, picks the
 * entry and lets it build the event; the writer consults the table only to refuse types that have
 * no entry. Both sides must keep the same field order, since no length in the stream would reveal
 * a mismatch. A decoding failure marks the input dropped, and later reads check that mark before
 * taking a byte.
 */
#include "queues/event_stream.h"

#include <type_traits>

#include "common/errors.h"
#include "queues/messages.h"

namespace queues {

namespace {

struct header_rest {
    queue_t dest;
    int32_t inresponse;
    uint32_t exception;
};

header_rest readHeaderRest(fdio& in) {
    header_rest h;
    h.dest = static_cast<queue_t>(in.readUint32());
    h.inresponse = static_cast<int32_t>(in.readUint32());
    h.exception = in.readUint32();
    return h;
}

std::unique_ptr<event> readException(fdio& in, const header_rest& h) {
    auto e = std::make_unique<exevent>(h.dest, h.inresponse, std::string());
    e->text = in.readString();
    return e;
}

template <event_t N>
std::unique_ptr<event> spawn(fdio& in) {
    header_rest h = readHeaderRest(in);
    // The exception word outranks the type: a header of type 93 with a nonzero word yields an
    // exevent, whose own type is 195, and the payload codec never runs.
    if (h.exception != 0) return readException(in, h);
    auto e = std::make_unique<event_of<N>>(h.dest, h.inresponse);
    codec<typename message<N>::data>::read(in, e->payload);
    return e;
}

std::unique_ptr<event> spawnException(fdio& in) {
    header_rest h = readHeaderRest(in);
    if (h.exception == 0) throw error::EParseError("Found exevent with .exception == 0");
    return readException(in, h);
}

template <typename T>
struct is_placeholder : std::false_type {};
template <int N>
struct is_placeholder<placeholder<N>> : std::true_type {};

}  // namespace

const std::array<spawn_fn, EVENT_TYPE_LAST>& spawnTable() {
    static const std::array<spawn_fn, EVENT_TYPE_LAST> table = [] {
        // The braces fill the table with null, which is how a type without a message is recognized
        // later.
        std::array<spawn_fn, EVENT_TYPE_LAST> t{};
#define KV_MESSAGE(n, NAME, Payload) t[(n)-1] = &spawn<n>;
#include "queues/message_types.def"
#undef KV_MESSAGE
        t[MESSAGE_EXCEPTION - 1] = &spawnException;
        return t;
    }();
    return table;
}

std::vector<event_t> placeholderTypes() {
    std::vector<event_t> out;
#define KV_MESSAGE(n, NAME, Payload) \
    if (is_placeholder<message<n>::data>::value) out.push_back(n);
#include "queues/message_types.def"
#undef KV_MESSAGE
    return out;
}

}  // namespace queues

fdio& operator<<(fdio& out, const queues::event& e) {
    const auto& table = queues::spawnTable();
    uint32_t type = static_cast<uint32_t>(e.type);
    // Checked before the first byte goes out, so a refused event leaves no partial header in the
    // stream.
    if (type < 1 || type > static_cast<uint32_t>(queues::EVENT_TYPE_LAST) ||
        table[type - 1] == nullptr) {
        error::assertFail("fdio << event: unknown type index: " + std::to_string(e.type));
    }
    out.writeUint32(type);
    out.writeUint32(static_cast<uint32_t>(e.dest));
    out.writeUint32(static_cast<uint32_t>(e.inresponse));
    out.writeUint32(e.exception ? 1 : 0);
    e.writePayload(out);
    return out;
}

namespace {

std::unique_ptr<queues::event> readEvent(fdio& in) {
    const auto& table = queues::spawnTable();
    int32_t n = static_cast<int32_t>(in.readUint32());
    // As unsigned, a negative word such as -1 becomes 4294967295 and fails the upper bound.
    uint32_t u = static_cast<uint32_t>(n);
    if (u < 1 || u > static_cast<uint32_t>(queues::EVENT_TYPE_LAST) || table[u - 1] == nullptr) {
        // Bytes from a peer: the peer is dropped, the process lives on.
        throw error::EParseError("fdio >> event: unknown type index: " + std::to_string(n) +
                                 " old was " + std::to_string(in.lastTypeRead()) + " dest " +
                                 std::to_string(in.lastDestRead()));
    }
    std::unique_ptr<queues::event> got = table[u - 1](in);
    // An exception event is exempt because it carries 195 whatever type word announced it.
    if (!got->exception && got->type != n) error::assertFail("spawn[] hash failure!");
    in.setLastRead(n, got->dest);
    return got;
}

}  // namespace

fdio& operator>>(fdio& in, std::unique_ptr<queues::event>& e) {
    if (in.inputDropped())
        throw error::EParseError("fdio >> event: input dropped after a malformed event");
    try {
        // The caller's pointer is assigned only after a complete read, so a failure leaves the
        // event it held before.
        e = readEvent(in);
    } catch (const error::EParseError&) {
        in.dropInput();
        throw;
    } catch (const error::ERange&) {
        in.dropInput();
        throw;
    }
    return in;
}
