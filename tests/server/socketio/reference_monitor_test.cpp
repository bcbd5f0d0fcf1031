// The access rules of a client session over a small domain tree: reading
// and changing by access kind, acknowledgement and actions, the create
// table with its plans, the property rules, the station check of the grid
// objects, the domain export table and the audit record.
#include "server/socketio/reference_monitor.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "queues/qdialog.h"
#include "server/socketio/admission.h"
#include "server/socketio/frame.h"
#include "server/socketio/front_end.h"
#include "server/socketio/handlers.h"
#include "server/socketio/hierarchy.h"
#include "tests/server/socketio/harness.h"

namespace socketio {
namespace {

using sockettest::domainNode;
using sockettest::resultNode;

// root 0.1 > Top 3.10 (the session's, with its user 8.20) > Sub 3.11 (user
// 8.21); Other 3.12 beside Top with its user 8.22.
const tql::id_t kRoot{0, 1}, kTop{3, 10}, kSub{3, 11}, kOther{3, 12};
const tql::id_t kMe{8, 20}, kSubUser{8, 21}, kOtherUser{8, 22};

// Leaves come first: a node gets its children before std::move hands it to its parent, because the
// local pointer is empty afterwards. Top goes under the root complete with Sub and both users.
tql::select_result_t hierarchyTree() {
    auto root = domainNode(kRoot, "");
    auto top = domainNode(kTop, "Top");
    auto sub = domainNode(kSub, "Sub");
    sub->children.emplace_back(resultNode(classid::User, kSubUser, "sub"));
    top->children.emplace_back(std::move(sub));
    top->children.emplace_back(resultNode(classid::User, kMe, "me"));
    auto other = domainNode(kOther, "Other");
    other->children.emplace_back(resultNode(classid::User, kOtherUser, "other"));
    root->children.emplace_back(std::move(top));
    root->children.emplace_back(std::move(other));
    return *root;
}

// The process-wide tables the monitor reads, filled as the start-up does.
struct Monitor : ::testing::Test {
    // Collects the messages the monitor emits. Tests count them by text to tell apart refusals
    // that return the same false.
    sockettest::FakeParent parent;
    tql::HierarchyManager hierarchy;
    DomainExportTable exports;
    ClientSession session;
    // The database's objects for the lookups: id to class and parent.
    std::map<tql::id_t, std::pair<uint32_t, tql::id_t>> objects;
    // Holds a copy of each select sent through the link, recorded before it is answered, so a
    // query that ends in an exception is counted too.
    std::vector<dbms::Tql_Select_Data> selects;
    // Optional override for a test. Returning true delivers the result it filled in, returning
    // false falls through to the objects map, and an exception leaves the link as a failed query
    // would.
    std::function<bool(const dbms::Tql_Select_Data&, dbms::Return_Tql_Select_Data&)> answer;
    tqlutil::dbms_link link;

    void SetUp() override {
        fillUserCapabilityProperties();
        // The properties that may be written on the session's own domain. The set is process-wide
        // and TearDown leaves it filled, which does no harm because inserting the same ids again
        // changes nothing.
        domainSelfServiceProperties().insert({524, 62});
        hierarchy.rebuild(hierarchyTree());
        session.id = security::BigNum(7u);
        session.domainId = kTop;
        session.userId = kMe;
        session.userName = "me";
        // The configuration is shared by the whole process, so a test starts outside a grid and
        // has to set its role itself, before it builds its monitor. TearDown clears the role again
        // for tests that don't use this fixture.
        configuration().gridmode = "";
        // Stands in for the database and looks at the first root id alone, so a select must carry
        // at least one. An id absent from objects gives an empty result rather than an error,
        // which is how a walk up the parents runs out.
        link.select = [this](const dbms::Tql_Select_Data& s) {
            selects.push_back(s);
            dbms::Return_Tql_Select_Data r;
            if (answer && answer(s, r)) return r;
            auto it = objects.find(s.root_ids.front());
            if (it != objects.end()) {
                auto o = resultNode(it->second.first, it->first, "");
                // Property 2 refers to the parent, and this is what leads the monitor from a plan
                // part up to its check. The origin in it stays empty, so domain and kind have to
                // come from the reference under test.
                o->properties[2] =
                    tql::property_object_t::create(2, tql::object_ref_t{it->second.second, {}});
                r.res.emplace_back(std::move(o));
            }
            return r;
        };
    }
    void TearDown() override { configuration().gridmode = ""; }

