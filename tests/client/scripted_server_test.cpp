// The agent's negotiation and check-in against a scripted server on
// loopback: the server's messages are encoded by the server's own message
// classes, and it refuses, misleads or breaks off where the real front end
// never would (NACKs, Diffie-Hellman values 0, 1 and p - 1, a wrong answer
// to the agent's challenge, challenges that never come), and answers a
// check-in with a changed configuration that asks for a hardware scan.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "client/agent_messages.h"
#include "client/checkin.h"
#include "client/crypt_stream.h"
#include "client/key_exchange.h"
#include "client/server_connection.h"
#include "client/sockets.h"
#include "common/key_generation.h"
#include "tests/client/agent_fixture.h"
#include "tests/client/codec_fixture.h"
#include "tests/client/loopback.h"

namespace {

using agent::error_text;
using agenttest::serverDecode;
using agenttest::serverEncode;

const char kPrime[] =
    "17976931348623159077083915679378745319786029604875601170644442368419718021615851936894783379"
    "58649255415021805654859805036464405481992391000507928770033558166392295531362390765087357599"
    "14822574862575007425302077447712589550957937778424442426617334727629299387668709205606050270"
    "810842907692932019128194467627007";

security::BigNum prime() {
    security::BigNum p;
    p.assignDecimal(kPrime);
    return p;
}

// Records what it reads from the wrapped stream, so that one message can be
// taken whole for the server's decoder.
class tee final : public agent::ber_io {
  public:
    explicit tee(agent::ber_io& inner) : inner_(inner) {}
    error_text read(void* buffer, std::size_t count) override {
        error_text e = inner_.read(buffer, count);
        if (!e) seen.append(static_cast<const char*>(buffer), count);
        return e;
    }
    error_text write(const void* data, std::size_t count) override {
        return inner_.write(data, count);
    }
    error_text flush() override { return inner_.flush(); }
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

class Scripted : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        agent::socket_set_timeout(20);
        // The agent's settings exist, so its variables can be stored.
        settings(false, {{"server_list", "srv"}, {"domain", "Top"}});
        conf.servers = {{"127.0.0.1", listener.port()}};
        conf.name = "host";
        conf.domain = "Top";
    }
    void TearDown() override {
        agent::socket_set_timeout(0);
        AgentFixture::TearDown();
    }
    // The script serves one connection while the agent runs the
    // conversation.
    error_text run(const std::function<void(Server&)>& script,
                   const std::function<error_text()>& conversation) {
        std::thread serverThread([&] {
            const int fd = listener.accept();
            if (fd < 0) return;
            Server server{agent::socket_adopt(fd), {}};
            script(server);
            if (server.io) server.io->close();
        });
        error_text e = conversation();
        serverThread.join();
        return e;
    }
    error_text authenticate(const std::function<void(Server&)>& script) {
        return run(script, [this]() -> error_text {
            agent::ber_io_ptr io;
            error_text e = agent::setup_connection(session, io);
            if (io) io->close();
            return e;
        });
    }

    agenttest::LoopbackListener listener;
    agent::agent_conf conf;
    agent::variable_store vars;
    agent::agent_session session{conf, vars};
};

struct Refusal {
    const char* label;
    bool hostkey;  // the agent holds hostkey "12345" before
    std::function<void(Server&)> script;
    const char* error;
    bool keyStored;  // the agent holds a hostkey after
};

class Refusals : public Scripted, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refusals, EndTheNegotiation) {
    if (GetParam().hostkey) {
        ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
    }
    const error_text e = authenticate(GetParam().script);
    if (GetParam().error == nullptr)
        EXPECT_EQ(e, std::nullopt);
    else
        EXPECT_EQ(e, GetParam().error);
    EXPECT_EQ(vars.get("hostkey").has_value(), GetParam().keyStored);
}

protocol::NegotiateNack nack(const char* reason) {
    protocol::NegotiateNack n;
    n.reason = reason;
    return n;
}

// The DH parameters with one value replaced; nothing follows.
std::function<void(Server&)> parametersOf(const char* p, const char* g) {
    return [=](Server& s) {
        s.offers(514, false, false);
        s.expect<protocol::NegotiateAck>();
        security::BigNum modulus, generator;
        modulus.assignDecimal(p);
        generator.assignDecimal(g);
        s.parameters(modulus, generator);
    };
}

std::function<void(Server&)> serverValue(
    std::function<security::BigNum(const security::BigNum&)> y) {
    return [=](Server& s) {
        s.offers(514, false, false);
        s.expect<protocol::NegotiateAck>();
        s.agree(y, false);
    };
}

const std::string kPrimeMinusOne = [] { return (prime() - security::BigNum(1)).toString(); }();

