// The walks of the real kelvun-dbms over a prepared tree: every object by
// id with its trace, the trace of one object, and the copies below two
// mount points by master id, a deleted copy and a stray copy among them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/database/mdb/object.h"
#include "server/database/mdb/property.h"
#include "tests/server/database/dbms/dbms_harness.h"

namespace dbmstest {
namespace {

using mdb::NodeId;

// Node types are what store writes into property 3; the class numbers further down are what the
// server reports in a trace. A record of node type 1 is expected as class 3, one of node type 64
// as class 74.
constexpr int32_t kDomainType = 1;
constexpr int32_t kMountPointType = 64;
// No class schema of the server makes an object of node type 0.
constexpr int32_t kUnresolvableType = 0;
constexpr uint32_t kDomainClass = 3;
constexpr uint32_t kMountPointClass = 74;

const NodeId kRoot{0, 1};
// kTop, kMiddle and kBottom form a chain below the root, so the trace of kBottom has four steps.
// kNoObject hangs below kTop but has the node type that makes no object.
const NodeId kTop{1, 10}, kMiddle{1, 11}, kBottom{1, 12}, kNoObject{1, 13};
const NodeId kMountA{1, 20}, kMountB{1, 21};
// kCopyA and kCopyB share kMaster1 but lie below different mount points, so the answer for that
// master id depends on the mount point asked about. kStray has a master id and no mount point
// above it.
const NodeId kCopyA{1, 30}, kCopyB{1, 31}, kOnlyB{1, 32}, kDeletedA{1, 33}, kStray{1, 34};
const NodeId kMaster1{9, 1}, kMaster2{9, 2}, kMaster3{9, 3}, kMaster4{9, 4};
// Damaged records whose parents name each other.
const NodeId kCycleA{1, 40}, kCycleB{1, 41};

// copyVersion and the two builds are optional: store leaves their properties out when they are
// false or zero. masterVersion is written for each copy, even when it is {0, 0}.
struct Copy {
    NodeId master;
    bool copyVersion = false;
    tql::version_t masterVersion{};
    uint32_t masterBuild = 0;
    uint32_t slaveBuild = 0;
};

// A record as the object layer stores it, with the grid properties of a
// copy when given.
void store(OpenedDatabase& db, NodeId id, NodeId parent, int32_t nodeType,
           const Copy* copy = nullptr) {
    // The engine's serialization cache is reused from record to record, so it is reset before the
    // first property goes in; storeSerialized then stores what has been gathered in it.
    mdb::SerializationCache& c = db.engine().serializationCache;
    c.reset();
    mdb::PropertyNodeId(0, id).serialize(c);
    // The version's second half repeats the id's second half, which lets a test work out the
    // version to expect: kBottom, 1.12, is stored with {3, 12}.
    mdb::PropertyVersion(1, {3, int64_t(id.second)}).serialize(c);
    mdb::PropertyNodeId(2, parent).serialize(c);
    mdb::PropertyEnum<int32_t>(3, nodeType).serialize(c);
    mdb::PropertyString(51, "o" + std::to_string(id.second)).serialize(c);
    if (copy != nullptr) {
        mdb::PropertyNodeId(3800, copy->master).serialize(c);
        // With property 3801 present the server reports it as the object's version in place of
        // property 1: kCopyA answers {4, 4}, not {3, 30}.
        if (copy->copyVersion) mdb::PropertyVersion(3801, {4, 4}).serialize(c);
        mdb::PropertyVersion(3802, copy->masterVersion).serialize(c);
        if (copy->masterBuild != 0)
            mdb::PropertySomething32<unsigned int, 1>(3804, copy->masterBuild).serialize(c);
        if (copy->slaveBuild != 0)
            mdb::PropertySomething32<unsigned int, 1>(3805, copy->slaveBuild).serialize(c);
    }
    mdb::storeSerialized(mdb::ObjectRef{}, db.engine());
}

// The remains of a copy deleted locally.
void storeDeleted(OpenedDatabase& db, NodeId id, NodeId mountPoint, NodeId master) {
    mdb::SerializationCache& c = db.engine().serializationCache;
    c.reset();
    mdb::PropertyNodeId(0, id).serialize(c);
    mdb::PropertyVersion(1, {5, 6}).serialize(c);
    // The record no longer hangs below its mount point: its parent is 0.3 and its node type 0, so
    // it yields no trace. Property 63 is what still ties it to the mount point for the walk by
    // master id.
    mdb::PropertyNodeId(2, NodeId{0, 3}).serialize(c);
    mdb::PropertyEnum<int32_t>(3, 0).serialize(c);
    mdb::PropertyNodeId(63, mountPoint).serialize(c);
    mdb::PropertyNodeId(3800, master).serialize(c);
    mdb::PropertyVersion(3802, {7, 8}).serialize(c);
    mdb::storeSerialized(mdb::ObjectRef{}, db.engine());
}

tql::id_t idOf(NodeId n) { return {n.first, n.second}; }
std::pair<int64_t, int64_t> parts(const tql::version_t& v) { return {v.first, v.second}; }
using Parts = std::pair<int64_t, int64_t>;

class Walks : public ::testing::Test {
  protected:
    void SetUp() override {
        // The first run turns the empty file into a database with the server's own start-up
        // objects. The server is stopped before the records are written, as they go straight into
        // its file, and then started again to serve them.
        createEmptyDatabase(d.dbPath());
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
        ASSERT_EQ(d.stop(), 0);
        {
            // The inner block closes the database before the server opens the file again.
            OpenedDatabase db(d.dbPath());
            db.engine().transactions.beginTransaction();
            store(db, kTop, kRoot, kDomainType);
            store(db, kMiddle, kTop, kDomainType);
            store(db, kBottom, kMiddle, kDomainType);
            store(db, kNoObject, kTop, kUnresolvableType);
            store(db, kMountA, kRoot, kMountPointType);
            store(db, kMountB, kRoot, kMountPointType);
            // kCopyA has a stored copy version and is expected as not locally modified; kCopyB and
            // kOnlyB lack one and are expected as modified. The zero builds of copyB are not
            // written and must come back as zero.
            const Copy copyA{kMaster1, true, {11, 12}, 300, 301};
            const Copy copyB{kMaster1, false, {13, 14}, 0, 0};
            const Copy onlyB{kMaster2};
            const Copy stray{kMaster4};
            store(db, kCopyA, kMountA, kDomainType, &copyA);
            store(db, kCopyB, kMountB, kDomainType, &copyB);
            store(db, kOnlyB, kMountB, kDomainType, &onlyB);
            storeDeleted(db, kDeletedA, kMountA, kMaster3);
            store(db, kStray, kRoot, kDomainType, &stray);
            // kCycleA names a parent that is stored just after it. The records are written
            // directly and not through requests to the server, which is how a cycle can be made
            // here.
            store(db, kCycleA, kCycleB, kDomainType);
            store(db, kCycleB, kCycleA, kDomainType);
            db.engine().transactions.endTransaction(true);
        }
        d.recorded.clear();
        d.start();
        ASSERT_TRUE(d.waitInitialized()) << d.stderrText();
    }
    void TearDown() override {
        if (HasFailure()) std::fprintf(stderr, "stderr: %s\n", d.stderrText().c_str());
        // The exit code must be 0, so each test also checks that the server survived its requests.
        EXPECT_EQ(d.stop(), 0) << d.stderrText();
    }

