// Candidate nodes recorded by the real kelvun-dbms: one per agent and
// domain, counted over the whole tree (also below mount points) against
// the slots the configuration allows, and the refusals that are only
// logged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "server/database/mdb/errors.h"
#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

using mdb::NodeId;

constexpr int32_t kDomainType = 1;
constexpr int32_t kMountPointType = 64;
constexpr int32_t kCandidateType = 67;

const NodeId kRoot{0, 1};
const NodeId kDomain{1, 10}, kMount{1, 11}, kMounted{1, 12};
const std::string kSlotsLine =
    "Tried to add a candidate node, but all slots are used. Remove some candidate node (e.g. "
    "from web interface) or  increase the number of candidate slots in the server "
    "configuration if you want to see the future candidate node additions.";

void store(OpenedDatabase& db, NodeId id, NodeId parent, int32_t nodeType,
           const std::string& name) {
    mdb::SerializationCache& c = db.engine().serializationCache;
    c.reset();
    mdb::PropertyNodeId(0, id).serialize(c);
    mdb::PropertyVersion(1, {3, 3}).serialize(c);
    mdb::PropertyNodeId(2, parent).serialize(c);
    mdb::PropertyEnum<int32_t>(3, nodeType).serialize(c);
    mdb::PropertyString(51, name).serialize(c);
    if (nodeType == kCandidateType) mdb::PropertyString(230, "old/sub").serialize(c);
    mdb::storeSerialized(mdb::ObjectRef{}, db.engine());
}

// The (parent, name, domainName) of every candidate node stored.
struct Stored {
    NodeId parent;
    std::string name;
    std::string domainName;
    friend bool operator==(const Stored&, const Stored&) = default;
};

std::vector<Stored> candidates(const std::string& path) {
    OpenedDatabase db(path);
    std::vector<Stored> out;
    for (NodeId id : db.keys(0)) {
        const mdb::ObjectBuffer r =
            mdb::ObjectBuffer::load(db.indexes().uniqueLookup(0, id), db.engine());
        mdb::PropertyEnum<int32_t> type(3);
        try {
            type.load(r);
        } catch (const mdb::error_nullprop&) {
            continue;
        }
        if (type.value != kCandidateType) continue;
        Stored s;
        mdb::PropertyNodeId parent(2);
        mdb::PropertyString name(51), domainName(230);
        parent.load(r);
        name.load(r);
        try {
            domainName.load(r);
        } catch (const mdb::error_nullprop&) {
        }
        s.parent = parent.value;
        s.name = name.value;
        s.domainName = domainName.value;
        out.push_back(s);
    }
    return out;
}

// A server on a database with a domain below the root and one below a
// mount point, holding the given number of candidates (every third below
// the mount point).
class Server {
  public:
    Server(int existing, uint32_t slots, uint32_t logMask = 0) {
        createEmptyDatabase(d.dbPath());
        d.start();
        EXPECT_TRUE(d.waitInitialized()) << d.stderrText();
        EXPECT_EQ(d.stop(), 0);
        {
            OpenedDatabase db(d.dbPath());
            db.engine().transactions.beginTransaction();
            store(db, kDomain, kRoot, kDomainType, "agents");
            store(db, kMount, kRoot, kMountPointType, "mount");
            store(db, kMounted, kMount, kDomainType, "mounted");
            for (int i = 0; i < existing; ++i)
                store(db, {2, uint32_t(i + 1)}, i % 3 == 2 ? kMounted : kDomain, kCandidateType,
                      "old" + std::to_string(i));
            db.engine().transactions.endTransaction(true);
        }
        d.config.allowed_candidate_nodes = slots;
        d.config.log_mask = logMask;
        d.recorded.clear();
        d.start();
        EXPECT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    ~Server() {
        if (!::testing::Test::HasFailure()) return;
        for (const std::string& l : d.lines()) std::fprintf(stderr, "log: %s\n", l.c_str());
        std::fprintf(stderr, "stderr: %s\n", d.stderrText().c_str());
    }
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // ADD_CANDIDATE_NODE has no answer: a request behind it that has one
    // shows that it was handled.
    void add(const std::string& node, NodeId domain, const std::string& rest) {
        dbms::Add_Candidate_Node_Data r;
        r.node_name = node;
        r.domain_id = {domain.first, domain.second};
        r.remaining_domain_name = rest;
        d.send(queues::event_of<queues::ADD_CANDIDATE_NODE>(kDbms, ++serial, r));
        dbms::Get_Trace_Data t;
        t.id = {0, 1};
        d.send(queues::event_of<queues::GET_TRACE>(kDbms, ++serial, t));
        EXPECT_TRUE(d.take(kDbms, queues::RETURN_TRACE));
    }
    size_t count(const std::string& line) const {
        const std::vector<std::string> l = d.lines();
        return size_t(std::count(l.begin(), l.end(), line));
    }
    // Stops the server; the candidates it stored.
    std::vector<Stored> stop() {
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
        return candidates(d.dbPath());
    }

    FakeDaemon d;
    int32_t serial = 300;
};

TEST(Candidates, AreCreatedUpToTheSlotsCountedOverTheWholeTree) {
    Server s(9, 10, 2);
    FakeDaemon& d = s.d;
    s.add("host-a", kDomain, "sub/dir");
    EXPECT_TRUE(d.hasLog("Number of candidate nodes: 9"));
    EXPECT_TRUE(
        d.hasLog("Got add_candidate_node for node host-a in subdomain sub/dir in domain "
                 "with id 1.10"));
    EXPECT_TRUE(d.hasLog("Created the Candidate node in 1.10"));
    s.add("host-b", kDomain, "");
    EXPECT_TRUE(d.hasLog("Number of candidate nodes: 10"));
    EXPECT_EQ(s.count(kSlotsLine), 1u);
    const std::vector<Stored> stored = s.stop();
    EXPECT_EQ(stored.size(), 10u);
    EXPECT_NE(std::find(stored.begin(), stored.end(), Stored{kDomain, "host-a", "sub/dir"}),
              stored.end());
}

TEST(Candidates, ARepeatedAgentLeavesOneCandidate) {
    struct Case {
        const char* label;
        uint32_t logMask;
        size_t skipLines;
    };
    for (const Case& c : {Case{"quiet", 0, 0}, Case{"debugging", 2, 1}}) {
        SCOPED_TRACE(c.label);
        Server s(0, 10, c.logMask);
        s.add("host-a", kMounted, "x");
        s.add("host-a", kMounted, "x");
        EXPECT_EQ(s.count("Skipping Candidate node addition because it already exists."),
                  c.skipLines);
        EXPECT_EQ(s.stop(), (std::vector<Stored>{{kMounted, "host-a", "x"}}));
    }
}

TEST(Candidates, RefusalsAreOnlyLogged) {
    struct Case {
        const char* label;
        uint32_t slots;
        NodeId domain;
        std::string line;
    };
    const Case cases[] = {
        {"no slots", 0, kDomain, kSlotsLine},
        {"unknown domain",
         10,
         {9, 9},
         "Unable to look up domain with id 9.9 in for candidate node add"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Server s(0, c.slots);
        s.add("host-a", c.domain, "");
        EXPECT_TRUE(s.d.hasLog(c.line));
        // Without the debug bit the count is not logged.
        EXPECT_FALSE(s.d.hasLog("Number of candidate nodes: 0"));
        EXPECT_TRUE(s.stop().empty());
    }
}

}  // namespace
}  // namespace dbmstest
