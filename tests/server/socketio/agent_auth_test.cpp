// An agent's way into kelvun-socketio, end to end: a scripted agent in
// Python (its own BER coding, MD5, Diffie-Hellman and AES) against the real
// program, the real key service and a database of one node that the test
// keeps: first contact with key agreement, hallmark and challenges, the
// reuse of the hallmark, its renewal once expired, the small requests, and
// the refusals.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bignum.h"
#include "protocol/messages_agent.h"
#include "protocol/messages_grid.h"
#include "protocol/messages_login.h"
#include "tests/server/socketio/package_files.h"
#include "tests/server/socketio/program_harness.h"

namespace sockettest {
namespace {

// The 1024-bit group of RFC 2409 (generator 2).
const char kPrime[] =
    "17976931348623159077083915679378745319786029604875601170644442368419718021615851936894783379"
    "58649255415021805654859805036464405481992391000507928770033558166392295531362390765087357599"
    "14822574862575007425302077447712589550957937778424442426617334727629299387668709205606050270"
    "810842907692932019128194467627007";

constexpr uint32_t kKeyPrime = 220;
constexpr uint32_t kKeyGenerator = 221;
constexpr uint32_t kKeySecret = 222;
constexpr uint32_t kKeySession = 223;
constexpr uint32_t kSessionKeyExpire = 224;
constexpr uint32_t kHasDownloaded = 256;
constexpr uint32_t kHasDownloadedDate = 257;

template <typename P>
tql::property_ptr nullOf(uint32_t id) {
    auto p = P::create(id, {});
    p->is_null = true;
    return tql::property_ptr(std::move(p));
}

tql::property_ptr bignumOf(uint32_t id, const std::string& decimal) {
    security::BigNum n;
    n.assignDecimal(decimal);
    return tql::property_ptr(tql::property_bignum_t::create(id, n));
}

std::string decimalOf(const tql::property_t* p) {
    const auto* n = dynamic_cast<const tql::property_bignum_t*>(p);
    return n == nullptr || n->is_null ? std::string() : n->value.toString();
}

std::string textOf(const tql::property_t* p) {
    std::string s;
    if (p != nullptr && !p->is_null) p->getString(s);
    return s;
}

int64_t dateOf(const tql::property_t* p) {
    int64_t t = 0;
    if (p != nullptr && !p->is_null) p->getDate(t);
    return t;
}

// The one node of the test's database ("host" in "Top"), its key state and
// its agent status, answering the front end's selects, updates and creates.
struct Station {
    tql::id_t domain{3, 10};
    tql::id_t node{7, 42};
    tql::id_t status{60, 5};
    bool exists = true;
    // Nodes whose name matches in the domain.
    int matches = 1;
    tql::version_t nodeVersion{1, 1};
    tql::version_t statusVersion{1, 1};
    tql::property_map nodeProperties;
    bool hasStatus = false;
    tql::property_map statusProperties;
    // Statuses the node's updates answer first, one each.
    std::vector<int32_t> nodeUpdateFailures;

    struct Change {
        tql::id_t id;
        tql::property_map properties;
    };
    // Every update and create, in order (a create under its new id).
    std::vector<Change> changes;

    void master(const std::string& k) { nodeProperties[kKeySecret] = bignumOf(kKeySecret, k); }
    void statusHallmark(const std::string& hallmark, int64_t expiry) {
        hasStatus = true;
        statusProperties[kKeySession] = tql::property_string_t::create(kKeySession, hallmark);
        statusProperties[kSessionKeyExpire] =
            tql::property_date_t::create(kSessionKeyExpire, expiry);
    }
    // The last value a change gave the property, or null.
    const tql::property_t* changed(uint32_t property) const {
        for (auto c = changes.rbegin(); c != changes.rend(); ++c)
            if (auto it = c->properties.find(property); it != c->properties.end())
                return it->second.get();
        return nullptr;
    }

    std::unique_ptr<tql::select_result_t> nodeResult(bool keyState) const {
        auto n = std::make_unique<tql::select_result_t>();
        n->class_ = classid::Node;
        n->id = node;
        n->version = nodeVersion;
        if (!keyState) return n;
        for (uint32_t p : {kKeyPrime, kKeyGenerator, kKeySecret})
            n->properties[p] = nullOf<tql::property_bignum_t>(p);
        n->properties[kKeySession] = nullOf<tql::property_string_t>(kKeySession);
        n->properties[kSessionKeyExpire] = nullOf<tql::property_date_t>(kSessionKeyExpire);
        for (const auto& [p, v] : nodeProperties) n->properties[p] = v;
        if (hasStatus) n->children.emplace_back(statusResult());
        return n;
    }
    std::unique_ptr<tql::select_result_t> statusResult() const {
        auto s = std::make_unique<tql::select_result_t>();
        s->class_ = classid::NodeAgentStatus;
        s->id = status;
        s->version = statusVersion;
        s->properties[kKeySession] = nullOf<tql::property_string_t>(kKeySession);
        s->properties[kSessionKeyExpire] = nullOf<tql::property_date_t>(kSessionKeyExpire);
        for (const auto& [p, v] : statusProperties) s->properties[p] = v;
        return s;
    }