    template <queues::event_t Reply, queues::event_t Request, class Payload>
    typename queues::event_of<Reply>::payload_type request(Payload payload) {
        // A fresh serial for each request keeps the answers apart; the first one is 201.
        return d.request<Reply, Request>(++serial, std::move(payload));
    }
    // The text of the MESSAGE_EXCEPTION a request is answered with.
    template <queues::event_t Request, class Payload>
    std::string refusal(Payload payload) {
        // Sent by hand because the answer is an exception, not the reply type that request waits
        // for. The serial is kept so that the exception can be matched to this request.
        const int32_t s = ++serial;
        d.send(queues::event_of<Request>(kDbms, s, std::move(payload)));
        auto reply = d.take(kDbms, queues::MESSAGE_EXCEPTION);
        if (!reply) return "<no exception>";
        EXPECT_EQ(reply->inresponse, s);
        return static_cast<queues::exevent&>(*reply).text;
    }
    dbms::Return_ID_Data next(const tql::id_t& after) {
        dbms::Get_Next_ID_Data r;
        r.id = after;
        return request<queues::RETURN_ID, queues::GET_NEXT_ID>(r);
    }
    dbms::Return_Trace_Data trace(NodeId id) {
        dbms::Get_Trace_Data r;
        r.id = idOf(id);
        return request<queues::RETURN_TRACE, queues::GET_TRACE>(r);
    }
    dbms::Return_MasterID_Data firstMaster(NodeId mount) {
        dbms::Get_First_MasterID_Data r;
        r.mountpoint_id = idOf(mount);
        return request<queues::RETURN_MASTERID, queues::GET_FIRST_MASTERID>(r);
    }
    // The position after need not be a master id in use: {9, 0} goes on with 9.1.
    dbms::Return_MasterID_Data nextMaster(NodeId mount, const tql::id_t& after) {
        dbms::Get_Next_MasterID_Data r;
        r.mountpoint_id = idOf(mount);
        r.master_id = after;
        return request<queues::RETURN_MASTERID, queues::GET_NEXT_MASTERID>(r);
    }

