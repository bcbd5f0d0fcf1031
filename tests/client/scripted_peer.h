// The server's end of the agent's conversations, scripted: the server's
// messages are encoded by the server's own message classes and the agent's
// decoded by them, so that both sides' codecs cross-check each other.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "client/agent_messages.h"
#include "agentwire/ber_io.h"
#include "client/crypt_stream.h"
#include "agentwire/key_exchange.h"
#include "common/key_generation.h"
#include "tests/client/codec_fixture.h"

namespace agenttest {

inline const char kPrime[] =
    "17976931348623159077083915679378745319786029604875601170644442368419718021615851936894783379"
    "58649255415021805654859805036464405481992391000507928770033558166392295531362390765087357599"
    "14822574862575007425302077447712589550957937778424442426617334727629299387668709205606050270"
    "810842907692932019128194467627007";

inline security::BigNum prime() {
    security::BigNum p;
    p.assignDecimal(kPrime);
    return p;
}

// Records what it reads from the wrapped stream, so that one message can be
// taken whole for the server's decoder.
class tee final : public agent::ber_io {
  public:
    explicit tee(agent::ber_io& inner) : inner_(inner) {}
    agent::error_text read(void* buffer, std::size_t count) override {
        agent::error_text e = inner_.read(buffer, count);
        if (!e) seen.append(static_cast<const char*>(buffer), count);
        return e;
    }
    agent::error_text write(const void* data, std::size_t count) override {
        return inner_.write(data, count);
    }
    agent::error_text flush() override { return inner_.flush(); }
    bool wait_readable(int seconds) override { return inner_.wait_readable(seconds); }
    void close() override {}
    std::string seen;

  private:
    agent::ber_io& inner_;
};

// The server's end of one connection.
struct Server {
    agent::ber_io_ptr io;
    std::string hallmark;

    // The next message as the server's classes read it.
    std::unique_ptr<protocol::BerValue> receive() {
        tee t(*io);
        if (agent::skip_value(t, 0)) return nullptr;
        return serverDecode(t.seen);
    }
    template <typename T>
    bool expect() {
        auto m = receive();
        return dynamic_cast<T*>(m.get()) != nullptr;
    }
    void send(const protocol::BerValue& message) {
        const std::string octets = serverEncode(message);
        io->write(octets.data(), octets.size());
        io->flush();
    }
    void offers(int32_t version, bool master, bool hallmarkKnown) {
        expect<protocol::ClientWants>();
        protocol::ServerOffers offers;
        offers.version = version;
        auto key = new protocol::ServerPrivateKey;
        key->hasMasterKey = master;
        key->hasHallmark = hallmarkKnown;
        offers.authentication.reset(key);
        send(offers);
    }
    void parameters(const security::BigNum& p, const security::BigNum& g) {
        protocol::DiffieHellmannParameters dh;
        dh.modulus = p;
        dh.generator = g;
        send(dh);
    }
    void number(protocol::SporadicBignum&& n) { send(n); }
    // Agrees a key: the agent's public value, then Y (or the given one).
    std::string agree(std::function<security::BigNum(const security::BigNum&)> y = nullptr,
                      bool ack = true) {
        const security::BigNum p = prime();
        parameters(p, security::BigNum(2));
        auto x = receive();
        auto* agentValue = dynamic_cast<protocol::SporadicBignum*>(x.get());
        if (agentValue == nullptr) return "";
        security::BigNum secret, Y;
        security::BigNum exponent;
        exponent.assignDecimal("1234567890123456789012345678901234567890");
        Y = y ? y(p) : security::base_power_modulo(security::BigNum(2), exponent, p);
        protocol::SporadicBignum answer;
        answer.num = Y;
        send(answer);
        if (ack) send(protocol::NegotiateAck());
        return security::base_power_modulo(agentValue->num, exponent, p).toString();
    }
    void nonce(const std::string& key, uint32_t r) {
        protocol::SporadicBignum n;
        n.num = security::BigNum(r);
        send(n);
        hallmark = agent::derive_hallmark(key, n.num);
    }
    void encrypt() { io = agent::crypt_stream_create(io, hallmark); }
    // Both challenges; the answer to the agent's is spoiled when asked.
    bool challenges(bool spoil = false) {
        protocol::AuthChallenge challenge;
        challenge.num = security::BigNum(4711);
        send(challenge);
        auto r = receive();
        auto* response = dynamic_cast<protocol::AuthResponse*>(r.get());
        if (response == nullptr ||
            !(response->num == agent::challenge_answer(hallmark, challenge.num)))
            return false;
        auto c = receive();
        auto* theirs = dynamic_cast<protocol::AuthChallenge*>(c.get());
        if (theirs == nullptr) return false;
        protocol::AuthResponse answer;
        answer.num = agent::challenge_answer(hallmark, theirs->num);
        if (spoil) answer.num = answer.num + security::BigNum(1);
        send(answer);
        return true;
    }
};

}  // namespace agenttest
