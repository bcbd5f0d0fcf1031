// An agent's way into kelvun-socketio, end to end: a scripted agent in
// Python (its own BER coding, MD5, Diffie-Hellman and AES) against the real
// program, the real key service and a database of one node that the test
// keeps: first contact with key agreement, hallmark and challenges, the
// reuse of the hallmark, its renewal once expired, the small requests, and
// the refusals.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "protocol/messages_agent.h"
#include "protocol/messages_grid.h"
#include "protocol/messages_login.h"
#include "server/socketio/admission.h"
#include "tests/server/socketio/agent_harness.h"
#include "tests/server/socketio/package_files.h"
#include "tests/server/socketio/program_harness.h"

namespace sockettest {
namespace {

// The agent claims neither a key nor a hallmark, so this walks the longest path: agreement,
// hallmark, challenges, then the request. The second half reuses the key and hallmark that the
// first half produced, and so depends on it.
TEST_F(AgentAuth, FirstContactAgreesAKeyAndAHallmarkThatTheNextConnectionTakesUp) {
    ScriptedAgent first(d, {"name=host", "domain=Top", "requests=time"});
    ASSERT_TRUE(first.finish()) << d.helperErrors();
    // Entries are matched as beginnings of the agent's lines, because the key, the hallmark and
    // the time differ from run to run. It is an ASSERT since the values read next come from these
    // very lines.
    ASSERT_TRUE(linesStartWith(first.lines(), {"offer 0 0", "parameters", "key ", "ack",
                                               "hallmark ", "authenticated", "servertime "}));
    const std::string key = first.after("key");
    const std::string hallmark = first.after("hallmark");

    // The group went to a new agent status before the agreement, the key to
    // the node, the hallmark to the status once the agent had proved it.
    EXPECT_EQ(db.changes.front().id, db.status);
    EXPECT_EQ(decimalOf(db.statusProperties[kKeyPrime].get()), kPrime);
    EXPECT_EQ(decimalOf(db.statusProperties[kKeyGenerator].get()), "2");
    EXPECT_EQ(decimalOf(db.nodeProperties[kKeySecret].get()), key);
    EXPECT_EQ(textOf(db.statusProperties[kKeySession].get()), hallmark);
    const int64_t expiry = dateOf(db.statusProperties[kSessionKeyExpire].get());
    // 43200 seconds are twelve hours. The leeway of 30 seconds covers the time between the front
    // end's computing the expiry and this check.
    EXPECT_NEAR(static_cast<double>(expiry), static_cast<double>(utime_now().sec + 43200), 30);
    EXPECT_TRUE(hasIncident("New master key set", 1));
    EXPECT_TRUE(d.hasLog("Agent successfully negotiated new master key with server."));
    EXPECT_EQ(d.variables.at("keypool_uses_left1"), "4");
    EXPECT_EQ(spawnRequests(), (std::vector<queues::queue_t>{11}));
    std::istringstream time(first.after("servertime"));
    int64_t sec = 0;
    time >> sec;
    EXPECT_NEAR(static_cast<double>(sec), static_cast<double>(utime_now().sec), 30);

    // Within the twelve hours the agent goes straight to the challenge.
    const std::size_t changes = db.changes.size();
    // The agent now names its node by id and claims both secrets. They must be exactly the ones
    // the server stored above, or the challenge that follows the offer would fail.
    ScriptedAgent again(d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1",
                            "key=" + key, "hallmark=" + hallmark, "requests=time"});
    ASSERT_TRUE(again.finish()) << d.helperErrors();
    EXPECT_TRUE(linesStartWith(again.lines(), {"offer 1 1", "authenticated", "servertime "}));
    // Taking up a stored hallmark must write nothing: the count of database changes is the same as
    // before the connection.
    EXPECT_EQ(db.changes.size(), changes);
}

TEST_F(AgentAuth, AnExpiredHallmarkIsMadeAnewFromTheMasterKey) {
    // The status's hallmark has expired; the node's own still holds, but
    // the status's hides it.
    db.master("12345");
    // An expiry ten seconds in the past makes this hallmark stale, although the agent still claims
    // to have one.
    db.statusHallmark("0123456789abcdef0123456789abcdef", utime_now().sec - 10);
    db.nodeProperties[kKeySession] = tql::property_string_t::create(kKeySession, "00ff");
    // The node's hallmark would hold for another 1000 seconds. If the front end fell back to it,
    // the offer would be "1 1" and no new hallmark would be made.
    db.nodeProperties[kSessionKeyExpire] =
        tql::property_date_t::create(kSessionKeyExpire, utime_now().sec + 1000);
    ScriptedAgent agent(
        d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1", "key=12345"});
    ASSERT_TRUE(agent.finish()) << d.helperErrors();
    // "offer 1 0" means that the master key is taken up and the hallmark is not. No "parameters"
    // or "key" line may appear, since 12345 is already held by both sides and needs no new
    // agreement.
    ASSERT_TRUE(linesStartWith(agent.lines(), {"offer 1 0", "hallmark ", "authenticated"}));
    EXPECT_EQ(textOf(db.statusProperties[kKeySession].get()), agent.after("hallmark"));
    EXPECT_TRUE(d.hasLog("Negotiating hallmark for Top: host"));
}

// Puts an agent package of version 1.1 build 7 into the package directory and gives the node a
// master key. It sets no hallmark, because the tests differ in whether that lies on the agent
// status or on the node.
struct Upgrades : AgentAuth {
    void arrange() override {
        std::ofstream(d.packageDir() + "/agent.kvp", std::ios::binary)
            << packageFile(1, {{1, 1, 1, 7, 3, 0, "agent-bytes"}});
        db.master("777");
    }
};

TEST_F(Upgrades, ServerTimeUpgradeAndHardwareScanAreServed) {
    db.statusHallmark("5f", utime_now().sec + 1000);
    ScriptedAgent agent(d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1",
                            "hallmark=5f", "requests=time,upgrade:1.1.0.5,hwscan"});
    ASSERT_TRUE(agent.finish()) << d.helperErrors();
    // The upgrade line ends with the package's content in hex, so this also checks that the bytes
    // written by arrange() arrive unchanged.
    EXPECT_TRUE(linesStartWith(agent.lines(),
                               {"offer 1 1", "authenticated", "servertime ",
                                "upgrade 3 " + std::string("6167656e742d6279746573"), "hwscan 0"}));
    EXPECT_TRUE(hasIncident("Autoupgrade from 1.0 build 5 to 1.1 build 7 initiated", 1));
    uint32_t build = 0;
    // The property is dereferenced on the next line, so a missing one has to end the test here
    // instead of crashing the program.
    ASSERT_NE(db.statusProperties[kHasDownloaded].get(), nullptr);
    db.statusProperties[kHasDownloaded]->getUint(build);
    EXPECT_EQ(build, 7u);
    EXPECT_NEAR(static_cast<double>(dateOf(db.statusProperties[kHasDownloadedDate].get())),
                static_cast<double>(utime_now().sec), 30);

    // No newer package: the log line, and the connection ends.
    ScriptedAgent current(d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1",
                              "hasHallmark=1", "hallmark=5f", "requests=upgrade:1.1.1.7"});
    ASSERT_TRUE(current.finish()) << d.helperErrors();
    // This agent reports 1.1 build 7, the same as the package. An equal build does not count as
    // newer, so no upgrade line comes and the connection closes after authentication.
    EXPECT_TRUE(linesStartWith(current.lines(), {"offer 1 1", "authenticated", "closed"}));
    // The agent can see its connection close before the log line has reached the test, hence a
    // wait and not a single look.
    EXPECT_TRUE(d.waitLog("Agent requested upgrade even though we had none"));
}