    // An answer without an object still has origin type 37; its trace, ids and version are empty.
    static void expectEmpty(const dbms::Return_ID_Data& answer) {
        EXPECT_TRUE(answer.id_trace.empty());
        EXPECT_TRUE(answer.origin.domain_id.empty());
        EXPECT_TRUE(answer.origin.user_id.empty());
        EXPECT_EQ(answer.origin.type, 37);
        EXPECT_EQ(parts(answer.obj_ver), (Parts{0, 0}));
    }
    static std::vector<std::pair<tql::id_t, uint32_t>> steps(const dbms::Return_ID_Data& a) {
        std::vector<std::pair<tql::id_t, uint32_t>> out;
        for (const auto& e : a.id_trace) out.emplace_back(e.id, e.class_);
        return out;
    }

    FakeDaemon d;
    int32_t serial = 200;
};

TEST_F(Walks, ByIdVisitEveryObjectOnceWithItsTrace) {
    auto first = request<queues::RETURN_ID, queues::GET_FIRST_ID>(dbms::Get_First_ID_Data{});
    ASSERT_EQ(first.id_trace.size(), 1u);
    EXPECT_EQ(first.id_trace[0].id, idOf(kRoot));
    EXPECT_EQ(first.id_trace[0].class_, kDomainClass);
    std::vector<tql::id_t> walked{first.id_trace.back().id};
    // The bound ends a walk that would never finish, and the comparison with the expected ids then
    // fails. An intact walk stops well before it, at the empty answer after the last object.
    for (int guard = 0; guard < 100; ++guard) {
        auto answer = next(walked.back());
        if (answer.id_trace.empty()) {
            expectEmpty(answer);
            break;
        }
        // Each trace ends with the object and starts at the root.
        EXPECT_EQ(answer.id_trace.front().id, idOf(kRoot));
        walked.push_back(answer.id_trace.back().id);
        if (walked.back() == idOf(kBottom)) {
            const std::vector<std::pair<tql::id_t, uint32_t>> expected = {
                {idOf(kRoot), kDomainClass},
                {idOf(kTop), kDomainClass},
                {idOf(kMiddle), kDomainClass},
                {idOf(kBottom), kDomainClass}};
            EXPECT_EQ(steps(answer), expected);
            EXPECT_EQ(parts(answer.obj_ver), (Parts{3, 12}));
        }
    }
    // 0.4, the record without object, the deleted copy and the objects
    // whose parents form a cycle are passed over; the cluster objects made
    // at the start are met in id order.
    const std::vector<tql::id_t> expected = {
        idOf(kRoot),   {0, 512},      {0, 513},     idOf(kTop),   idOf(kMiddle), idOf(kBottom),
        idOf(kMountA), idOf(kMountB), idOf(kCopyA), idOf(kCopyB), idOf(kOnlyB),  idOf(kStray)};
    EXPECT_EQ(walked, expected);

    // The empty id starts above the null node id; an id between two
    // objects goes on with the next one.
    EXPECT_EQ(next({}).id_trace.back().id, idOf(kRoot));
    EXPECT_EQ(next({0, 2}).id_trace.back().id, (tql::id_t{0, 512}));
    EXPECT_EQ(next(idOf(kMiddle)).id_trace.back().id, idOf(kBottom));
    // An id above the last object gives the empty answer, not an exception.
    expectEmpty(next({99, 99}));
}

TEST_F(Walks, TracesRunFromTheTopAncestorToTheObject) {
    struct Case {
        const char* label;
        NodeId id;
        std::vector<std::pair<tql::id_t, uint32_t>> trace;
    };
    const Case cases[] = {
        {"root", kRoot, {{idOf(kRoot), kDomainClass}}},
        {"three levels down",
         kBottom,
         {{idOf(kRoot), kDomainClass},
          {idOf(kTop), kDomainClass},
          {idOf(kMiddle), kDomainClass},
          {idOf(kBottom), kDomainClass}}},
        {"copy below a mount point",
         kCopyA,
         {{idOf(kRoot), kDomainClass},
          {idOf(kMountA), kMountPointClass},
          {idOf(kCopyA), kDomainClass}}},
        {"database information", {0, 4}, {}},
        {"record without object", kNoObject, {}},
        {"deleted copy", kDeletedA, {}},
        {"unknown id", {77, 77}, {}},
    };
    for (const Case& c : cases) {
        auto answer = trace(c.id);
        EXPECT_EQ(steps(answer), c.trace) << c.label;
        // An empty trace must come with all other fields empty, whatever the reason for it. The
        // version is checked for one plain object and one copy, which take it from different
        // properties.
        if (c.trace.empty()) {
            expectEmpty(answer);
        } else if (c.id == kBottom) {
            EXPECT_EQ(parts(answer.obj_ver), (Parts{3, 12}));
        } else if (c.id == kCopyA) {
            EXPECT_EQ(parts(answer.obj_ver), (Parts{4, 4}));
        }
    }
}

TEST_F(Walks, ATraceOfParentsThatFormACycleIsRefusedAndTheDamageLoggedOnce) {
    dbms::Get_Trace_Data r;
    r.id = idOf(kCycleA);
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(refusal<queues::GET_TRACE>(r),
                  "Cannot Get_First_ID; TQL: Object 1.40 is its own ancestor");
    r.id = idOf(kCycleB);
    EXPECT_EQ(refusal<queues::GET_TRACE>(r),
              "Cannot Get_First_ID; TQL: Object 1.41 is its own ancestor");
    // 1.40 and 1.41 are the ids after kStray, so the walk runs over both damaged records and ends
    // empty. That pass must not add a log line either.
    expectEmpty(next(idOf(kStray)));
    const std::vector<std::string> lines = d.lines();
    for (const char* id : {"1.40", "1.41"})
        EXPECT_EQ(std::count(lines.begin(), lines.end(),
                             std::string("Damaged database: the parents of object ") + id +
                                 " lead back to it"),
                  1)
            << id;
    // A change below the cycle is watched by a walk up the same parents.
    dbms::Tql_Update_Data u;
    u.id = idOf(kCycleA);
    // {3, 40} is the version store gave kCycleA, so the update is based on the current version.
    u.version = tql::version_t{3, 40};
    u.properties.push_back(tql::property_string_t::create(51, "renamed"));
    EXPECT_EQ((request<queues::RETURN_TQL_UPDATE, queues::TQL_UPDATE>(std::move(u)).status), 0);
    // An answer for the root shows that the server came through the update below the cycle.
    EXPECT_EQ(trace(kRoot).id_trace.size(), 1u);
}

TEST_F(Walks, IdsOfTheWrongLengthAreRefused) {
    dbms::Get_Next_ID_Data r;
    // Three parts here and one part below: both are refused. The empty id is different, as it
    // stands for the start of the walk.
    r.id = {1, 2, 3};
    EXPECT_EQ(refusal<queues::GET_NEXT_ID>(r), "toNodeId invoked on an id_t of size != 2");
    dbms::Get_Next_MasterID_Data m;
    m.mountpoint_id = idOf(kMountA);
    m.master_id = {9};
    EXPECT_EQ(refusal<queues::GET_NEXT_MASTERID>(m), "toNodeId invoked on an id_t of size != 2");
    // The server goes on answering.
    EXPECT_EQ(trace(kRoot).id_trace.size(), 1u);
}

TEST_F(Walks, ByMasterIdPerMountPoint) {
    struct Step {
        NodeId master;
        bool skip;
        NodeId id;  // null: none
        bool locallyModified;
        tql::version_t masterVersion;
        uint32_t masterBuild, slaveBuild;
    };
    struct Case {
        const char* label;
        NodeId mount;
        std::vector<Step> steps;
    };
    // Both mount points walk the same four master ids. A master id without a copy below the mount
    // point asked about is still answered, with skip set and the object fields empty.
    const Case cases[] = {
        {"mount point A",
         kMountA,
         {{kMaster1, false, kCopyA, false, {11, 12}, 300, 301},
          // Used only below B.
          {kMaster2, true, {}, false, {}, 0, 0},
          // Deleted here: its stored versions, no builds.
          {kMaster3, false, kDeletedA, true, {7, 8}, 0, 0},
          // The copy without mount point is passed over.
          {kMaster4, true, {}, false, {}, 0, 0}}},
        {"mount point B",
         kMountB,
         {{kMaster1, false, kCopyB, true, {13, 14}, 0, 0},
          {kMaster2, false, kOnlyB, true, {}, 0, 0},
          {kMaster3, true, {}, false, {}, 0, 0},
          {kMaster4, true, {}, false, {}, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        dbms::Return_MasterID_Data answer = firstMaster(c.mount);
        for (const Step& s : c.steps) {
            EXPECT_EQ(answer.master_id, idOf(s.master));
            EXPECT_EQ(answer.skip_this, s.skip);
            // A null node id in the table means that the answer's id is empty, not {0, 0}.
            EXPECT_EQ(answer.id, s.id == NodeId{} ? tql::id_t{} : idOf(s.id));
            EXPECT_EQ(answer.locally_modified, s.locallyModified);
            EXPECT_EQ(parts(answer.master_ver), parts(s.masterVersion));
            EXPECT_EQ(answer.master_build, s.masterBuild);
            EXPECT_EQ(answer.slave_build, s.slaveBuild);
            if (s.id == kDeletedA) {
                EXPECT_EQ(parts(answer.obj_ver), (Parts{5, 6}));
            }
            // A copy reports the version it was copied with.
            if (s.id == kCopyA) {
                EXPECT_EQ(parts(answer.obj_ver), (Parts{4, 4}));
            }
            // Skipped entries carry their master id as well, so the walk can go on from them.
            answer = nextMaster(c.mount, answer.master_id);
        }
        // After the last entry: all empty.
        EXPECT_FALSE(answer.skip_this);
        EXPECT_TRUE(answer.id.empty());
        // An empty master id with skip_this false marks the end; a skipped entry has its master id
        // filled in and skip_this true.
        EXPECT_TRUE(answer.master_id.empty());
        EXPECT_EQ(parts(answer.obj_ver), (Parts{0, 0}));
    }
    EXPECT_TRUE(d.hasLog("Object 1.34 has masterId, but does not have MountPoint ancestor"));
    // A position between two master ids goes on with the next one.
    EXPECT_EQ(nextMaster(kMountA, {9, 0}).id, idOf(kCopyA));
    EXPECT_EQ(nextMaster(kMountA, {0, 0}).master_id, idOf(kMaster1));
}

}  // namespace
}  // namespace dbmstest