    // Replaces the session's capabilities and then builds a monitor on the session. Tests hold
    // several monitors side by side and go on using the earlier ones, so a monitor must keep the
    // capabilities it was built with.
    ReferenceMonitor monitor(std::set<uint32_t> caps) {
        session.capabilities = std::move(caps);
        return ReferenceMonitor(session, &hierarchy, &link, &exports);
    }
};

// The id 9.1 is the same for all references made here and has no entry in objects, so differing
// answers come from the origin: domain, owner and kind.
tql::object_ref_t ref(int32_t kind, const tql::id_t& domain, const tql::id_t& owner = {}) {
    return tql::object_ref_t{tql::id_t{9, 1}, tql::origin_t{domain, owner, kind}};
}

// One reference with the session's rights and the grid role, and both expected answers. The modify
// field is compared with mayChange.
struct KindCase {
    const char* label;
    int32_t kind;
    std::set<uint32_t> caps;
    tql::id_t domain;
    tql::id_t owner;
    const char* gridmode;
    bool read;
    bool modify;
};

// The expected decisions by kind. Kind 28 is left out because its answer can need a database
// query; the Stations tests cover it.
std::vector<KindCase> kindCases() {
    const std::set<uint32_t> R{cap::Read};
    // Adds to cap::Read, without which reading is refused. The first row leaves it out on purpose:
    // reading fails while changing still succeeds, so the two rights don't depend on each other.
    auto with = [&](std::initializer_list<uint32_t> more) {
        std::set<uint32_t> s = R;
        s.insert(more);
        return s;
    };
    // Three relations matter. A covered domain is the session's own or one below it; a related one
    // may also lie above, so kind 0 at root 0.1 can be read but not changed from Top 3.10, while
    // kind 1 there can't even be read. For owned kinds the owner counts: kind 9 in Other owned by
    // 8.20 is changeable with cap::Self although its domain hides it from reading. Kind 20 in Sub
    // owned by 8.22 is the reverse, readable by domain but not changeable.
    return {
        {"NothingWithoutCapRead", 1, {cap::Nodes, cap::Users}, kTop, {}, "", false, true},
        {"NodeInOwnDomain", 1, with({cap::Nodes}), kTop, {}, "", true, true},
        {"NodeBelow", 1, with({cap::Nodes}), kSub, {}, "", true, true},
        {"NodeAboveIsNotCovered", 1, with({cap::Nodes}), kRoot, {}, "", false, false},
        {"NodeElsewhere", 1, with({cap::Nodes}), kOther, {}, "", false, false},
        {"NodeWithoutCapNodes", 1, with({cap::Checks}), kTop, {}, "", true, false},
        {"DomainAboveIsRelated", 0, with({cap::Domains}), kRoot, {}, "", true, false},
        {"DomainBelow", 0, with({cap::Domains}), kSub, {}, "", true, true},
        {"DomainElsewhere", 0, with({cap::Domains}), kOther, {}, "", false, false},
        {"Kind26AboveIsRelated", 26, R, kRoot, {}, "", true, false},
        {"Kind4ByAck", 4, with({cap::Ack}), kTop, {}, "", true, true},
        {"Kind4WithoutItsCaps", 4, with({cap::Users}), kTop, {}, "", true, false},
        {"UserObjectOwnSelf", 5, with({cap::Self}), kOther, kMe, "", false, true},
        {"UserObjectCoveredUsers", 5, with({cap::Users}), kSub, kSubUser, "", true, true},
        {"OwnedKind9OfOwnUserBySelf", 9, with({cap::Self}), kOther, kMe, "", false, true},
        {"OwnedKind9OwnerCovered", 9, with({cap::Users}), kOther, kSubUser, "", false, true},
        {"OwnedKind13OfOtherWithoutUsers", 13, with({cap::Self}), kTop, kSubUser, "", true, false},
        {"OwnedKind10Own", 10, R, kOther, kMe, "", true, false},
        {"OwnedKind10OwnerCoveredWithUsers", 10, with({cap::Users}), kOther, kSubUser, "", true,
         true},
        {"OwnedKind10OwnerCoveredWithoutUsers", 10, R, kTop, kSubUser, "", false, false},
        {"OwnedKind14OwnerElsewhere", 14, with({cap::Users}), kTop, kOtherUser, "", false, false},
        {"OwnedKind14NoOwnerNoRead", 14, with({cap::Users}), kTop, {}, "", false, false},
        {"ReportKind19OwnerNeedsReports", 19, with({cap::Users}), kTop, kSubUser, "", false, false},
        {"ReportKind19OwnerCovered", 19, with({cap::Users, cap::Reports}), kTop, kSubUser, "", true,
         true},
        {"ReportKind19Own", 19, with({cap::Reports}), kOther, kMe, "", true, true},
        {"ReportKind20Unowned", 20, with({cap::Reports}), kSub, {}, "", true, true},
        {"ReportKind20OwnedElsewhere", 20, with({cap::Reports}), kSub, kOtherUser, "", true, false},
        {"ReportKind21NeedsReports", 21, R, kTop, {}, "", false, false},
        {"Kind12BySelf", 12, with({cap::Self}), kTop, {}, "", true, true},
        {"Kind18ByGroups", 18, with({cap::Groups}), kTop, {}, "", true, true},
        {"Kind22ByReports", 22, with({cap::Reports}), kTop, {}, "", true, true},
        {"GridKind27WithoutRole", 27, with({cap::GridConf}), kTop, {}, "", false, true},
        {"GridKind27Master", 27, R, kOther, {}, "master", true, false},
        {"GridKind29SatelliteCovered",
         29,
         with({cap::GridConf}),
         kTop,
         {},
         "satellite",
         true,
         true},
        {"GridKind29NeedsGridConf", 29, R, kTop, {}, "satellite", false, false},
        {"GridKind30SatelliteIsNotMaster", 30, R, kTop, {}, "satellite", false, false},
        {"GridKind30MasterRelated", 30, R, kRoot, {}, "master", true, false},
        {"GridKind31Satellite", 31, R, kOther, {}, "satellite", true, false},
        {"GridKind31OtherText", 31, R, kOther, {}, "Satellite", false, false},
        {"Kind32AlwaysReadNeverChanged", 32, with({cap::SetCap}), kOther, {}, "", true, false},
        {"Kind34ByClusterConf", 34, with({cap::ClusterConf}), kTop, {}, "", true, true},
        {"Kind36Never", 36, with({cap::Domains}), kTop, {}, "", false, false},
        {"UnknownKind", 38, with({cap::Domains}), kTop, {}, "", false, false},
        {"NegativeKind", -1, with({cap::Domains}), kTop, {}, "", false, false},
    };
}

class Kinds : public Monitor, public ::testing::WithParamInterface<KindCase> {};

// The role is set before the monitor is built, and SetUp has already reset it by then. Both
// answers are checked on one monitor and one reference, so a row fails separately for reading and
// for changing.
TEST_P(Kinds, DecideReadingAndChanging) {
    const KindCase& c = GetParam();
    configuration().gridmode = c.gridmode;
    ReferenceMonitor m = monitor(c.caps);
    const tql::object_ref_t r = ref(c.kind, c.domain, c.owner);
    EXPECT_EQ(m.mayRead(r), c.read);
    EXPECT_EQ(m.mayChange(r), c.modify);
}

// The labels become test names, so they must be unique and hold only letters and digits; gtest
// rejects other names.
INSTANTIATE_TEST_SUITE_P(Monitor, Kinds, ::testing::ValuesIn(kindCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// Acknowledging is narrower than changing. Kind 4 can be changed with cap::Ack, as the kind table
// expects, yet it can't be acknowledged. cap::Nodes acknowledges kind 1 but not kind 3, and
// actions run on kind 3 in a covered domain with cap::Action.
TEST_F(Monitor, AcknowledgesNodesAndChecksAndRunsOnlyCheckActions) {
    ReferenceMonitor ack = monitor({cap::Ack});
    EXPECT_TRUE(ack.mayAcknowledge(ref(1, kSub)));
    EXPECT_TRUE(ack.mayAcknowledge(ref(3, kTop)));
    EXPECT_FALSE(ack.mayAcknowledge(ref(3, kOther)));
    EXPECT_FALSE(ack.mayAcknowledge(ref(4, kTop)));
    EXPECT_FALSE(ack.mayExecuteAction(ref(3, kTop)));
    ReferenceMonitor nodes = monitor({cap::Nodes});
    EXPECT_TRUE(nodes.mayAcknowledge(ref(1, kTop)));
    EXPECT_FALSE(nodes.mayAcknowledge(ref(3, kTop)));
    ReferenceMonitor action = monitor({cap::Action});
    EXPECT_TRUE(action.mayExecuteAction(ref(3, kSub)));
    EXPECT_FALSE(action.mayExecuteAction(ref(1, kSub)));
    EXPECT_FALSE(action.mayExecuteAction(ref(3, kOther)));
}

// A monitor that answers only reading and changing.
struct Plain : objectio::ReferenceMonitor {
    // The answer of mayChange, switched by the test to show that the inherited methods follow it.
    // The overrides below it are constant.
    bool change = false;
    bool mayRead(const tql::object_ref_t&) override { return true; }
    bool mayChange(const tql::object_ref_t&) override { return change; }
    bool mayCreate(const tql::object_ref_t&, uint32_t) override { return false; }
    bool mayReadProperty(uint32_t, const tql::select_result_t*) override { return true; }
    bool mayWriteProperty(uint32_t, const tql::select_result_t*,
                          const tql::select_result_t*) override {
        return true;
    }
    bool mayHandlePasswords(const tql::select_result_t*, const tql::select_result_t*) override {
        return false;
    }
};

// Plain doesn't override the methods called here, so the interface's own defaults run. With change
// false, acknowledging, actions and modifying an object are all refused; with true all three pass.
// A new default that stops following mayChange would show up here.
TEST(MonitorInterface, AcknowledgesAndRunsActionsAsItChangesAndAsksObjectsByTheirOrigin) {
    Plain m;
    tql::select_result_t object;
    for (bool change : {false, true}) {
        m.change = change;
        EXPECT_EQ(m.mayAcknowledge(ref(1, kTop)), change);
        EXPECT_EQ(m.mayExecuteAction(ref(1, kTop)), change);
        EXPECT_EQ(m.mayModifyObject(object), change);
    }
    EXPECT_TRUE(m.mayReadObject(object));
    tql::id_t id{5, 5};
    // The default answer is no even though the text 5.5 spells the very id that is passed with it.
    EXPECT_FALSE(m.trustsReferenceText(id, "5.5"));
}

// The parentDomain field is the domain in the origin of the parent reference, since the new object
// has no origin of its own yet.
struct CreateCase {
    const char* label;
    uint32_t class_id;
    std::set<uint32_t> caps;
    tql::id_t parentDomain;
    bool allowed;
};

// The capability must fit the class and the parent's domain must be covered: Node with cap::Nodes
// passes under Sub 3.11 and fails under Other 3.12. No row holds cap::Read, so creating must not
// depend on it.
std::vector<CreateCase> createCases() {
    return {
        {"NodeWithCapNodes", classid::Node, {cap::Nodes}, kSub, true},
        {"NodeElsewhere", classid::Node, {cap::Nodes}, kOther, false},
        {"NodeWithCapChecks", classid::Node, {cap::Checks}, kTop, false},
        {"CheckWithCapChecks", classid::Check, {cap::Checks}, kTop, true},
        {"DomainWithCapDomains", classid::Domain, {cap::Domains}, kTop, true},
        {"ReportWithCapReports", classid::Report, {cap::Reports}, kTop, true},
        {"UserWithCapUsers", classid::User, {cap::Users}, kTop, true},
        {"ViewWithCapSelf", classid::View, {cap::Self}, kTop, true},
        {"AlertGroupWithCapGroups", classid::AlertGroup, {cap::Groups}, kTop, true},
        {"DomainExportWithCapGridConf", classid::DomainExport, {cap::GridConf}, kTop, true},
        {"CustomAlertPathWithClusterConf", 56, {cap::ClusterConf}, kTop, true},
        {"ExpectedEventByAck", 87, {cap::Ack}, kTop, true},
        {"UnexpectedEventWithoutCaps", 88, {cap::Users}, kTop, false},
    };
}

class Creates : public Monitor, public ::testing::WithParamInterface<CreateCase> {};

// The parent has kind 1 in all rows, even for classes that wouldn't normally stand under such an
// object. That keeps the result down to class, capabilities and domain.
TEST_P(Creates, FollowTheClassTable) {
    const CreateCase& c = GetParam();
    ReferenceMonitor m = monitor(c.caps);
    EXPECT_EQ(m.mayCreate(ref(1, c.parentDomain), c.class_id), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Monitor, Creates, ::testing::ValuesIn(createCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The broad set of capabilities and the session's own domain rule out a missing right as the
// reason for the refusal. The message is counted before the second call, and the unknown number
// 500 has to be refused just the same.
TEST_F(Monitor, RefusesToCreateAClassOutsideTheTableWithItsName) {
    ReferenceMonitor m = monitor({cap::SetCap, cap::Users, cap::Domains, cap::Nodes, cap::Checks,
                                  cap::GridConf, cap::ClusterConf});
    EXPECT_FALSE(m.mayCreate(ref(0, kTop), classid::ClusterConfig));
    EXPECT_EQ(parent.count("Create got unhandled class ClusterConfig", 0), 1);
    EXPECT_FALSE(m.mayCreate(ref(0, kTop), 500));
}

// A plan has no rights of its own; they come from the check or node above it, found by following
// property 2 through objects. The stored chain here is 34.5 to 33.5 to 1.5 to 4.5.
TEST_F(Monitor, JudgesPlansByTheirOwner) {
    // A check 1.5 in node 4.5 with its plan 33.5 and day planner parent.
    objects[{4, 5}] = {classid::Node, kTop};
    objects[{1, 5}] = {classid::Check, {4, 5}};
    objects[{33, 5}] = {classid::Plan, {1, 5}};
    objects[{34, 5}] = {34, {33, 5}};
    // This plan hangs under a CheckGroup, which is neither a check nor a node, and the group's
    // parent 3.10 isn't in objects, so the search finds no owner.
    objects[{33, 6}] = {classid::Plan, {9, 9}};
    objects[{9, 9}] = {classid::CheckGroup, kTop};

    // The references claim domain Sub while the stored node hangs under Top. The domain is judged
    // by the reference: the same plan 33.5 given with Other is refused further down, though its
    // stored chain hasn't changed.
    const tql::object_ref_t check{{1, 5}, {kSub, {}, 3}};
    const tql::object_ref_t plan{{33, 5}, {kSub, {}, 33}};
    const tql::object_ref_t planner{{34, 5}, {kSub, {}, 33}};
    ReferenceMonitor ack = monitor({cap::Ack});
    // A Plan belongs to its parent, a planner part to the check above.
    EXPECT_TRUE(ack.mayCreate(check, classid::Plan));
    // One step up: plan 33.5 has parent 1.5, a check, and cap::Ack is enough for a check's plan.
    EXPECT_TRUE(ack.mayCreate(plan, 34));
    // Two steps up: 34.5 leads to plan 33.5 and that to check 1.5, so the search must go on past
    // the plan.
    EXPECT_TRUE(ack.mayCreate(planner, 37));
    ReferenceMonitor reports = monitor({cap::Reports});
    EXPECT_FALSE(reports.mayCreate(plan, 35));
    // No owner above: refused, whatever the rights.
    ReferenceMonitor all = monitor({cap::Ack, cap::Checks, cap::Nodes, cap::Domains});
    EXPECT_FALSE(all.mayCreate(tql::object_ref_t{{33, 6}, {kTop, {}, 33}}, 36));
    // Outside the session's domain.
    EXPECT_FALSE(ack.mayCreate(tql::object_ref_t{{33, 5}, {kOther, {}, 33}}, 34));
    // The class of the Plan's parent alone decides a Plan.
    ReferenceMonitor nodes = monitor({cap::Nodes});
    EXPECT_FALSE(nodes.mayCreate(check, classid::Plan));
    // Same capability as the line above, but the parent is now a node. cap::Nodes covers a node's
    // plan and not a check's.
    EXPECT_TRUE(nodes.mayCreate(tql::object_ref_t{{4, 5}, {kTop, {}, 1}}, classid::Plan));
}

// Builds an object for the property rules, with an origin that has no owner. The kind is passed
// separately from the class because the rights follow the kind while some property rules look at
// the class. The flags matter for domains.
std::unique_ptr<tql::select_result_t> object(uint32_t class_id, const tql::id_t& id,
                                             const tql::id_t& domain, int32_t kind,
                                             int32_t flags = 0) {
    auto o = resultNode(class_id, id, "");
    o->origin = tql::origin_t{domain, {}, kind};
    o->flags = flags;
    return o;
}

// The session may change node 4.5 in its own domain, so the refusals on it come from the property
// and not from a missing right on the object. The node in Other serves for the opposite case.
TEST_F(Monitor, HidesAndGuardsTheSecretProperties) {
    auto node = object(classid::Node, {4, 5}, kTop, 1);
    auto elsewhere = object(classid::Node, {4, 6}, kOther, 1);
    ReferenceMonitor m = monitor({cap::Read, cap::Nodes, cap::Users});
    for (uint32_t p : {3800u, 3801u, 3802u, 3804u, 3805u, 220u, 221u, 222u, 223u, 224u})
        EXPECT_FALSE(m.mayReadProperty(p, node.get())) << p;
    for (uint32_t p : {220u, 223u, 224u, 3410u, 3412u, 3415u, 3418u})
        EXPECT_FALSE(m.mayWriteProperty(p, node.get(), nullptr)) << p;
    // 3803 lies in the middle of the hidden ids, so the rule must list single ids and can't be a
    // range from 3800 to 3805.
    EXPECT_TRUE(m.mayReadProperty(3803, node.get()));
    // Station private keys: the transfer tools alone.
    EXPECT_FALSE(m.mayReadProperty(3412, node.get()));
    EXPECT_FALSE(m.mayReadProperty(3417, nullptr));
    // Service secrets: with the right to change the object.
    for (uint32_t p : {535u, 213u}) {
        // With an object, the right to change it decides: cap::Nodes gives it in Top and not in
        // Other. Without an object there is nothing to judge and the read passes, unlike the
        // station keys, which are refused on null as well.
        EXPECT_TRUE(m.mayReadProperty(p, node.get())) << p;
        EXPECT_FALSE(m.mayReadProperty(p, elsewhere.get())) << p;
        EXPECT_TRUE(m.mayReadProperty(p, nullptr)) << p;
    }
    // The station's locale only in a grid.
    EXPECT_FALSE(m.mayReadProperty(62, node.get()));
    configuration().gridmode = "master";
    // A new monitor is built once the role is set, and cap::Read is all it holds: the role makes
    // the difference for property 62.
    EXPECT_TRUE(monitor({cap::Read}).mayReadProperty(62, node.get()));
}

// Name, capability and an empty client address come together in the accepted rows. The name is
// compared exactly, so "importer" is refused, and an address of "Importer" doesn't stand in for
// the user name.
TEST_F(Monitor, HandlesPasswordsOnlyForTheStoredTransferUsersWithCapUsers) {
    struct Case {
        const char* name;
        std::set<uint32_t> caps;
        const char* address;
        bool raw;
    };
    const Case cases[] = {
        {"Importer", {cap::Users}, "", true},    {"Exporter", {cap::Users, cap::Read}, "", true},
        {"Importer", {cap::Read}, "", false},    {"importer", {cap::Users}, "", false},
        {"me", {cap::Users}, "Importer", false},
    };
    // Name and address go into the session before the monitor is built, so the result doesn't
    // depend on when the monitor reads them.
    for (const Case& c : cases) {
        session.userName = c.name;
        session.clientAddress = c.address;
        ReferenceMonitor m = monitor(c.caps);
        EXPECT_EQ(m.mayHandlePasswords(nullptr, nullptr), c.raw) << c.name << " " << c.address;
        // The station keys hang on the same condition as the passwords, so both answers must agree
        // in each row.
        EXPECT_EQ(m.mayReadProperty(3417, nullptr), c.raw) << c.name;
    }
}

TEST_F(Monitor, GuardsCapabilitiesAcknowledgementsActionsDomainsAndStations) {
    auto check = object(classid::Check, {1, 5}, kTop, 3);
    auto me = object(classid::User, kMe, kTop, 5);
    auto otherUser = object(classid::User, kSubUser, kSub, 5);
    // Holds no cap::SetCap, cap::Action or cap::Ack. Its acknowledgement rights below come from
    // cap::Checks.
    ReferenceMonitor plain = monitor({cap::Read, cap::Checks});
    // Capabilities: read on one's own user object, written with capSetCap.
    EXPECT_TRUE(plain.mayReadProperty(cap::Users, me.get()));
    // A capability's number is also the id of the property that stores it on a user, which is why
    // cap::Users is passed as a property here. SetUp fills the table that makes the monitor
    // recognise such ids.
    EXPECT_FALSE(plain.mayReadProperty(cap::Users, otherUser.get()));
    EXPECT_FALSE(plain.mayReadProperty(cap::Users, nullptr));
    EXPECT_FALSE(plain.mayWriteProperty(cap::Users, me.get(), nullptr));
    ReferenceMonitor setCap = monitor({cap::Read, cap::SetCap});
    EXPECT_TRUE(setCap.mayReadProperty(cap::Users, otherUser.get()));
    EXPECT_TRUE(setCap.mayWriteProperty(cap::Users, nullptr, nullptr));

    // Acknowledgement and action properties follow their rights.
    for (uint32_t p : {228u, 229u, 537u}) {
        // By now the session holds the capabilities of setCap. This passes only if plain still
        // decides by its own cap::Checks.
        EXPECT_TRUE(plain.mayWriteProperty(p, check.get(), nullptr)) << p;
        // Without an object there is no kind or domain to acknowledge, so the answer is no.
        // Ordinary properties such as 51 pass on null, as the end of this test expects.
        EXPECT_FALSE(plain.mayWriteProperty(p, nullptr, nullptr)) << p;
    }
    EXPECT_FALSE(plain.mayWriteProperty(528, check.get(), nullptr));
    EXPECT_TRUE(monitor({cap::Action}).mayWriteProperty(528, check.get(), nullptr));

    // One's own domain: the self-service properties only; a sub-domain
    // whole; the template of a new domain below one's own (a template
    // stands under its parent's id) as any object.
    auto top = object(classid::Domain, kTop, kRoot, 0);
    auto sub = object(classid::Domain, kSub, kTop, 0);
    // Flag value 2 marks the template. It has the id of the session's own domain, so without the
    // flag it would fall under the self-service rule and property 51 of a new sub-domain couldn't
    // be set.
    auto flagged = object(classid::Domain, kTop, kRoot, 0, 2);
    auto otherFlag = object(classid::Domain, kTop, kRoot, 0, 4);
    // Value 4 must not count as the template mark: the object is treated as the session's own
    // domain, where 51 is not a self-service property.
    EXPECT_FALSE(plain.mayWriteProperty(51, otherFlag.get(), nullptr));
    EXPECT_TRUE(plain.mayWriteProperty(524, top.get(), nullptr));
    EXPECT_TRUE(plain.mayWriteProperty(62, top.get(), nullptr));
    EXPECT_FALSE(plain.mayWriteProperty(51, top.get(), nullptr));
    EXPECT_TRUE(plain.mayWriteProperty(51, sub.get(), nullptr));
    EXPECT_TRUE(plain.mayWriteProperty(524, sub.get(), nullptr));
    EXPECT_TRUE(plain.mayWriteProperty(51, flagged.get(), nullptr));

    // A station's configuration: everything but its name.
    auto station = object(classid::GridStationConfig, {52, 1}, kRoot, 28);
    // Property 51 is the name. The refusal belongs to the station class, since the same id is
    // writable on the sub-domain above and without an object below.
    EXPECT_FALSE(plain.mayWriteProperty(51, station.get(), nullptr));
    EXPECT_TRUE(plain.mayWriteProperty(3400, station.get(), nullptr));
    EXPECT_TRUE(plain.mayWriteProperty(51, nullptr, nullptr));
}

// The station check of kind 28 without capGridConf.
struct StationCase {
    const char* label;
    // The first GridStationConfig's gid property: -1 none, -2 not a gid,
    // -3 no answer at all.
    int64_t gid;
    // The message expected exactly once. Four of the five cases are refused, and this text shows
    // which path led there.
    const char* line;
    bool visible;
};

class Stations : public Monitor, public ::testing::WithParamInterface<StationCase> {};

// The reference names domain Other in all cases, so visibility can't come from it. What counts is
// the station's gid: it is looked up in the exports, and the domain that exports it must be
// related to the session's.
TEST_P(Stations, SeeTheStationOfAnExportOfARelatedDomain) {
    const StationCase& c = GetParam();
    configuration().gridmode = "satellite";
    exports[kOther] = {0x0a};
    exports[kSub] = {0x0b};
    // Answers with a root domain, a GridConfig and one station. The negative gid values are
    // markers and can't collide with a real gid, which is an unsigned 32-bit number: -1 leaves the
    // property out, -2 stores a string under 3400.
    answer = [&](const dbms::Tql_Select_Data& s, dbms::Return_Tql_Select_Data& r) {
        // The exception goes through the link into mayRead, which has to turn it into a refusal
        // and a message instead of letting it out.
        if (c.gid == -3) throw errors::remote_error("gone");
        EXPECT_EQ(s.root_ids, (queues::id_list{kRoot}));
        auto domain = domainNode(kRoot, "");
        auto grid = resultNode(classid::GridConfig, {51, 1}, "");
        auto station = resultNode(classid::GridStationConfig, {52, 1}, "");
        if (c.gid == -2)
            station->properties[3400] = tql::property_string_t::create(3400, "x");
        else if (c.gid >= 0)
            station->properties[3400] =
                tql::property_gid_t::create(3400, static_cast<uint32_t>(c.gid));
        grid->children.emplace_back(std::move(station));
        domain->children.emplace_back(std::move(grid));
        r.res.emplace_back(std::move(domain));
        return true;
    };
    ReferenceMonitor m = monitor({cap::Read});
    EXPECT_EQ(m.mayRead(ref(28, kOther)), c.visible);
    EXPECT_EQ(parent.count(c.line, 0), 1) << c.line;
    // One query per decision, the failed one included. ASSERT stops the test here, because the
    // next line would read an empty vector.
    ASSERT_EQ(selects.size(), 1u);
    // The pattern must lead from the domain over GridConfig to the station and ask for property
    // 3400 alone, so no other station property is requested.
    const tql::select_node_t& p = *selects[0].pattern;
    EXPECT_EQ(p.class_, classid::Domain);
    EXPECT_EQ(p.flags, 1);
    ASSERT_EQ(p.next.size(), 1u);
    EXPECT_EQ(p.next[0]->class_, classid::GridConfig);
    ASSERT_EQ(p.next[0]->next.size(), 1u);
    EXPECT_EQ(p.next[0]->next[0]->wanted_properties, (std::set<uint32_t>{3400}));
}

// Gid 0x0b is exported by Sub 3.11, which lies below the session's Top 3.10, so the station shows.
// Gid 0x0a is exported by Other 3.12, beside Top, so it stays hidden.
INSTANTIATE_TEST_SUITE_P(
    Monitor, Stations,
    ::testing::Values(
        StationCase{"ExportedBelow", 0x0b, "Session Domain 3.10", true},
        StationCase{"ExportedElsewhere", 0x0a, "Session Domain 3.10", false},
        StationCase{"NoGid", -1, "Could not find property tql::PROP_GID", false},
        StationCase{"NotAGid", -2, "Could not cast property to tql::property_gid_t", false},
        StationCase{"NoAnswer", -3, "Could not fetch GridStationConfig from database", false}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Monitor, SeesStationsWithCapGridConfWithoutAsking) {
    configuration().gridmode = "master";
    EXPECT_TRUE(monitor({cap::Read, cap::GridConf}).mayRead(ref(28, kOther)));
    // With cap::GridConf the answer must come without a query, which would otherwise be spent on
    // each station read.
    EXPECT_TRUE(selects.empty());
    configuration().gridmode = "";
    // The capability doesn't replace the role: outside a grid, kind 28 stays unreadable.
    EXPECT_FALSE(monitor({cap::Read, cap::GridConf}).mayRead(ref(28, kOther)));
}

// Gids are kept under the domain that directly holds the export. Top gets 5 and 6 but not the 9 of
// its child Sub, and Other has no exports and so gets no entry.
TEST(DomainExports, CollectTheGidsOfEachDomainsExports) {
    auto root = domainNode({0, 1}, "");
    auto top = domainNode({3, 10}, "Top");
    for (uint32_t gid : {5u, 6u}) {
        auto e = resultNode(classid::DomainExport, {75, gid}, "");
        e->properties[3400] = tql::property_gid_t::create(3400, gid);
        top->children.emplace_back(std::move(e));
    }
    auto sub = domainNode({3, 11}, "Sub");
    auto e = resultNode(classid::DomainExport, {75, 9}, "");
    e->properties[3400] = tql::property_gid_t::create(3400, 9u);
    sub->children.emplace_back(std::move(e));
    top->children.emplace_back(std::move(sub));
    root->children.emplace_back(std::move(top));
    root->children.emplace_back(domainNode({3, 12}, "Other"));

    DomainExportTable& table = domainExports();
    // A leftover entry for a domain that isn't in the tree. The rebuild has to replace the table
    // and not merge into it, or the comparison below fails.
    table[{3, 99}] = {1};
    rebuildDomainExports(*root);
    EXPECT_EQ(table, (DomainExportTable{{{3, 10}, {5, 6}}, {{3, 11}, {9}}}));
    // The rebuild is expected to leave the process-wide hierarchy in step with the same tree, so
    // that exports and ancestry are judged on one state.
    EXPECT_TRUE(hierarchyManager().isAncestor({3, 10}, {3, 11}));
    // The table outlives this test, so it is emptied for those that follow.
    table.clear();
}

// The decision is stored as a number, 1 for allowed and 0 for refused, and ExecuteAction as 5. The
// time isn't passed in, so auditEvent has to set it itself. The last call shows that an empty
// object list is accepted.
TEST(Audit, EventsCarryTheUserTheObjectsTheOperationAndTheDecision) {
    ClientSession s;
    s.userId = {8, 20};
    const dbms::Audit_Event_Data e = auditEvent(s, {{1, 5}, {1, 6}}, audit::ExecuteAction, true);
    EXPECT_EQ(e.user, (tql::id_t{8, 20}));
    EXPECT_EQ(e.objects, (queues::id_list{{1, 5}, {1, 6}}));
    EXPECT_EQ(e.operation, 5);
    EXPECT_EQ(e.result, 1);
    EXPECT_EQ(e.comment, "");
    EXPECT_GT(e.time.value.sec, 0);
    EXPECT_EQ(auditEvent(s, {}, audit::Create, false).result, 0);
}

}  // namespace
}  // namespace socketio
