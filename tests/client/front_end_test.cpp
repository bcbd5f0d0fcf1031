// The agent's conversations against the real kelvun-socketio with the real
// key service, under a daemon of the test's own whose database holds one
// node ("host" in "Top"): first contact with key agreement, hallmark and
// both challenges, the next connection straight to the challenges, a
// hallmark renewed from the master key once the server's has expired, the
// server time, an upgrade download and a refusal. The agent runs on a
// thread of its own while the test's thread answers for the daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "client/server_connection.h"
#include "agentwire/sockets.h"
#include "common/bignum.h"
#include "tests/client/agent_fixture.h"
#include "tests/server/socketio/package_files.h"
#include "tests/server/socketio/program_harness.h"

namespace {

using agent::error_text;
using sockettest::FrontEndDaemon;

// The 1024-bit group of RFC 2409 (generator 2).
const char kPrime[] =
    "17976931348623159077083915679378745319786029604875601170644442368419718021615851936894783379"
    "58649255415021805654859805036464405481992391000507928770033558166392295531362390765087357599"
    "14822574862575007425302077447712589550957937778424442426617334727629299387668709205606050270"
    "810842907692932019128194467627007";

constexpr uint32_t kKeySecret = 222;
constexpr uint32_t kKeySession = 223;
constexpr uint32_t kSessionKeyExpire = 224;
const uint32_t kNodeKeys[] = {220, 221, 222};

// The database's one node with its key state and agent status.
struct Node {
    tql::id_t domain{3, 10};
    tql::id_t node{7, 42};
    tql::id_t status{60, 5};
    bool exists = true;
    tql::version_t nodeVersion{1, 1};
    tql::version_t statusVersion{1, 1};
    tql::property_map nodeProperties;
    bool hasStatus = false;
    tql::property_map statusProperties;
    int changes = 0;

    std::string text(const tql::property_map& from, uint32_t id) const {
        auto it = from.find(id);
        std::string s;
        if (it == from.end() || it->second->is_null) return s;
        if (auto* n = dynamic_cast<const tql::property_bignum_t*>(it->second.get()))
            return n->value.toString();
        it->second->getString(s);
        return s;
    }

    template <typename P>
    static tql::property_ptr null(uint32_t id) {
        auto p = P::create(id, {});
        p->is_null = true;
        return tql::property_ptr(std::move(p));
    }
    std::unique_ptr<tql::select_result_t> result(uint32_t class_, const tql::id_t& id,
                                                 const tql::version_t& version) const {
        auto r = std::make_unique<tql::select_result_t>();
        r->class_ = class_;
        r->id = id;
        r->version = version;
        return r;
    }
    std::unique_ptr<tql::select_result_t> statusResult() const {
        auto s = result(classid::NodeAgentStatus, status, statusVersion);
        s->properties[kKeySession] = null<tql::property_string_t>(kKeySession);
        s->properties[kSessionKeyExpire] = null<tql::property_date_t>(kSessionKeyExpire);
        for (const auto& [p, v] : statusProperties) s->properties[p] = v;
        return s;
    }

    bool select(const queues::event& e, queues::event_of<queues::RETURN_TQL_SELECT>& answer) {
        const auto& select = FrontEndDaemon::payload<queues::TQL_SELECT>(e);
        const tql::select_node_t& pattern = *select.pattern;
        if (pattern.class_ == classid::Domain && !pattern.next.empty()) {
            auto d = sockettest::domainNode(domain, "Top");
            if (exists)
                d->children.emplace_back(sockettest::resultNode(classid::Node, node, "host"));
            answer.payload.res.emplace_back(std::move(d));
            return true;
        }
        if (pattern.class_ == classid::Node && exists && select.root_ids == queues::id_list{node}) {
            auto n = result(classid::Node, node, nodeVersion);
            if (pattern.flags == 4) {
                for (uint32_t p : kNodeKeys) n->properties[p] = null<tql::property_bignum_t>(p);
                n->properties[kKeySession] = null<tql::property_string_t>(kKeySession);
                n->properties[kSessionKeyExpire] = null<tql::property_date_t>(kSessionKeyExpire);
                for (const auto& [p, v] : nodeProperties) n->properties[p] = v;
                if (hasStatus) n->children.emplace_back(statusResult());
            }
            answer.payload.res.emplace_back(std::move(n));
            return true;
        }
        if (pattern.class_ == classid::NodeAgentStatus && hasStatus &&
            select.root_ids == queues::id_list{status}) {
            answer.payload.res.emplace_back(statusResult());
            return true;
        }
        return pattern.class_ == classid::Node || pattern.class_ == classid::NodeAgentStatus;
    }

    std::unique_ptr<queues::event> change(const queues::event& e) {
        ++changes;
        if (e.type == queues::TQL_CREATE) {
            const auto& create = FrontEndDaemon::payload<queues::TQL_CREATE>(e);
            auto reply =
                std::make_unique<queues::event_of<queues::RETURN_TQL_CREATE>>(0, e.inresponse);
            if (create.parent_id != node || hasStatus) {
                reply->payload.status = 4;
                return reply;
            }
            hasStatus = true;
            for (const auto& p : create.properties) statusProperties[p->name] = p;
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
        if (!tql::versionEqual(version, update.version)) {
            reply->payload.status = 3;
            return reply;
        }
        for (const auto& p : update.properties)
            (atNode ? nodeProperties : statusProperties)[p->name] = p;
        ++version.second;
        reply->payload.new_version = version;
        return reply;
    }
};

class FrontEnd : public agenttest::AgentFixture {
  protected:
    void SetUp() override {
        AgentFixture::SetUp();
        // The agent's settings exist, so its variables can be stored.
        settings(false, {{"server_list", "srv"}, {"domain", "Top"}});
        // A conversation that hangs ends within the test's time.
        agent::socket_set_timeout(20);
        d.config.allowed_candidate_nodes = 5;
        d.variables = {{"keypool_p1", kPrime}, {"keypool_g1", "2"}, {"keypool_uses_left1", "5"}};
        d.select = [this](const queues::event& e, auto& answer) { return db.select(e, answer); };
        d.change = [this](const queues::event& e) { return db.change(e); };
        arrange();
        ASSERT_TRUE(d.startUp()) << d.errors();
        ASSERT_TRUE(d.startKeyService()) << d.helperErrors();
        conf.servers = {{"127.0.0.1", static_cast<uint16_t>(d.config.socketio_bind_port)}};
        conf.name = "host";
        conf.domain = "Top";
    }
    void TearDown() override {
        agent::socket_set_timeout(0);
        AgentFixture::TearDown();
    }
    virtual void arrange() {}