TEST_F(Upgrades, WithTheHallmarkOnTheNodeRecordTheDownloadInANewAgentStatus) {
    db.nodeProperties[kKeySession] = tql::property_string_t::create(kKeySession, "5f");
    // With the hallmark on the node, the station starts without an agent status, so the download
    // has no record to go to until the front end creates one.
    db.nodeProperties[kSessionKeyExpire] =
        tql::property_date_t::create(kSessionKeyExpire, utime_now().sec + 1000);
    ScriptedAgent agent(d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1",
                            "hallmark=5f", "requests=upgrade:1.1.0.5,time"});
    ASSERT_TRUE(agent.finish()) << d.helperErrors();
    EXPECT_TRUE(
        linesStartWith(agent.lines(), {"offer 1 1", "authenticated", "upgrade 3 ", "servertime "}));
    ASSERT_TRUE(db.hasStatus);
    // Exactly one change is allowed: the download note in the new status. A second would mean that
    // the hallmark had been moved or the node rewritten along the way.
    ASSERT_EQ(db.changes.size(), 1u);
    EXPECT_EQ(db.changes[0].id, db.status);
    uint32_t build = 0;
    db.statusProperties.at(kHasDownloaded)->getUint(build);
    EXPECT_EQ(build, 7u);
}

TEST_F(AgentAuth, AThirdAgreementWaitsWhileTwoAreUnderWay) {
    // "stop=parameters" halts the agent once it has the group, which leaves its agreement open on
    // the server. Both halted agents must stay in scope until the third has finished, or their
    // places would be free again.
    ScriptedAgent one(d, {"name=host", "domain=Top", "stop=parameters"});
    ASSERT_TRUE(one.reach("parameters"));
    ScriptedAgent two(d, {"name=host", "domain=Top", "stop=parameters"});
    ASSERT_TRUE(two.reach("parameters"));
    ScriptedAgent third(d, {"name=host", "domain=Top"});
    ASSERT_TRUE(third.finish()) << d.helperErrors();
    EXPECT_TRUE(linesStartWith(
        third.lines(),
        {"offer 0 0", "nack Key negotiation delayed - server too busy. Please wait.", "closed"}));
    EXPECT_TRUE(hasIncident("Agent key negotiation delayed - server too busy", 1));
    EXPECT_TRUE(d.hasLog("Agent key negotiation delayed - server too busy"));
}

