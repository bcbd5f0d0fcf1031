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
#include "tests/client/scripted_peer.h"

namespace {

using agent::error_text;
using agenttest::serverDecode;
using agenttest::serverEncode;

using agenttest::kPrime;
using agenttest::prime;
using agenttest::Server;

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
