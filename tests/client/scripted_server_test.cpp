// The agent's negotiation and check-in against a scripted server on
// loopback: the server's messages are encoded by the server's own message
// classes, and it refuses, misleads or breaks off where the real front end
// never would (NACKs, Diffie-Hellman values 0, 1 and p - 1, a wrong answer
// to the agent's challenge, challenges that never come), and answers a
// check-in with a changed configuration that asks for a hardware scan.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <thread>

#include "client/agent_messages.h"
#include "client/checkin.h"
#include "client/crypt_stream.h"
#include "agentwire/key_exchange.h"
#include "client/server_connection.h"
#include "agentwire/sockets.h"
#include "common/key_generation.h"
#include "tests/client/agent_fixture.h"
#include "tests/client/codec_fixture.h"
#include "tests/client/loopback.h"
#include "tests/client/scripted_peer.h"

namespace {

using agent::error_text;
using agenttest::serverDecode;
using agenttest::serverEncode;

// The hallmark both ends hold when the key agreement is skipped.
const std::string kHallmark = "25d55ad283aa400af464c76d713c07ad";

using agenttest::kPrime;
using agenttest::prime;
using agenttest::Server;

// The server's side of a negotiation with an agent that holds its hostkey
// and the hallmark: the offers, the agent's ack, the enciphering and the
// challenges both ways. false when the agent broke off.
bool resumes(Server& s) {
    s.offers(514, true, true);
    if (!s.expect<protocol::NegotiateAck>()) return false;
    s.hallmark = kHallmark;
    s.encrypt();
    return s.challenges();
}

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
const std::string kPrimePlusOne = [] { return (prime() + security::BigNum(1)).toString(); }();

// 2^bits + 1 in decimal: odd, one bit longer than bits.
std::string twoToThePlusOne(unsigned bits) {
    return ((security::BigNum(1) << bits) + security::BigNum(1)).toString();
}
const std::string k511Bits = twoToThePlusOne(510);
const std::string k512Bits = twoToThePlusOne(511);
const std::string k140Octets = twoToThePlusOne(1119);
const std::string k141Octets = twoToThePlusOne(1120);

// Parameters the agent takes: it answers with its public value and then
// finds the server gone.
std::function<void(Server&)> acceptedParameters(const std::string& p) {
    return [=](Server& s) {
        parametersOf(p.c_str(), "2")(s);
        s.receive();
    };
}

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
        {"ModulusFive", false, parametersOf("5", "2"),
         "Received invalid modulus/generator from server", false},
        {"EvenModulus", false, parametersOf(kPrimePlusOne.c_str(), "2"),
         "Received invalid modulus/generator from server", false},
        {"ModulusBelowTwoToThe511", false, parametersOf(k511Bits.c_str(), "2"),
         "Received invalid modulus/generator from server", false},
        {"ModulusOf141Octets", false, parametersOf(k141Octets.c_str(), "2"),
         "Received invalid modulus/generator from server", false},
        {"SmallestModulus", false, acceptedParameters(k512Bits),
         "Peer closed connection unexpectedly", false},
        {"ModulusOf140Octets", false, acceptedParameters(k140Octets),
         "Peer closed connection unexpectedly", false},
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
            if (!resumes(s) || !s.expect<protocol::ServerTimeReq>()) return;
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

// A check-in of the agent's queued results to a server whose clock reads
// the seconds behind the agent's: the time and value of every result sent,
// in order, and whether the agent took the check-in as acknowledged. The
// server answers only when told to; otherwise the answer is lost.
struct SentResult {
    int32_t time;
    int32_t value;
};
struct CheckIn {
    std::vector<SentResult> sent;
    bool acknowledged = false;
};

class ScriptedTimes : public Scripted {
  protected:
    void SetUp() override {
        Scripted::SetUp();
        ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
        ASSERT_EQ(vars.set("hallmark", kHallmark), std::nullopt);
        auto group = std::make_unique<agent::devtree>();
        group->name = "fs";
        auto made = agent::alloc_devnode();
        made->id = "C:";
        made->group = group.get();
        node = made.get();
        group->devnodes.push_back(std::move(made));
        session.device_tree.push_back(std::move(group));
    }
    void queue(int64_t time, int32_t value) {
        agent::resnode r = agent::alloc_resnode();
        r.time = time;
        r.value = value;
        node->results.push_back(r);
    }
    CheckIn checkIn(int32_t clockBehind, bool answer) {
        CheckIn c;
        const error_text e = run(
            [&](Server& s) {
                if (!resumes(s) || !s.expect<protocol::ServerTimeReq>()) return;
                protocol::ServerTimeResp time;
                time.serverTimeSec = static_cast<int32_t>(::time(nullptr)) - clockBehind;
                s.send(time);
                auto m = s.receive();
                auto* checkin = dynamic_cast<protocol::CheckinReq*>(m.get());
                if (checkin == nullptr) return;
                for (const auto& result : checkin->results) {
                    const auto* v = dynamic_cast<const protocol::BerIntegerTemplate<int32_t>*>(
                        result->value.get());
                    c.sent.push_back({result->checkTime, v != nullptr ? v->value() : -1});
                }
                if (!answer) return;
                protocol::CheckinResp resp;
                resp.checkinAck = true;
                s.send(resp);
            },
            [&] { return agent::check_in(session, c.acknowledged); });
        c.acknowledged = c.acknowledged && !e;
        return c;
    }
    agent::devnode* node = nullptr;
};

// A hundred and twenty results of one check, all of one second, after a
// failure: a check-in carries the budget's 50 and as many again of that
// second. The first check-in is taken but its answer is lost; by the next
// two the server's clock reads one and then two seconds earlier, so the
// offset the agent measures moves. The server keeps what the real one
// keeps: a result it took before (by its time and value) is not stored
// again, and one older than its check's newest is dropped. Every result is
// stored once, each sent again with the time it first had.
TEST_F(ScriptedTimes, ResultsOfOneSecondSentAgainOrLaterKeepOneServerTimeAsTheOffsetMoves) {
    session.budget = agent::kBudgetStep;
    const int64_t second = ::time(nullptr);
    for (int i = 0; i < 120; ++i) queue(second, i);

    std::map<int32_t, int32_t> firstTime;  // by value
    std::optional<int32_t> newest;
    std::size_t stored = 0, dropped = 0, changed = 0;
    const auto serve = [&](const CheckIn& c) {
        for (const SentResult& r : c.sent) {
            const auto [at, made] = firstTime.try_emplace(r.value, r.time);
            if (!made) {
                if (at->second != r.time) ++changed;
                continue;
            }
            if (newest && r.time < *newest) {
                firstTime.erase(at);
                ++dropped;
                continue;
            }
            newest = r.time;
            ++stored;
        }
        return c.acknowledged;
    };
    EXPECT_FALSE(serve(checkIn(0, false)));
    EXPECT_EQ(agent::count_results(session.device_tree), 120u);
    EXPECT_TRUE(serve(checkIn(1, true)));
    EXPECT_EQ(agent::count_results(session.device_tree), 20u);
    EXPECT_TRUE(serve(checkIn(2, true)));
    EXPECT_EQ(agent::count_results(session.device_tree), 0u);
    EXPECT_EQ(stored, 120u);
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(changed, 0u);
}

// Results of later seconds whose times the offset measured then moves back
// before what the check sent last go out a second after it (the server
// drops a result older than its check's newest, and takes one at that
// second saying the same for that one sent again); one of a second later
// than that goes out at its own time on the server's clock again.
TEST_F(ScriptedTimes, AResultOfALaterSecondGoesOutAfterWhatItsCheckSent) {
    const int64_t second = ::time(nullptr);
    queue(second, 0);
    const CheckIn first = checkIn(0, true);
    ASSERT_TRUE(first.acknowledged);
    const int64_t firstOffset = session.time_offset;
    queue(second + 1, 0);
    queue(second + 2, 0);
    const CheckIn later = checkIn(5, true);
    ASSERT_TRUE(later.acknowledged);
    const int64_t laterOffset = session.time_offset;
    ASSERT_GE(laterOffset - firstOffset, 4);
    ASSERT_EQ(first.sent.size(), 1u);
    EXPECT_EQ(first.sent[0].time, second - firstOffset);
    ASSERT_EQ(later.sent.size(), 2u);
    EXPECT_EQ(later.sent[0].time, first.sent[0].time + 1);
    EXPECT_EQ(later.sent[1].time, first.sent[0].time + 1);
    queue(second + 60, 0);
    const CheckIn own = checkIn(5, true);
    ASSERT_TRUE(own.acknowledged);
    ASSERT_EQ(own.sent.size(), 1u);
    EXPECT_EQ(own.sent[0].time, second + 60 - session.time_offset);
}

TEST_F(Scripted, AnEmptyUpgradePackageIsAFailedDownload) {
    ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
    ASSERT_EQ(vars.set("hallmark", kHallmark), std::nullopt);
    const std::string path = (dir_ / "download").string();
    const error_text e = run(
        [](Server& s) {
            if (!resumes(s) || !s.expect<protocol::UpgradeReq>()) return;
            protocol::UpgradeResp resp;
            resp.entryValue = 1;
            s.send(resp);
        },
        [&] { return agent::download_upgrade(session, path); });
    EXPECT_EQ(e, "Empty upgrade package");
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

// Writes go out only at a flush, so that a flood leaves in large pieces.
class batched final : public agent::ber_io {
  public:
    explicit batched(agent::ber_io_ptr inner) : inner_(std::move(inner)) {}
    agent::error_text read(void* buffer, std::size_t count) override {
        return inner_->read(buffer, count);
    }
    agent::error_text write(const void* data, std::size_t count) override {
        pending_.append(static_cast<const char*>(data), count);
        return std::nullopt;
    }
    agent::error_text flush() override {
        std::string out;
        out.swap(pending_);
        if (agent::error_text e = inner_->write(out.data(), out.size())) return e;
        return inner_->flush();
    }
    bool wait_readable(int seconds) override { return inner_->wait_readable(seconds); }
    void close() override { inner_->close(); }

  private:
    agent::ber_io_ptr inner_;
    std::string pending_;
};

// A server that answers the agent's configuration request with the head
// and then the unit again and again, until the agent goes away.
struct Flood {
    const char* label;
    std::function<std::string()> head;
    std::function<std::string()> unit;
    // The conversation clock moves a second at every look.
    bool fastClock;
    const char* error;
};

class Floods : public Scripted, public ::testing::WithParamInterface<Flood> {
  protected:
    void TearDown() override {
        agent::socket_set_clock(nullptr);
        Scripted::TearDown();
    }
};

TEST_P(Floods, EndTheConversation) {
    ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
    ASSERT_EQ(vars.set("hallmark", kHallmark), std::nullopt);
    if (GetParam().fastClock) {
        auto ticks = std::make_shared<std::atomic<int64_t>>(0);
        agent::socket_set_clock([ticks] { return ticks->fetch_add(1000); });
    }
    const error_text e = run(
        [&](Server& s) {
            s.io = std::make_unique<batched>(std::move(s.io));
            s.offers(514, true, true);
            if (!s.expect<protocol::NegotiateAck>()) return;
            s.hallmark = kHallmark;
            s.encrypt();
            if (!s.challenges() || !s.expect<protocol::ConfigureReq>()) return;
            const std::string head = GetParam().head();
            if (s.io->write(head.data(), head.size())) return;
            std::string chunk;
            const std::string unit = GetParam().unit();
            while (chunk.size() < 65536) chunk += unit;
            for (;;) {
                if (s.io->write(chunk.data(), chunk.size()) || s.io->flush()) return;
            }
        },
        [&] { return agent::register_agent(session); });
    // Where the bound strikes decides which field's error wraps it.
    ASSERT_TRUE(e);
    EXPECT_NE(e->find(GetParam().error), std::string::npos) << *e;
}

// A configuration answer without groups, and one with one group of a long
// name: what lies between their common start and their common end is the
// group's element.
std::string configurationWith(bool group) {
    protocol::ConfigureResp resp;
    resp.id = "7.42";
    resp.checkinFrequency = 30;
    if (group) {
        auto g = std::make_unique<protocol::CheckConfGroup>();
        g->id = std::string(127, 'g');
        resp.groups.emplace_back(std::move(g));
    }
    return serverEncode(resp);
}

std::size_t commonStart(const std::string& a, const std::string& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n]) ++n;
    return n;
}

// The answer up to the first element of its list of check groups.
std::string configurationHead() {
    const std::string none = configurationWith(false), one = configurationWith(true);
    return none.substr(0, commonStart(none, one));
}

std::string checkGroup() {
    const std::string none = configurationWith(false), one = configurationWith(true);
    return one.substr(commonStart(none, one), one.size() - none.size());
}

const char kTooLong[] = "Message from server exceeds the limit of 16 MiB";

INSTANTIATE_TEST_SUITE_P(
    Agent, Floods,
    ::testing::Values(Flood{"EndlessListOfCheckGroups", configurationHead, checkGroup, false,
                            kTooLong},
                      Flood{"EndlessFill", [] { return std::string(); },
                            [] { return std::string(16, agent::kBlockFill); }, false, kTooLong},
                      Flood{"FillPastTheDeadline", [] { return std::string(); },
                            [] { return std::string(16, agent::kBlockFill); }, true,
                            "Error receiving data: Timeout in socket_recv()"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
