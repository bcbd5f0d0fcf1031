// The whole server on a created database, with the layouts make run gives it,
// before played agents (the load run's): the set-up they need (a key pool
// that holds a group for every agreement, a registry of the agents' own),
// their nodes made as the administrator, each with a group of active
// integer checks, their registration, and what the server holds of them
// (the values stored for their checks, a program's metric).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "agentwire/sockets.h"
#include "bench/system/agent_load.h"
#include "client/agent_log.h"
#include "client/checkin.h"
#include "client/device_checks.h"
#include "client/device_tree.h"
#include "common/units.h"
#include "tests/server/main/daemon_fixture.h"
#include "tests/support/admin_client.h"
#include "tests/support/loopback_port.h"
#include "tests/support/scratch.h"
#include "tests/system/created_database.h"
#include "tql/value_codec.h"

namespace systemtest {

// The domain the played agents' nodes stand in.
inline const char* const kPlayedDomain = "played";
// The 1024-bit group of RFC 2409 (generator 2), which the key pool holds.
inline const char* const kPoolPrime =
    "179769313486231590770839156793787453197860296048756011706444423684197180216158519368947833795"
    "864925541502180565485980503646440548199239100050792877003355816639229553136239076508735759914"
    "822574862575007425302077447712589550957937778424442426617334727629299387668709205606050270810"
    "842907692932019128194467627007";

inline protocol::CreateReq* createOf(const std::string& parent, const char* className) {
    auto* c = new protocol::CreateReq;
    c->parentId = parent;
    c->className = className;
    return c;
}

// A create as the administrator; the new object's id, or "" (a failure of
// the test).
inline std::string createdId(testclient::AdminClient& c, protocol::CreateReq* body) {
    auto answer = c.ask(body);
    const auto* r =
        answer ? dynamic_cast<const protocol::CreateResp*>(answer->resp.get()) : nullptr;
    if (r == nullptr) {
        ADD_FAILURE() << (answer ? testclient::errorText(*answer) : "closed");
        return "";
    }
    return r->newId;
}

// One check-in of the agent with a result of each of its integer checks at
// that second, whose answer the agent then loses: the server took the
// values and said so, and the agent holds them again as if it had not
// heard, each with the server time it went out with, sends them again with
// its next check-in and counts them only when that one is acknowledged. ""
// when the server acknowledged it, or why not.
inline std::string checkInLosingTheAnswer(sysload::PlayedAgent& a, int64_t second) {
    std::vector<agent::devnode*> nodes;
    const std::function<void(agent::devtree_list&)> collect = [&](agent::devtree_list& tree) {
        for (auto& group : tree) {
            for (auto& node : group->devnodes)
                if (node->type == agent::kIntegerContinuous && node->server_id)
                    nodes.push_back(node.get());
            collect(group->children);
        }
    };
    collect(a.session.device_tree);
    if (agent::count_results(a.session.device_tree) != 0) return "the agent holds values already";
    const auto hold = [&](bool sent) {
        for (std::size_t k = 0; k < nodes.size(); ++k) {
            agent::resnode r = agent::alloc_resnode();
            r.time = second;
            r.value = static_cast<int32_t>((second + static_cast<int64_t>(k)) % 1000);
            agent::evaluate_result(*nodes[k], r);
            // Its check's one result written: the newest it sent.
            if (sent) r.server_time = nodes[k]->newest_sent;
            nodes[k]->results.push_back(std::move(r));
        }
    };
    hold(false);
    a.batches.push_back({second, static_cast<uint32_t>(nodes.size())});
    bool acknowledged = false;
    if (const agent::error_text e = agent::check_in(a.session, acknowledged)) return *e;
    if (!acknowledged) return "not acknowledged";
    if (agent::count_results(a.session.device_tree) != 0) return "the agent holds values still";
    hold(true);
    return "";
}

class PlayedAgentsInServer : public ::testing::Test {
  protected:
    // The administrator's first password, which every helper logs in with.
    explicit PlayedAgentsInServer(std::string password) : password_(std::move(password)) {}