std::vector<Refusal> refusals() {
    return {
        {"NackAtFirst", false,
         [](Server& s) {
             s.expect<protocol::ClientWants>();
             s.send(nack("go away"));
         },
         "Server rejected us", false},
        {"NextMajorVersion", false, [](Server& s) { s.offers(0x0300, false, false); },
         "Kelvun Server does not support our protocol version. Upgrade the Kelvun Server, or "
         "downgrade the Kelvun Agent.",
         false},
        {"NoPrivateKeyOffer", false,
         [](Server& s) {
             s.expect<protocol::ClientWants>();
             protocol::ServerOffers offers;
             offers.version = 514;
             offers.authentication.reset(new protocol::ServerNoAuth);
             s.send(offers);
         },
         "Kelvun Server does not support private key authentication.  Upgrade  the Kelvun "
         "Server.",
         false},
        {"ServerLostTheMasterKey", true, [](Server& s) { s.offers(514, false, false); },
         "The Kelvun Server does not have a master key for the \"host\" node in the \"Top\" "
         "domain - release the key on the agent!",
         true},
        {"NackInPlaceOfParameters", false,
         [](Server& s) {
             s.offers(514, false, false);
             s.expect<protocol::NegotiateAck>();
             s.send(nack("too busy"));
         },
         "too busy", false},
        {"ModulusZero", false, parametersOf("0", "2"),
         "Received invalid modulus/generator from server", false},
        {"GeneratorZero", false, parametersOf(kPrime, "0"),
         "Received invalid modulus/generator from server", false},
        {"GeneratorOne", false, parametersOf(kPrime, "1"),
         "Received invalid modulus/generator from server", false},
        {"GeneratorPrimeMinusOne", false, parametersOf(kPrime, kPrimeMinusOne.c_str()),
         "Received invalid modulus/generator from server", false},
        {"ServerValueZero", false, serverValue([](const auto&) { return security::BigNum(0); }),
         "Received invalid public value from server", false},
        {"ServerValueOne", false, serverValue([](const auto&) { return security::BigNum(1); }),
         "Received invalid public value from server", false},
        {"ServerValuePrimeMinusOne", false,
         serverValue([](const auto& p) { return p - security::BigNum(1); }),
         "Received invalid public value from server", false},
        {"NackAfterTheKey", false,
         [](Server& s) {
             s.offers(514, false, false);
             s.expect<protocol::NegotiateAck>();
             s.agree(nullptr, false);
             s.send(nack("could not store"));
         },
         "could not store", false},
        {"OtherReplyToTheKey", false,
         [](Server& s) {
             s.offers(514, false, false);
             s.expect<protocol::NegotiateAck>();
             s.agree(nullptr, false);
             s.send(protocol::AuthChallenge());
         },
         "Server returned bad reply to key: 51 (202)", false},
        {"WrongAnswerToTheAgentsChallenge", false,
         [](Server& s) {
             s.offers(514, false, false);
             s.expect<protocol::NegotiateAck>();
             const std::string key = s.agree();
             s.nonce(key, 678);
             s.encrypt();
             s.challenges(true);
         },
         "Server failed authentication!", true},
        {"VersionWithTheSameMajor", false,
         [](Server& s) {
             s.offers(0x02FF, false, false);
             s.expect<protocol::NegotiateAck>();
             const std::string key = s.agree();
             s.nonce(key, 678);
             s.encrypt();
             s.challenges();
         },
         nullptr, true},
    };
}

INSTANTIATE_TEST_SUITE_P(Agent, Refusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Scripted, ThreeLostChallengesRenewTheHallmarkAndTheFourthKeepsIt) {
    ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
    // The server derives a hallmark from the master key, then breaks off.
    const auto breakOff = [](Server& s) {
        s.offers(514, true, false);
        s.expect<protocol::NegotiateAck>();
        s.nonce("12345", 678);
        s.io->close();
        s.io.reset();
    };
    for (int i = 1; i <= 3; ++i) {
        const error_text e = authenticate(breakOff);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->rfind("Protocol error (", 0), 0u) << *e;
        EXPECT_NE(e->find("), probably hallmark is out of sync"), std::string::npos) << *e;
        EXPECT_EQ(vars.get("hallmark"), std::nullopt);
        EXPECT_EQ(session.challenge_failures, i);
    }
    const error_text fourth = authenticate(breakOff);
    ASSERT_TRUE(fourth);
    EXPECT_NE(fourth->find("), probably agent/server key mismatch"), std::string::npos);
    EXPECT_EQ(vars.get("hallmark"), "25d55ad283aa400af464c76d713c07ad");

    // A challenge read again resets the count.
    EXPECT_EQ(authenticate([](Server& s) {
                  s.offers(514, true, true);
                  s.expect<protocol::NegotiateAck>();
                  s.hallmark = "25d55ad283aa400af464c76d713c07ad";
                  s.encrypt();
                  s.challenges();
              }),
              std::nullopt);
    EXPECT_EQ(session.challenge_failures, 0);
}