// Node names are not secret: a newcomer that names a node without a key
// has an agreement begun for it each time. Beyond a few a second from one
// sharer (here the test's own account), the next is told to wait as a full
// set tells it, although both places are free again: each agreement before
// it ended at once on a refused public value.
TEST_F(AgentAuth, ASharerBeginsAtMostAFewAgreementsASecond) {
    // Taken from the server's own constant, so the test follows when the limit changes.
    constexpr int most = socketio::KEY_NEGOTIATIONS_A_SECOND;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Each try begins with a second of its own, which no agreement of
        // an earlier try has counted in.
        const std::time_t last = std::time(nullptr);
        ASSERT_TRUE(d.runUntil([&] { return std::time(nullptr) != last; }));
        const std::time_t before = std::time(nullptr);
        std::vector<std::vector<std::string>> seen;
        // The loop runs one time more than the limit: with a limit of 3, i goes from 0 to 3 and
        // the fourth agent is the one refused. The public value 1 ends each earlier agreement at
        // once, so that only the rate can hold the last one back.
        for (int i = 0; i <= most; ++i) {
            ScriptedAgent agent(d, {"name=host", "domain=Top", "x=1"});
            ASSERT_TRUE(agent.finish()) << d.helperErrors();
            seen.push_back(agent.lines());
        }
        // All must fall in one second of the front end's clock.
        if (std::time(nullptr) != before) continue;
        for (int i = 0; i < most; ++i)
            EXPECT_TRUE(linesStartWith(seen[i], {"offer 0 0", "parameters", "closed"})) << i;
        EXPECT_TRUE(linesStartWith(
            seen[most],
            {"offer 0 0", "nack Key negotiation delayed - server too busy. Please wait.",
             "closed"}));
        EXPECT_TRUE(d.runUntil(
            [&] { return hasIncident("Agent key negotiation delayed - server too busy", 1); }));
        return;
    }
    // A slow machine may never fit the agents into one second. That says nothing about the limit,
    // so the test is skipped and does not fail.
    GTEST_SKIP() << "no " << most + 1 << " agreements fell within one second in five tries";
}

TEST_F(AgentAuth, AClientConnectionIsRefusedAnAgentsRequest) {
    Client client(d);
    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(new protocol::ClientNoAuth);
    client.send(wants);
    // The expected offer is built only to learn its encoded length, so that the test knows how
    // many bytes to read before it acknowledges.
    protocol::ServerOffers offers;
    offers.version = 515;
    offers.authentication.reset(new protocol::ServerNoAuth);
    ASSERT_TRUE(client.receive(encoded(offers).size()));
    client.send(protocol::NegotiateAck());
    protocol::UpgradeReq upgrade;
    upgrade.packageId = 1;
    client.send(upgrade);
    ASSERT_TRUE(client.waitClosed());
    EXPECT_TRUE(d.runUntil([&] { return logContains("Refused an agent request"); }));
    // The refusal must come before any work on the request: an upgrade that had been started would
    // have left a download note in the database.
    EXPECT_TRUE(d.sentTo(kDbms, queues::TQL_UPDATE).empty());
}

// An agent that the server turns away or drops, and what it leaves.
struct Refusal {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    const char* label;
    // Called for every case without a check for null, so a case that needs no preparation passes
    // the empty lambda "none". The check below may be null.
    std::function<void(Station&, FrontEndDaemon&)> arrange;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    // A part of a line the front end logs.
    const char* logged;
    std::function<void(const AgentAuth&)> check;
};

