#include "server/keys/keynegot/key_negotiation.h"

#include <utility>

#include "common/key_generation.h"
#include "common/line_gate.h"
#include "common/logging.h"
#include "io/exceptions.h"
#include "queues/messages.h"

namespace keynegot {

namespace {

// For a prime modulus a draw is refused only when Y is 1 or p - 1, which
// is at most every second draw: 64 refusals in a row do not happen by
// chance.
constexpr int kMostDraws = 64;

// The smallest modulus that is not refused: 2^511.
constexpr std::size_t kLeastModulusBits = 512;
// The key pool makes groups of 1024 bits; a larger modulus would only cost
// time that every other agreement waits for.
constexpr std::size_t kMostModulusBits = 1024;

// Every agreement a front end begins for a newcomer comes here, and node
// names are not secret: each line an agreement's requests cause passes a
// gate of its own. The front end alone knows who asked, so they are counted
// without a source.
logging::LineGate keySetAsks(
    "Key generation requests not logged one by one since the last such line");
logging::LineGate keySetsTaken(
    "Requests for key sets not logged one by one since the last such line");
logging::LineGate keySetsSent("Key sets sent not logged one by one since the last such line");
logging::LineGate finalKeyAsks(
    "Final key generation requests not logged one by one since the last such line");
logging::LineGate finalKeysTaken(
    "Requests for final keys not logged one by one since the last such line");
logging::LineGate finalKeysSent("Final keys sent not logged one by one since the last such line");
logging::LineGate unknownMessages(
    "Unknown messages not logged one by one since the last such line");

void gatedLine(logging::LineGate& gate, const char* line) {
    gate.log(line, logging::LineSource::unknown());
}

bool isEven(const security::BigNum& n) { return n.isZero() || (n.data()[0] & 1) == 0; }

}  // namespace

void checkModulus(const security::BigNum& p) {
    if (isEven(p) || p.bitLength() < kLeastModulusBits || p.bitLength() > kMostModulusBits)
        throw ERefused("Refused modulus");
}

void checkGroupElement(const security::BigNum& v, const security::BigNum& p, const char* refusal) {
    // p is odd and large here, so p - 2 does not wrap.
    if (v < security::BigNum(2) || v > p - security::BigNum(2)) throw ERefused(refusal);
}

KeySet computeKeySet(const security::BigNum& p, const security::BigNum& g,
                     security::RandomSource& random) {
    const int bits = static_cast<int>(32 * p.size());
    const security::BigNum zero, one(1), two(2);
    const security::BigNum highest = p - two;
    KeySet set;
    for (int draw = 0; draw < kMostDraws; ++draw) {
        set.y.randomize(bits, random);
        // The final request refuses a secret exponent outside [2, p - 2].
        if (set.y < two || set.y > highest) continue;
        set.Y = security::base_power_modulo(g, set.y, p);
        const security::BigNum t = security::base_power_modulo(set.Y, two, p);
        if (t != one && t != zero && t != set.Y) return set;
    }
    throw ERefused("Refused generator");
}

KeyNegotiator::KeyNegotiator(Sender send, security::RandomSource& random)
    : send_(std::move(send)), random_(random) {}

void KeyNegotiator::handle(const queues::event& e) {
    switch (e.type) {
        case queues::REQSHAREDKEYGEN:
            gatedLine(keySetAsks, "Got key generation request");
            onReqSharedKeyGen(e);
            return;
        case queues::REQFINALKEYGEN:
            gatedLine(finalKeyAsks, "Got final key generation request");
            onReqFinalKeyGen(e);
            return;
        default:
            gatedLine(unknownMessages, "Got unknown message");
    }
}

void KeyNegotiator::refuse(const queues::event& e) {
    if (e.type != queues::REQSHAREDKEYGEN && e.type != queues::REQFINALKEYGEN) return;
    try {
        send_(queues::exevent(e.dest, e.inresponse, "Key negotiation process shutting down"));
    } catch (const io::EEndOfStream&) {
        // The requester has ended, or has already let this process go:
        // nobody waits for the refusal.
    }
}

void KeyNegotiator::onReqSharedKeyGen(const queues::event& e) {
    const auto& request = static_cast<const queues::event_of<queues::REQSHAREDKEYGEN>&>(e).payload;
    gatedLine(keySetsTaken, "Got request for key set");
    KeySet set;
    try {
        checkModulus(request.modulus);
        checkGroupElement(request.generator, request.modulus, "Refused generator");
        set = computeKeySet(request.modulus, request.generator, random_);
    } catch (const ERefused& refused) {
        send_(queues::exevent(e.dest, e.inresponse, refused.message()));
        return;
    }
    queues::event_of<queues::SHAREDKEYREPLY> reply(e.dest, e.inresponse);
    reply.payload.y = set.y;
    reply.payload.Y = set.Y;
    send_(reply);
    gatedLine(keySetsSent, "Computed and sent key set");
}

void KeyNegotiator::onReqFinalKeyGen(const queues::event& e) {
    const auto& request = static_cast<const queues::event_of<queues::REQFINALKEYGEN>&>(e).payload;
    gatedLine(finalKeysTaken, "Got request for final key");
    try {
        checkModulus(request.modulus);
        checkGroupElement(request.X, request.modulus, "Refused public value");
        // y comes back from the front end: 0 or 1 would make the key 1.
        checkGroupElement(request.y, request.modulus, "Refused secret exponent");
    } catch (const ERefused& refused) {
        send_(queues::exevent(e.dest, e.inresponse, refused.message()));
        return;
    }
    queues::event_of<queues::FINALKEYREPLY> reply(e.dest, e.inresponse);
    reply.payload.k = security::base_power_modulo(request.X, request.y, request.modulus);
    send_(reply);
    gatedLine(finalKeysSent, "Computed and sent final key");
}

}  // namespace keynegot
