// The server's side of the Diffie-Hellman key agreement between the front
// end and an agent. For each agent connection the front end asks for a key
// set for its group (REQSHAREDKEYGEN: modulus p and generator g; answer
// SHAREDKEYREPLY: secret exponent y and public value Y = g^y mod p) and
// later for the final key from the agent's public value (REQFINALKEYGEN: p,
// y and X; answer FINALKEYREPLY: k = X^y mod p). Nothing is kept between
// requests: y travels back with the second one.
//
// Numbers that no sound group has are refused with MESSAGE_EXCEPTION to
// the requester: a modulus that is even (0 among them), below 2^511 or
// longer than the key pool's 1024 bits ("Refused modulus"), a generator,
// public value or secret exponent outside [2, p - 2] ("Refused generator",
// "Refused public value", "Refused secret exponent"). The secret exponent is as
// long as the modulus, whatever the size of the generator: a one-word
// generator must not give a 32-bit secret that an observer recovers in
// about 2^16 steps. y and k never appear in a log line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/bignum.h"
#include "common/errors.h"
#include "queues/event.h"

namespace security {
class RandomSource;
}

namespace keynegot {

// A request whose numbers are refused; the text goes back to the requester.
KELVUN_MESSAGE_EXCEPTION(ERefused, error::MessageException);

struct KeySet {
    security::BigNum y;
    security::BigNum Y;
};

// A fresh key set for the group (p, g): y of 32 bits per word of p from the
// source, drawn again while it lies outside [2, p - 2] or Y = g^y mod p
// has Y^2 mod p 0, 1 or Y. A
// generator that gives only such values for 64 draws in a row (never the
// case for a prime p, where at most half the draws are refused) raises
// ERefused "Refused generator" rather than drawing for ever.
KeySet computeKeySet(const security::BigNum& p, const security::BigNum& g,
                     security::RandomSource& random);

// Raises ERefused "Refused modulus" for an even p, one below 2^511 or one
// of more than 1024 bits.
void checkModulus(const security::BigNum& p);
// Raises ERefused with the text unless 2 <= v <= p - 2.
void checkGroupElement(const security::BigNum& v, const security::BigNum& p, const char* refusal);

class KeyNegotiator {
  public:
    using Sender = std::function<void(const queues::event&)>;

    KeyNegotiator(Sender send, security::RandomSource& random);

    // Acts on one event: the two requests are answered to their sender with
    // their serial; any other type is logged as unknown and dropped.
    void handle(const queues::event& e);
    // While the program ends the daemon no longer serves the random numbers
    // a key set needs: the two requests are refused with an exception reply
    // "Key negotiation process shutting down", so that the requester can
    // ask again at once (the daemon starts a new program for it); any
    // other type is dropped.
    void refuse(const queues::event& e);

  private:
    void onReqSharedKeyGen(const queues::event& e);
    void onReqFinalKeyGen(const queues::event& e);

    Sender send_;
    security::RandomSource& random_;
};

}  // namespace keynegot