    bool select(const queues::event& e, queues::event_of<queues::RETURN_TQL_SELECT>& answer) {
        const auto& select = FrontEndDaemon::payload<queues::TQL_SELECT>(e);
        const tql::select_node_t& pattern = *select.pattern;
        const bool atNode = exists && select.root_ids == queues::id_list{node};
        if (pattern.class_ == classid::Domain && !pattern.next.empty()) {
            auto d = domainNode(domain, "Top");
            for (int i = 0; exists && i < matches; ++i) {
                auto n = resultNode(classid::Node, {node[0], node[1] + uint32_t(i)}, "host");
                d->children.emplace_back(std::move(n));
            }
            answer.payload.res.emplace_back(std::move(d));
        } else if (pattern.class_ == classid::Node && atNode) {
            answer.payload.res.emplace_back(nodeResult(pattern.flags == 4));
        } else if (pattern.class_ == classid::NodeAgentStatus && hasStatus &&
                   select.root_ids == queues::id_list{status}) {
            answer.payload.res.emplace_back(statusResult());
        } else {
            return pattern.class_ == classid::Node || pattern.class_ == classid::NodeAgentStatus;
        }
        return true;
    }

    std::unique_ptr<queues::event> change(const queues::event& e) {
        if (e.type == queues::TQL_CREATE) {
            const auto& create = FrontEndDaemon::payload<queues::TQL_CREATE>(e);
            auto reply =
                std::make_unique<queues::event_of<queues::RETURN_TQL_CREATE>>(0, e.inresponse);
            if (create.parent_id != node || create.class_ != classid::NodeAgentStatus ||
                hasStatus) {
                reply->payload.status = 4;
                return reply;
            }
            hasStatus = true;
            statusProperties.clear();
            apply(status, statusProperties, statusVersion, create.properties);
            reply->payload.new_id = status;
            reply->payload.new_version = statusVersion;
            return reply;
        }
        const auto& update = FrontEndDaemon::payload<queues::TQL_UPDATE>(e);
        auto reply = std::make_unique<queues::event_of<queues::RETURN_TQL_UPDATE>>(0, e.inresponse);
        const bool atNode = update.id == node;
        if (!atNode && !(hasStatus && update.id == status)) {
            reply->payload.status = 4;
            return reply;
        }
        tql::version_t& version = atNode ? nodeVersion : statusVersion;
        if (atNode && !nodeUpdateFailures.empty()) {
            reply->payload.status = nodeUpdateFailures.front();
            nodeUpdateFailures.erase(nodeUpdateFailures.begin());
            // The concurrent change that a status 3 reports.
            if (reply->payload.status == 3) ++version.second;
            return reply;
        }
        if (!tql::versionEqual(version, update.version)) {
            reply->payload.status = 3;
            return reply;
        }
        apply(update.id, atNode ? nodeProperties : statusProperties, version, update.properties);
        reply->payload.new_version = version;
        return reply;
    }