    // Runs the conversation on a thread of its own while the daemon's side
    // is served here.
    error_text converse(const std::function<error_text()>& conversation) {
        std::atomic<bool> done{false};
        error_text result;
        std::thread agentThread([&] {
            result = conversation();
            done = true;
        });
        const bool ended = d.runUntil([&] { return done.load(); });
        agentThread.join();
        EXPECT_TRUE(ended);
        return result;
    }
    // Connects, authenticates and synchronises the time.
    error_text connect() {
        return converse([this]() -> error_text {
            agent::ber_io_ptr io;
            if (error_text e = agent::setup_connection(session, io)) return e;
            error_text e = agent::synchronise_time(io, session);
            if (io) io->close();
            return e;
        });
    }

    FrontEndDaemon d;
    Node db;
    agent::agent_conf conf;
    agent::variable_store vars;
    agent::agent_session session{conf, vars};
};

TEST_F(FrontEnd, FirstContactAgreesTheKeysThatTheNextConnectionUses) {
    ASSERT_EQ(connect(), std::nullopt) << d.helperErrors();
    const std::optional<std::string> hostkey = vars.get("hostkey");
    const std::optional<std::string> hallmark = vars.get("hallmark");
    ASSERT_TRUE(hostkey && hallmark);
    EXPECT_EQ(db.text(db.nodeProperties, kKeySecret), *hostkey);
    EXPECT_EQ(db.text(db.statusProperties, kKeySession), *hallmark);
    EXPECT_EQ(hallmark->size(), 32u);
    EXPECT_TRUE(d.hasLog("Agent successfully negotiated new master key with server."));
    // Both clocks are this machine's.
    EXPECT_LE(std::abs(session.time_offset), 2);

    // The next connection offers both and goes straight to the challenges.
    const int changes = db.changes;
    ASSERT_EQ(connect(), std::nullopt) << d.helperErrors();
    EXPECT_EQ(db.changes, changes);
    EXPECT_EQ(vars.get("hallmark"), hallmark);
    EXPECT_EQ(session.challenge_failures, 0);
}

struct ExpiredHallmark : FrontEnd {
    void arrange() override {
        db.nodeProperties[kKeySecret] = [] {
            security::BigNum k;
            k.assignDecimal("12345");
            return tql::property_ptr(tql::property_bignum_t::create(kKeySecret, k));
        }();
        db.hasStatus = true;
        db.statusProperties[kKeySession] =
            tql::property_string_t::create(kKeySession, "0123456789abcdef0123456789abcdef");
        db.statusProperties[kSessionKeyExpire] =
            tql::property_date_t::create(kSessionKeyExpire, utime_now().sec - 10);
    }
};

TEST_F(ExpiredHallmark, IsMadeAnewFromTheKeptMasterKey) {
    ASSERT_EQ(vars.set("hostkey", "12345"), std::nullopt);
    ASSERT_EQ(vars.set("hallmark", "0123456789abcdef0123456789abcdef"), std::nullopt);
    ASSERT_EQ(connect(), std::nullopt) << d.helperErrors();
    const std::optional<std::string> hallmark = vars.get("hallmark");
    ASSERT_TRUE(hallmark);
    EXPECT_NE(*hallmark, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(db.text(db.statusProperties, kKeySession), *hallmark);
    EXPECT_EQ(vars.get("hostkey"), "12345");
    EXPECT_TRUE(d.hasLog("Negotiating hallmark for Top: host"));
}

struct Upgrade : FrontEnd {
    void arrange() override {
        std::ofstream(d.packageDir() + "/agent.kvp", std::ios::binary)
            << sockettest::packageFile(1, {{34, 3, 9, 6000, 3, 0, "agent-bytes"}});
    }
};

TEST_F(Upgrade, TheNewerPackageIsDownloadedIntoThePrivateFile) {
    const std::string path = (dir_ / "upgrade").string();
    ASSERT_EQ(converse([&] { return agent::download_upgrade(session, path); }), std::nullopt)
        << d.helperErrors();
    EXPECT_EQ(agenttest::readFile(path), "agent-bytes");
    EXPECT_EQ(agenttest::fs::status(path).permissions() & agenttest::fs::perms::all,
              agenttest::fs::perms::owner_read | agenttest::fs::perms::owner_write);
}

struct UnknownNode : FrontEnd {
    void arrange() override { db.exists = false; }
};

TEST_F(UnknownNode, IsRejectedWithTheServersReasonLogged) {
    EXPECT_EQ(connect(), "Server rejected us");
    EXPECT_EQ(vars.get("hostkey"), std::nullopt);
    bool said = false;
    for (const std::string& line : logged())
        said =
            said || line.rfind("Server said: \"Agent with name \"host\" is not configured", 0) == 0;
    EXPECT_TRUE(said);
}

}  // namespace