    // The server's files before its start: the created database, the
    // layouts, the key pool, so that the agents' first contacts do not
    // wait for primes, and the agents' registry in a scratch directory of
    // that name. The settings may still be added to.
    void prepare(const std::string& hives) {
        agent::log_set_level(4);
        agent::socket_set_timeout(10);
        ASSERT_NO_FATAL_FAILURE(setUpOnCreatedDatabase(d, password_, front.port()));
        d.setSetting("layout_conf",
                     "\"" + std::string(KELVUN_SOURCE_DIR) + "/scripts/layout.conf\"");
        std::ofstream(d.dir() + "/registry/user/KVServer.ini")
            << "[SOFTWARE\\Kelvun\\KVServer\\Variables]\nkeypool_p1 = sz:" << kPoolPrime
            << "\nkeypool_g1 = sz:2\nkeypool_uses_left1 = sz:1000000\n";
        const std::string dir = testsupport::scratchDirectory(hives);
        for (const char* hive : {"user", "machine"}) {
            std::filesystem::create_directories(dir + "/" + hive);
            std::ofstream(dir + "/" + hive + "/KVAgent.ini")
                << "[SOFTWARE\\Kelvun\\KVAgent]\n[SOFTWARE\\Kelvun\\KVAgent\\Variables]\n";
        }
        ::setenv("KELVUN_REGISTRY_DIR", dir.c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KELVUN_REGISTRY_DIR"); }

    // Logs the client in as the administrator: "" or why not.
    std::string logIn(testclient::AdminClient& c) {
        return c.open(front.port(), "admin", password_);
    }

    // A create as the administrator; the new object's id, or "".
    std::string create(testclient::AdminClient& c, protocol::CreateReq* body) {
        return createdId(c, body);
    }

    // An active integer check of the agent's id in the group.
    std::string createCheck(testclient::AdminClient& c, const std::string& group,
                            const std::string& id) {
        // The agent-check type word of checkType, and the integer type.
        constexpr uint32_t kCheckTypeWord = 0x10012;
        constexpr uint32_t kIntegerCheck = 0;
        auto* check = createOf(group, "Check");
        check->properties.emplace_back(testclient::textProperty("agentId", id));
        check->properties.emplace_back(testclient::textProperty("name", id));
        check->properties.emplace_back(
            testclient::unsignedProperty("checkType", kCheckTypeWord, kIntegerCheck));
        check->properties.emplace_back(
            testclient::blobProperty("unit", units::Unit("ms").toBlob()));
        check->properties.emplace_back(testclient::flagProperty("active", true));
        return create(c, check);
    }

    // The agents' domain, under the root.
    void addDomain(testclient::AdminClient& c) {
        auto* domain = createOf(c.rootId, "Domain");
        domain->properties.emplace_back(testclient::textProperty("name", kPlayedDomain));
        domainId = create(c, domain);
        ASSERT_FALSE(domainId.empty());
    }

    // A node of that name in the domain with a group (groupId) of that
    // many active integer checks, and its agent, not registered yet, last
    // of agents.
    void addNode(testclient::AdminClient& c, const std::string& name, int checks) {
        auto* node = createOf(domainId, "Node");
        node->properties.emplace_back(testclient::textProperty("name", name));
        const std::string nodeId = create(c, node);
        ASSERT_FALSE(nodeId.empty());
        nodes.push_back(nodeId);
        auto* group = createOf(nodeId + ".1", "CheckGroup");
        group->properties.emplace_back(testclient::textProperty("agentId", "load"));
        group->properties.emplace_back(testclient::textProperty("name", "load"));
        groupId = create(c, group);
        ASSERT_FALSE(groupId.empty());
        for (int k = 0; k < checks; ++k)
            ASSERT_FALSE(createCheck(c, groupId, "c" + std::to_string(k)).empty());
        agents.push_back(std::make_unique<sysload::PlayedAgent>(name, kPlayedDomain, front.port()));
    }

    // The agent registered, told of that many checks; into the list.
    void enroll(sysload::PlayedAgent& a, int checks, std::vector<sysload::PlayedAgent*>& into) {
        const std::string e = sysload::registerAgent(a);
        ASSERT_EQ(e, "") << d.log();
        ASSERT_EQ(a.checks.size(), size_t(checks));
        into.push_back(&a);
    }

    // The server started on what prepare left, then that many nodes named
    // prefix-0, prefix-1, ... in the agents' domain, each with an agent
    // registered and told of that many checks (into all).
    void startWithAgents(const std::string& prefix, int count, int checks) {
        d.start();
        ASSERT_TRUE(kelvund::daemontest::waitFor(
            [&] { return d.logHas("All children up and running") || d.checkExit(); }, 60))
            << d.log() << d.errors();
        testclient::AdminClient c;
        ASSERT_EQ(logIn(c), "");
        ASSERT_NO_FATAL_FAILURE(addDomain(c));
        for (int i = 0; i < count; ++i)
            ASSERT_NO_FATAL_FAILURE(addNode(c, prefix + "-" + std::to_string(i), checks));
        for (auto& a : agents) ASSERT_NO_FATAL_FAILURE(enroll(*a, checks, all));
    }

    // Every value the time-series server holds for each agent's checks.
    std::vector<uint64_t> stored(const std::vector<sysload::PlayedAgent*>& of) {
        std::vector<uint64_t> out;
        testclient::AdminClient c;
        const std::string e = logIn(c);
        EXPECT_EQ(e, "");
        if (!e.empty()) return out;
        for (const sysload::PlayedAgent* a : of) {
            uint64_t values = 0;
            for (const std::string& check : a->checks) {
                auto answer = c.ask(sysload::storedValuesRequest(check));
                const auto* r = answer
                                    ? dynamic_cast<const protocol::GetDataResp*>(answer->resp.get())
                                    : nullptr;
                EXPECT_NE(r, nullptr) << (answer ? testclient::errorText(*answer) : "closed");
                if (r == nullptr) continue;
                for (const auto& interval : r->intervals)
                    if (const auto* v = dynamic_cast<const protocol::DataIntervalContinuous*>(
                            interval->data.get()))
                        values += uint64_t{v->ngood} + v->nbad;
            }
            out.push_back(values);
        }
        return out;
    }

    // A metric of a program, by its queue's name and the metric's path; -1
    // when it cannot be read.
    int64_t metric(const std::list<std::string>& path) {
        testclient::AdminClient c;
        if (!logIn(c).empty()) return -1;
        auto* call = new protocol::CallReq;
        call->procedure = 2;
        auto name = std::make_unique<protocol::Property>();
        tql::encode(*name, "name", 11, path);
        call->arguments.emplace_back(std::move(name));
        auto answer = c.ask(call);
        const auto* r =
            answer ? dynamic_cast<const protocol::CallResp*>(answer->resp.get()) : nullptr;
        if (r == nullptr || r->results.empty()) return -1;
        uint64_t n = 0;
        tql::decode(*r->results.front(), r->results.front()->type, n);
        return static_cast<int64_t>(n);
    }

    kelvund::daemontest::Daemon d{kelvund::daemontest::Daemon::allPrograms()};
    testsupport::LoopbackPort front;
    std::string domainId;
    // Every played agent made, and the ids of their nodes, in order.
    std::vector<std::unique_ptr<sysload::PlayedAgent>> agents;
    std::vector<std::string> nodes;
    // The agents registered that the test checks in.
    std::vector<sysload::PlayedAgent*> all;
    // The group of the last node made.
    std::string groupId;

  private:
    std::string password_;
};

}  // namespace systemtest