const char kNotConfigured[] =
    "nack Agent with name \"host\" is not configured in domain \"Top\" on Kelvun Server";
const char kStoreFailed[] = "Unexpected error occurred while negotiating master keys for agent";
// One character longer than the 32-character hallmark of the expiry test.
const std::string kLongHallmark(33, 'a');

void noHallmarkStored(const AgentAuth& t) { EXPECT_EQ(t.db.changed(kKeySession), nullptr); }
void noKeyStored(const AgentAuth& t) { EXPECT_EQ(t.db.changed(kKeySecret), nullptr); }
void candidateOffered(const AgentAuth& t) {
    const auto sent = t.d.sentTo(kDbms, queues::ADD_CANDIDATE_NODE);
    // An ASSERT in a helper leaves only the helper, not the test that called it. It is enough
    // here, as it guards the access to sent[0].
    ASSERT_EQ(sent.size(), 1u);
    const auto& c = FrontEndDaemon::payload<queues::ADD_CANDIDATE_NODE>(*sent[0]);
    EXPECT_EQ(c.node_name, "host");
    EXPECT_EQ(c.domain_id, t.db.domain);
    // "Top" is found as a whole, so no part of the domain name is left over.
    EXPECT_EQ(c.remaining_domain_name, "");
}
void noCandidate(const AgentAuth& t) {
    EXPECT_TRUE(t.d.sentTo(kDbms, queues::ADD_CANDIDATE_NODE).empty());
}