TEST_F(Scripted, AnAnswerThatCannotBeReadDropsTheHallmark) {
    ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
    ASSERT_EQ(vars.set("hallmark", "25d55ad283aa400af464c76d713c07ad"), std::nullopt);
    const error_text e = authenticate([](Server& s) {
        s.offers(514, true, true);
        s.expect<protocol::NegotiateAck>();
        s.hallmark = "25d55ad283aa400af464c76d713c07ad";
        s.encrypt();
        protocol::AuthChallenge challenge;
        challenge.num = security::BigNum(1);
        s.send(challenge);
        s.receive();
        s.receive();
        s.send(protocol::NegotiateAck());
    });
    ASSERT_TRUE(e);
    EXPECT_EQ(*e,
              "Server rejected challenge response (Wrong tag (19) encountered in "
              "read_auth_response) - will re-negotiate hallmark");
    EXPECT_EQ(vars.get("hallmark"), std::nullopt);
}

TEST_F(Scripted, ACheckinWithAChangedConfigurationScansOnTheSameConnection) {
    ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
    ASSERT_EQ(vars.set("hallmark", "25d55ad283aa400af464c76d713c07ad"), std::nullopt);
    session.checks.simulation.active = agent::simulation_settings::mode::fake_results;
    auto group = std::make_unique<agent::devtree>();
    group->name = "fs";
    auto node = agent::alloc_devnode();
    node->id = "C:";
    node->group = group.get();
    for (int i = 0; i < 3; ++i) {
        agent::resnode r = agent::alloc_resnode();
        r.time = 1000 + i;
        r.value = i;
        node->results.push_back(r);
    }
    group->devnodes.push_back(std::move(node));
    session.device_tree.push_back(std::move(group));

    std::size_t sentResults = 0;
    std::size_t descriptions = 0;
    bool scanAsked = false;
    bool acknowledged = false;
    const error_text e = run(
        [&](Server& s) {
            s.offers(514, true, true);
            s.expect<protocol::NegotiateAck>();
            s.hallmark = "25d55ad283aa400af464c76d713c07ad";
            s.encrypt();
            if (!s.challenges()) return;
            if (!s.expect<protocol::ServerTimeReq>()) return;
            protocol::ServerTimeResp time;
            time.serverTimeSec = static_cast<int32_t>(::time(nullptr));
            s.send(time);
            auto m = s.receive();
            auto* checkin = dynamic_cast<protocol::CheckinReq*>(m.get());
            if (checkin == nullptr) return;
            sentResults = checkin->results.size();
            protocol::CheckinResp resp;
            resp.checkinAck = true;
            resp.confChanged = true;
            resp.rescan = true;
            s.send(resp);
            scanAsked = s.expect<protocol::HWScanReq>();
            protocol::HWScanResp scan;
            s.send(scan);
            auto c = s.receive();
            auto* configure = dynamic_cast<protocol::ConfigureReq*>(c.get());
            if (configure == nullptr) return;
            descriptions = configure->descriptions.size();
            protocol::ConfigureResp answer;
            answer.id = "7.42";
            answer.checkinFrequency = 120;
            s.send(answer);
        },
        [&] { return agent::check_in(session, acknowledged); });
    EXPECT_EQ(e, std::nullopt);
    EXPECT_TRUE(acknowledged);
    EXPECT_EQ(sentResults, 3u);
    EXPECT_TRUE(scanAsked);
    EXPECT_EQ(descriptions, 30u);
    EXPECT_TRUE(session.device_tree.empty());
    EXPECT_EQ(conf.checkin_interval, 120);
    EXPECT_EQ(session.budget, 100u);
}

TEST_F(Scripted, AFailedCheckinKeepsTheResultsAndResetsTheBudget) {
    session.budget = 150;
    auto group = std::make_unique<agent::devtree>();
    group->name = "fs";
    auto node = agent::alloc_devnode();
    node->id = "C:";
    node->group = group.get();
    node->results.push_back(agent::alloc_resnode());
    group->devnodes.push_back(std::move(node));
    session.device_tree.push_back(std::move(group));
    bool acknowledged = true;
    const error_text e = run(
        [](Server& s) {
            s.expect<protocol::ClientWants>();
            s.send(nack("not today"));
        },
        [&] { return agent::check_in(session, acknowledged); });
    EXPECT_EQ(e, "Server rejected us");
    EXPECT_FALSE(acknowledged);
    EXPECT_EQ(session.budget, 50u);
    EXPECT_EQ(agent::count_results(session.device_tree), 1u);
}

}  // namespace