    void apply(const tql::id_t& id, tql::property_map& into, tql::version_t& version,
               const tql::property_vector& properties) {
        Change c{id, {}};
        for (const auto& p : properties) {
            into[p->name] = p;
            c.properties[p->name] = p;
        }
        changes.push_back(std::move(c));
        ++version.second;
    }
};

// One run of the scripted agent; its lines once it has ended.
class ScriptedAgent {
  public:
    ScriptedAgent(FrontEndDaemon& d, const std::vector<std::string>& args) : d_(d) {
        static int runs = 0;
        output_ = d.directory() + "/agent." + std::to_string(++runs);
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         KELVUN_SOCKETIO_TEST_DIR "/scripted_agent.py",
                                         "port=" + std::to_string(d.config.socketio_bind_port)};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = &d.spawnHelper(argv, output_);
    }
    // Runs the daemon's side until the agent has ended.
    bool finish() {
        const bool ended = d_.runUntil([&] { return FrontEndDaemon::finished(*child_); });
        int code = -1;
        child_->exitCode(code);
        return ended && code == 0;
    }
    // Runs the daemon's side until the agent has written the line.
    bool reach(const std::string& line) {
        return d_.runUntil([&] {
            for (const std::string& l : lines())
                if (l == line) return true;
            return false;
        });
    }
    std::vector<std::string> lines() const {
        std::ifstream in(output_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // The words after the first line that starts with the word.
    std::string after(const std::string& word) const {
        for (const std::string& l : lines())
            if (l.compare(0, word.size() + 1, word + " ") == 0) return l.substr(word.size() + 1);
        return "";
    }

  private:
    FrontEndDaemon& d_;
    std::string output_;
    platform::ChildProcess* child_ = nullptr;
};

// The agent's lines against the expected ones, each expected line a prefix.
::testing::AssertionResult linesStartWith(const std::vector<std::string>& got,
                                          const std::vector<std::string>& expected) {
    bool same = got.size() == expected.size();
    for (std::size_t i = 0; same && i < got.size(); ++i)
        same = got[i].compare(0, expected[i].size(), expected[i]) == 0;
    if (same) return ::testing::AssertionSuccess();
    std::ostringstream text;
    text << "got:";
    for (const std::string& l : got) text << "\n  " << l;
    text << "\nexpected:";
    for (const std::string& l : expected) text << "\n  " << l << "...";
    return ::testing::AssertionFailure() << text.str();
}

struct AgentAuth : ::testing::Test {
    FrontEndDaemon d;
    Station db;

    void SetUp() override {
        d.config.allowed_candidate_nodes = 5;
        d.variables = {{"keypool_p1", kPrime}, {"keypool_g1", "2"}, {"keypool_uses_left1", "5"}};
        d.select = [this](const queues::event& e, auto& answer) { return db.select(e, answer); };
        d.change = [this](const queues::event& e) { return db.change(e); };
        arrange();
        ASSERT_TRUE(d.startUp()) << d.errors();
        ASSERT_TRUE(d.startKeyService()) << d.helperErrors();
    }
    virtual void arrange() {}

    bool logContains(const std::string& part) const {
        for (const LogLine& l : d.logs)
            if (l.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<dbms::Put_IncidentLog_Data> incidents() const {
        std::vector<dbms::Put_IncidentLog_Data> out;
        for (const queues::event* e : d.sentTo(kDbms, queues::PUT_INCIDENTLOG))
            out.push_back(FrontEndDaemon::payload<queues::PUT_INCIDENTLOG>(*e));
        return out;
    }
    bool hasIncident(const std::string& text, int32_t level) const {
        for (const auto& i : incidents())
            if (i.text == text && i.level == level && i.host_id == db.node) return true;
        return false;
    }
    std::vector<queues::queue_t> spawnRequests() const {
        std::vector<queues::queue_t> out;
        for (const queues::event* e : d.sentTo(0, queues::REQUEST_SPAWN_PROCESS))
            out.push_back(FrontEndDaemon::payload<queues::REQUEST_SPAWN_PROCESS>(*e).value);
        return out;
    }
};

TEST_F(AgentAuth, FirstContactAgreesAKeyAndAHallmarkThatTheNextConnectionTakesUp) {
    ScriptedAgent first(d, {"name=host", "domain=Top", "requests=time"});
    ASSERT_TRUE(first.finish()) << d.helperErrors();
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
    ScriptedAgent again(d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1",
                            "key=" + key, "hallmark=" + hallmark, "requests=time"});
    ASSERT_TRUE(again.finish()) << d.helperErrors();
    EXPECT_TRUE(linesStartWith(again.lines(), {"offer 1 1", "authenticated", "servertime "}));
    EXPECT_EQ(db.changes.size(), changes);
}

TEST_F(AgentAuth, AnExpiredHallmarkIsMadeAnewFromTheMasterKey) {
    // The status's hallmark has expired; the node's own still holds, but
    // the status's hides it.
    db.master("12345");
    db.statusHallmark("0123456789abcdef0123456789abcdef", utime_now().sec - 10);
    db.nodeProperties[kKeySession] = tql::property_string_t::create(kKeySession, "00ff");
    db.nodeProperties[kSessionKeyExpire] =
        tql::property_date_t::create(kSessionKeyExpire, utime_now().sec + 1000);
    ScriptedAgent agent(
        d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1", "key=12345"});
    ASSERT_TRUE(agent.finish()) << d.helperErrors();
    ASSERT_TRUE(linesStartWith(agent.lines(), {"offer 1 0", "hallmark ", "authenticated"}));
    EXPECT_EQ(textOf(db.statusProperties[kKeySession].get()), agent.after("hallmark"));
    EXPECT_TRUE(d.hasLog("Negotiating hallmark for Top: host"));
}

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
    EXPECT_TRUE(linesStartWith(agent.lines(),
                               {"offer 1 1", "authenticated", "servertime ",
                                "upgrade 3 " + std::string("6167656e742d6279746573"), "hwscan 0"}));
    EXPECT_TRUE(hasIncident("Autoupgrade from 1.0 build 5 to 1.1 build 7 initiated", 1));
    uint32_t build = 0;
    ASSERT_NE(db.statusProperties[kHasDownloaded].get(), nullptr);
    db.statusProperties[kHasDownloaded]->getUint(build);
    EXPECT_EQ(build, 7u);
    EXPECT_NEAR(static_cast<double>(dateOf(db.statusProperties[kHasDownloadedDate].get())),
                static_cast<double>(utime_now().sec), 30);

    // No newer package: the log line, and the connection ends.
    ScriptedAgent current(d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1",
                              "hasHallmark=1", "hallmark=5f", "requests=upgrade:1.1.1.7"});
    ASSERT_TRUE(current.finish()) << d.helperErrors();
    EXPECT_TRUE(linesStartWith(current.lines(), {"offer 1 1", "authenticated", "closed"}));
    EXPECT_TRUE(d.waitLog("Agent requested upgrade even though we had none"));
}

TEST_F(Upgrades, WithTheHallmarkOnTheNodeRecordTheDownloadInANewAgentStatus) {
    db.nodeProperties[kKeySession] = tql::property_string_t::create(kKeySession, "5f");
    db.nodeProperties[kSessionKeyExpire] =
        tql::property_date_t::create(kSessionKeyExpire, utime_now().sec + 1000);
    ScriptedAgent agent(d, {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1",
                            "hallmark=5f", "requests=upgrade:1.1.0.5,time"});
    ASSERT_TRUE(agent.finish()) << d.helperErrors();
    EXPECT_TRUE(
        linesStartWith(agent.lines(), {"offer 1 1", "authenticated", "upgrade 3 ", "servertime "}));
    ASSERT_TRUE(db.hasStatus);
    ASSERT_EQ(db.changes.size(), 1u);
    EXPECT_EQ(db.changes[0].id, db.status);
    uint32_t build = 0;
    db.statusProperties.at(kHasDownloaded)->getUint(build);
    EXPECT_EQ(build, 7u);
}

TEST_F(AgentAuth, AThirdAgreementWaitsWhileTwoAreUnderWay) {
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

TEST_F(AgentAuth, AClientConnectionIsRefusedAnAgentsRequest) {
    Client client(d);
    protocol::ClientWants wants;
    wants.version = 515;
    wants.authentication.reset(new protocol::ClientNoAuth);
    client.send(wants);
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
    EXPECT_TRUE(d.sentTo(kDbms, queues::TQL_UPDATE).empty());
}

// An agent that the server turns away or drops, and what it leaves.
struct Refusal {
    const char* label;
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
const std::string kLongHallmark(33, 'a');

void noHallmarkStored(const AgentAuth& t) { EXPECT_EQ(t.db.changed(kKeySession), nullptr); }
void noKeyStored(const AgentAuth& t) { EXPECT_EQ(t.db.changed(kKeySecret), nullptr); }
void candidateOffered(const AgentAuth& t) {
    const auto sent = t.d.sentTo(kDbms, queues::ADD_CANDIDATE_NODE);
    ASSERT_EQ(sent.size(), 1u);
    const auto& c = FrontEndDaemon::payload<queues::ADD_CANDIDATE_NODE>(*sent[0]);
    EXPECT_EQ(c.node_name, "host");
    EXPECT_EQ(c.domain_id, t.db.domain);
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
             s.statusHallmark(kLongHallmark, utime_now().sec + 1000);
         },
         {"name=host", "domain=Top", "id=7.42", "hasMasterKey=1", "hasHallmark=1", "key=4242"},
         {"offer 1 0", "hallmark ", "authenticated"},
         "Invalid hallmark in database of length 33",
         [](const AgentAuth& t) {
             EXPECT_TRUE(t.hasIncident("Invalid hallmark in database", 1));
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
    EXPECT_TRUE(d.runUntil([&] { return logContains(part); })) << part;
    if (c.check) c.check(*this);
}

INSTANTIATE_TEST_SUITE_P(Agents, Refusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace sockettest