std::vector<Refusal> refusals() {
    const auto none = [](Station&, FrontEndDaemon&) {};
    const auto absent = [](Station& s, FrontEndDaemon&) { s.exists = false; };
    const std::vector<std::string> fresh = {"name=host", "domain=Top"};
    const std::vector<std::string> agreed = {"offer 0 0", "parameters", "key ", "ack"};
    // The expected lines show how far each agent gets. With version 512 there is no "ack" after
    // the key, and accordingly a failed store ends in a bare "closed", where a newer agent first
    // reads a "nack" with the reason.
    return {
        {"UnknownNode",
         absent,
         fresh,
         {kNotConfigured, "closed"},
         "Agent host not configured in domain Top",
         candidateOffered},
        {"UnknownNodeOnATestConnection",
         absent,
         {"name=host", "domain=Top", "testing=1"},
         {kNotConfigured, "closed"},
         "Agent host not configured in domain Top",
         noCandidate},
        {"TwoNodesMatchTheName",
         [](Station& s, FrontEndDaemon&) { s.matches = 2; },
         fresh,
         {kNotConfigured, "closed"},
         "Agent host not configured in domain Top",
         candidateOffered},
        {"StaleIdFallsBackOnceToTheName",
         absent,
         {"name=host", "domain=Top", "id=7.99"},
         {kNotConfigured, "closed"},
         " in the database. Falling back to host in domain Top",
         candidateOffered},
        {"KeyReleasedOnTheAgent",
         [](Station& s, FrontEndDaemon&) { s.master("99"); },
         fresh,
         {"nack The Kelvun Agent has no key, while a key is registered on the Kelvun Server - "
          "please release the key for the \"host\" node in the \"Top\" domain from the Kelvun "
          "Web Interface",
          "closed"},
         "Agent Top: host has no key - release on server",
         noHallmarkStored},
        {"KeyReleasedOnTheServer",
         none,
         {"name=host", "domain=Top", "hasMasterKey=1"},
         {"offer 0 0", "parameters", "key ", "ack", "hallmark ", "authenticated"},
         "Server has no key for agent Top: host - release on agent",
         nullptr},
        {"EmptyPool",
         [](Station&, FrontEndDaemon& d) { d.variables.clear(); },
         fresh,
         {"offer 0 0", "nack Key negotiation delayed - no available keys on server. Please wait.",
          "closed"},
         "No keys left in the key pool - postponing operation",
         [](const AgentAuth& t) {
             EXPECT_TRUE(
                 t.hasIncident("Agent key negotiation delayed - no available keys on server", 1));
             // Even when the pool is empty, queue 11 gets the same spawn request as after a
             // successful agreement.
             EXPECT_EQ(t.spawnRequests(), (std::vector<queues::queue_t>{11}));
         }},
        {"PublicValueOne",
         none,
         {"name=host", "domain=Top", "x=1"},
         {"offer 0 0", "parameters", "closed"},
         "Refused public value from agent",
         noKeyStored},
        {"NotAPublicValue",
         none,
         {"name=host", "domain=Top", "wrong=x"},
         {"offer 0 0", "parameters", "closed"},
         "Agent sent unexpected key negotiation reply: ",
         noKeyStored},
        // The key service refuses a modulus below 2^511.
        {"GroupRefusedByTheKeyService",
         [](Station&, FrontEndDaemon& d) { d.variables["keypool_p1"] = "23"; },
         fresh,
         {"offer 0 0", "parameters", "closed"},
         "Got unexpected reply when waiting for yY parameters",
         noKeyStored},
        {"NotAResponse",
         none,
         {"name=host", "domain=Top", "wrong=response"},
         {"offer 0 0", "parameters", "key ", "ack", "hallmark ", "closed"},
         "Agent did send non-response to challenge",
         noHallmarkStored},
        {"NotAChallenge",
         none,
         {"name=host", "domain=Top", "wrong=challenge"},
         {"offer 0 0", "parameters", "key ", "ack", "hallmark ", "closed"},
         "Client sent non-challenge",
         nullptr},
        {"WrongLastByteOfTheResponse",
         none,
         {"name=host", "domain=Top", "flip=1"},
         {"offer 0 0", "parameters", "key ", "ack", "hallmark ", "closed"},
         "Agent failed authentication",
         noHallmarkStored},
        {"HallmarkOf33Characters",
         [](Station& s, FrontEndDaemon&) {
             s.master("4242");
             // The expiry lies ahead, so only the length can make the front end reject this
             // hallmark. It then makes a new one from the master key 4242.
             s.statusHallmark(kLongHallmark, utime_now().sec + 1000);
         },
         {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1", "key=4242"},
         {"offer 1 0", "hallmark ", "authenticated"},
         "Invalid hallmark in database of length 33",
         [](const AgentAuth& t) {
             EXPECT_TRUE(t.hasIncident("Invalid hallmark in database", 1));
             // The log may name the length of the bad hallmark but must not show its text, which
             // is a secret.
             EXPECT_FALSE(t.logContains(kLongHallmark));
         }},
        {"Version512",
         none,
         {"name=host", "domain=Top", "version=512"},
         {"offer 0 0", "parameters", "key ", "hallmark ", "authenticated"},
         "Agent successfully negotiated new master key with server.",
         nullptr},
        {"Version512StoreFails",
         [](Station& s, FrontEndDaemon&) { s.nodeUpdateFailures = {5}; },
         {"name=host", "domain=Top", "version=512"},
         {"offer 0 0", "parameters", "key ", "closed"},
         kStoreFailed,
         [](const AgentAuth& t) { EXPECT_TRUE(t.hasIncident(kStoreFailed, 2)); }},
        {"StoreFails",
         [](Station& s, FrontEndDaemon&) { s.nodeUpdateFailures = {5}; },
         fresh,
         {"offer 0 0", "parameters", "key ", std::string("nack ") + kStoreFailed, "closed"},
         kStoreFailed,
         noKeyStored},
        {"ConcurrentChangeOfTheNode",
         [](Station& s, FrontEndDaemon&) {
             // Two failures with code 3 do not stop the agreement: the update is tried again and
             // the key ends up stored. A single 5, as in StoreFails, ends it.
             s.nodeUpdateFailures = {3, 3};
         },
         fresh,
         {"offer 0 0", "parameters", "key ", "ack", "hallmark ", "authenticated"},
         "Agent successfully negotiated new master key with server.",
         [](const AgentAuth& t) { EXPECT_NE(t.db.changed(kKeySecret), nullptr); }},
    };
}

class Refusals : public AgentAuth, public ::testing::WithParamInterface<Refusal> {
    void arrange() override { GetParam().arrange(db, d); }
};

TEST_P(Refusals, EndAsTheAgentIsTold) {
    const Refusal& c = GetParam();
    ScriptedAgent agent(d, c.args);
    ASSERT_TRUE(agent.finish()) << d.helperErrors();
    EXPECT_TRUE(linesStartWith(agent.lines(), c.lines));
    const std::string part = c.logged;
    // The log line may arrive after the agent has finished, so the test waits for it, and only
    // then runs the case's own check on what was sent and stored.
    EXPECT_TRUE(d.runUntil([&] { return logContains(part); })) << part;
    if (c.check) c.check(*this);
}

// The label replaces the running number in the test's name, giving for example
// Agents/Refusals.EndAsTheAgentIsTold/EmptyPool, so one case can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Agents, Refusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sockettest
