// The check table built from hand-made selection results: which checks are
// taken with what they inherit, the tagging rules and the orphaned matches
// that are deleted, and the merge of a new result into the running table.
#include "server/snmp/check_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/class_names.h"
#include "common/logging.h"
#include "common/property.h"
#include "queues/event_stream.h"
#include "server/snmp/snmp_checker.h"
#include "server/snmp/snmp_metrics.h"
#include "tests/queues/memory_streams.h"

namespace {

using Tree = std::unique_ptr<tql::select_result_t>;

// Station ids as the tests use them: kStation is passed to every reconfigure as the station being
// configured, kOther marks objects that belong elsewhere.
constexpr uint32_t kStation = 0x0a000001;
constexpr uint32_t kOther = 0x0a000002;
constexpr uint32_t kLoopback = 0x0100007f;

// The id must not be empty, since its last component becomes the second half of the version: id
// 1.60 gives version {1, 60}. The version is computed from n->id because the parameter has been
// moved from by then.
Tree object(uint32_t class_, tql::id_t id) {
    auto n = std::make_unique<tql::select_result_t>();
    n->class_ = class_;
    n->id = std::move(id);
    n->version = tql::version_t{1, static_cast<int64_t>(n->id[n->id.size() - 1])};
    return n;
}

// The property's own name is the key, so setting an id a second time replaces the first value.
// Tests rely on this to override a builder's default, such as the port 1161 or the active flag.
void set(tql::select_result_t& n, std::unique_ptr<tql::property_t> p) {
    const uint32_t id = p->name;
    n.properties[id] = std::move(p);
}

// Takes ownership of both trees and hands the parent back, hence the repeated x =
// add(std::move(x), ...). Children are appended, so the order of the calls is the order in which
// the table meets the objects, which matters for Tags and their matches.
Tree add(Tree parent, Tree child) {
    parent->children.emplace_back(std::move(child));
    return parent;
}

// An empty target gives a property that is present but null, as opposed to one that is absent.
std::unique_ptr<tql::property_t> reference(uint32_t id, const tql::id_t& target) {
    auto p = std::make_unique<tql::property_object_t>(id, tql::object_ref_t{target, {}});
    if (target.empty()) p->is_null = true;
    return p;
}

Tree domain(tql::id_t id) { return object(classid::Domain, std::move(id)); }

// The checks below a node take their address, port, community and version from here. The port is
// 1161 rather than SNMP's standard 161, so an expected 1161 points to this property as its source.
Tree node(tql::id_t id, const std::string& host, uint32_t version, const std::string& community) {
    Tree n = object(classid::Node, std::move(id));
    set(*n, tql::property_string_t::create(51, host));
    set(*n, tql::property_uint_t::create(231, 1161));
    set(*n, tql::property_string_t::create(213, community));
    set(*n, std::make_unique<tql::property_enum_t>(226, version, 0));
    return n;
}

// The tag property is left out altogether when the tag is empty. The modifiers decide whether a
// tag counts: with 0 in place of the default, a "Worst" tag leaves the walk flag of the checks
// below at 0.
Tree group(tql::id_t id, const std::string& tag = "", int32_t modifiers = 0x400000) {
    Tree g = object(classid::CheckGroup, std::move(id));
    if (!tag.empty()) set(*g, tql::property_string_t::create(1600, tag, modifiers));
    return g;
}

// An active check of sysUpTime.0 without any thresholds, so its entry shows -1 for them. Tests
// that need an inactive or foreign check override a property afterwards.
Tree check(tql::id_t id, uint32_t type = 1, uint32_t frequency = 60) {
    Tree c = object(classid::Check, std::move(id));
    set(*c, tql::property_boolean_t::create(502, true));
    set(*c, tql::property_oid_t::create(600, {1, 3, 6, 1, 2, 1, 1, 3, 0}));
    set(*c, std::make_unique<tql::property_enum_t>(2500, type, 0));
    set(*c, tql::property_uint_t::create(501, frequency));
    return c;
}

// The state is the key under which the rule ends up in the entry's tagRules, so two rules of one
// check with the same state compete for one place.
Tree rule(tql::id_t id, int32_t state, const tql::id_t& tag) {
    Tree r = object(classid::EnumCheckTagRule, std::move(id));
    set(*r, tql::property_int_t::create(808, state));
    set(*r, reference(3557, tag));
    return r;
}

// A match names both its Tag and its rule. It survives a reconfigure when both are found; losing
// either one gets it deleted.
Tree match(tql::id_t id, const tql::id_t& tag, const tql::id_t& ruleId) {
    Tree m = object(classid::TagRuleMatch, std::move(id));
    set(*m, reference(3557, tag));
    set(*m, reference(3558, ruleId));
    return m;
}

// Runs a CheckConfiguration against in-memory streams. What it sends is written to out_ as bytes,
// and sent() decodes them into logs and events, while checks to be run arrive through the callback
// in scheduled. All three lists grow across calls, so a test that reconfigures more than once must
// clear those it counts or searches.
class CheckTable : public ::testing::Test {
  protected:
    CheckTable()
        : link_(&in_, &out_),
          q_(link_),
          config_([this](const utime& at, std::unique_ptr<queues::event> e) {
              // ASSERT_EQ returns from the lambda alone, so an event of the wrong type is reported
              // and never reaches the cast below, which is valid for SNMP_CHECK events only.
              ASSERT_EQ(e->type, queues::SNMP_CHECK);
              ASSERT_EQ(e->dest, 7);
              scheduled.push_back(
                  {at, static_cast<queues::event_of<queues::SNMP_CHECK>&>(*e).payload.id});
          }) {
        // This pointer lives outside the fixture, so the destructor must reset it before q_ is
        // destroyed; otherwise the next user would reach a dead queue. The log mask outlives the
        // fixture too and is set again there.
        queues::setParentQueue(&q_);
        setLogMask(snmp::SnmpChecker::kDebug);
    }
    ~CheckTable() override {
        queues::setParentQueue(nullptr);
        setLogMask(0xffffffff);
    }

    // The tree stays owned by the test. A null root is allowed and stands for an empty selection,
    // which removes every check.
    void reconfigure(const tql::select_result_t* root) {
        config_.reconfigure(root, kStation, q_);
        sent();
    }
    void sent() {
        testing_streams::MemoryIStream back(out_.bytes);
        // Without clearing, the next call would decode the same events again and the counts in the
        // tests would be off.
        out_.bytes.clear();
        fdio r(&back, nullptr);
        // The loop has no other normal way out than EndOfData, thrown once the bytes are used up.
        // Any other exception passes through and fails the test.
        for (;;) {
            try {
                std::unique_ptr<queues::event> e;
                r >> e;
                if (e->type == queues::SYSTEM_LOG_REQUEST)
                    logs.push_back(
                        static_cast<queues::event_of<queues::SYSTEM_LOG_REQUEST>&>(*e).payload.msg);
                else
                    events.push_back(std::move(e));
            } catch (const testing_streams::EndOfData&) {
                return;
            }
        }
    }
    // Compares whole lines, so an expected text must match to the last character, including counts
    // and the closing full stop.
    bool logged(const std::string& line) const {
        for (const auto& l : logs)
            if (l == line) return true;
        return false;
    }
    // The ids come in the table's own order, not in that of the tree: 1.2.3 listed ahead of 1.2
    // still gives 1.2, 1.2.3.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        for (const auto& [id, entry] : config_.table()) out.push_back(tql::id_t::toString(id));
        return out;
    }
    // Throws because ASSERT macros need a void function; GoogleTest reports the exception as a
    // failure of the running test. Fetch the entry again after a reconfigure, which may have
    // removed it.
    const snmp::SnmpCheckEntry& entry(const tql::id_t& id) {
        const snmp::SnmpCheckEntry* e = config_.find(id);
        if (e == nullptr) throw std::runtime_error("no entry " + tql::id_t::toString(id));
        return *e;
    }
    // The TQL_DELETEs sent: the deleted ids, their serials in the set.
    std::vector<std::string> deletions() {
        std::vector<std::string> out;
        for (const auto& e : events) {
            if (e->type != queues::TQL_DELETE) continue;
            EXPECT_EQ(e->dest, 2);
            // The serial of each delete must be known to the configuration under the number that
            // the event carries in inresponse.
            EXPECT_EQ(config_.tagRuleSerials().count(e->inresponse), 1u);
            out.push_back(tql::id_t::toString(
                static_cast<queues::event_of<queues::TQL_DELETE>&>(*e).payload.id));
        }
        return out;
    }

    // The order of these members matters. They are built from top to bottom whatever the
    // initializer list says: link_ needs the addresses of in_ and out_, and q_ needs link_.
    // Destruction runs the other way.
    testing_streams::MemoryIStream in_{""};
    testing_streams::MemoryOStream out_;
    fdio link_;
    queues::childqueue q_;
    snmp::CheckConfiguration config_;
    struct Scheduled {
        utime at;
        tql::id_t id;
    };
    // Filled by the callback given to config_, which is built earlier than this vector, so the
    // callback must not run before the constructor's body is reached.
    std::vector<Scheduled> scheduled;
    std::vector<std::unique_ptr<queues::event>> events;
    std::vector<std::string> logs;
};

// Everything a check inherits and where the station changes hands.
TEST_F(CheckTable, TakesThisStationsChecksWithWhatTheyInherit) {
    Tree foreignCheck = check({1, 12});
    set(*foreignCheck, tql::property_uint_t::create(62, kOther));
    Tree thresholds = check({1, 13}, 0, 300);
    set(*thresholds, tql::property_real_t::create(511, 90.5));
    // Null with a stored 0.0: the entry must show -1, as for a threshold that was never set.
    // Reading the value without its null flag would give 0.
    auto nullWarn = std::make_unique<tql::property_real_t>(510, 0.0);
    nullWarn->is_null = true;
    set(*thresholds, std::move(nullWarn));
    set(*thresholds, tql::property_real_t::create(516, 2));
    Tree inactive = check({1, 14});
    set(*inactive, tql::property_boolean_t::create(502, false));

    Tree root = domain({0, 1});
    // Mind the nesting: add binds its second argument to its first, so the inactive check 1.14
    // hangs below check 1.13 and not beside it. Its message is still expected, so the walk must
    // continue below a check.
    root = add(std::move(root),
               add(node({1, 2}, "127.0.0.1", 2, "pub"),
                   add(add(add(group({1, 3}), check({1, 11})), std::move(foreignCheck)),
                       add(std::move(thresholds), std::move(inactive)))));
    // A foreign station's mount point, a local one, and a foreign Domain.
    Tree foreignMount = object(classid::MountPoint, {1, 20});
    set(*foreignMount, tql::property_gid_t::create(3400, kOther));
    // Check 1.24 carries no station itself; it is left out because of the mount point three levels
    // above its group's node and domain chain.
    root =
        add(std::move(root), add(std::move(foreignMount),
                                 add(domain({1, 21}), add(node({1, 22}, "127.0.0.1", 1, "x"),
                                                          add(group({1, 23}), check({1, 24}))))));
    Tree ownMount = object(classid::MountPoint, {1, 30});
    set(*ownMount, tql::property_gid_t::create(3400, kStation));
    Tree otherDomain = domain({1, 31});
    set(*otherDomain, tql::property_gid_t::create(62, kOther));
    // The nearest station wins. The mount point 1.30 gives this station, domain 1.31 hands over to
    // the other, which loses check 1.34, and domain 1.32 further down takes it back, which keeps
    // 1.36.
    Tree backHome = domain({1, 32});
    set(*backHome, tql::property_gid_t::create(62, kStation));
    root = add(std::move(root),
               add(std::move(ownMount),
                   add(std::move(otherDomain),
                       add(add(node({1, 33}, "127.0.0.1", 1, "c"), check({1, 34})),
                           add(std::move(backHome),
                               add(node({1, 35}, "localhost", 1, "d"), check({1, 36})))))));

    reconfigure(root.get());
    // Three of seven checks remain. 1.12 names another station, 1.14 is inactive, 1.24 is below a
    // foreign mount point and 1.34 below a foreign domain.
    EXPECT_EQ(keys(), (std::vector<std::string>{"1.11", "1.13", "1.36"}));
    const auto& a = entry({1, 11});
    EXPECT_EQ(a.agentAddress, (snmp::AgentAddress{kLoopback, 1161}));
    EXPECT_EQ(a.community, "pub");
    EXPECT_EQ(a.version, 1);
    EXPECT_EQ(a.oid, (ObjId{1, 3, 6, 1, 2, 1, 1, 3, 0}));
    EXPECT_EQ(a.snmpType, 1);
    EXPECT_EQ(a.frequency, 60);
    EXPECT_EQ(a.walk, 0);
    EXPECT_EQ(a.alertIfAbove, -1);
    EXPECT_TRUE(a.stateActions.empty());
    const auto& t = entry({1, 13});
    EXPECT_EQ(t.alertIfAbove, 90.5);
    EXPECT_EQ(t.warnIfAbove, -1);
    EXPECT_EQ(t.alertIfBelow, 2);
    EXPECT_EQ(t.warnIfBelow, -1);
    EXPECT_EQ(t.frequency, 300);
    EXPECT_EQ(entry({1, 36}).community, "d");
    EXPECT_EQ(entry({1, 36}).version, 0);
    EXPECT_TRUE(logged("Check destined for another station: " + tql::gidToString(kOther)));
    EXPECT_TRUE(logged("Inactive check in extract_remchecks(), check your where clause"));
    EXPECT_TRUE(logged("Done updating check configuration (3 checks)."));
    EXPECT_EQ(snmp::metrics().checks.value, 3u);
}

// SNMP messages carry 0 for version 1 and 1 for version 2c, so the stored number is one higher
// than the wire value. Stored 0 and 7 both fall back to 0, but just the 0 is warned about.
TEST_F(CheckTable, MapsTheNodesSnmpVersion) {
    struct Case {
        uint32_t snmpVersion;
        int32_t wire;
        bool warned;
    } cases[] = {{1, 0, false}, {2, 1, false}, {0, 0, true}, {7, 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.snmpVersion);
        // Needed for the last case: the warning logged for version 0 would still be found when
        // version 7 is expected to give none.
        logs.clear();
        Tree root =
            add(domain({0, 1}), add(node({1, 2}, "127.0.0.1", c.snmpVersion, "p"), check({1, 3})));
        reconfigure(root.get());
        EXPECT_EQ(entry({1, 3}).version, c.wire);
        EXPECT_EQ(logged("Warning: SNMP version not properly detected, please re-scan 127.0.0.1"),
                  c.warned);
    }
}

TEST_F(CheckTable, LeavesOutTheChecksOfANodeThatDoesNotResolve) {
    // The top-level domain .invalid is reserved and never assigned, so the lookup is expected to
    // fail on any network.
    Tree root =
        add(domain({0, 1}), add(node({1, 2}, "no-such-host.invalid", 2, "p"), check({1, 3})));
    reconfigure(root.get());
    EXPECT_TRUE(config_.table().empty());
    // One incident for the node, not one for each check. The ASSERTs guard the index and the cast
    // that follow.
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0]->type, queues::PUT_INCIDENTLOG);
    EXPECT_EQ(events[0]->dest, 2);
    const auto& incident =
        static_cast<queues::event_of<queues::PUT_INCIDENTLOG>&>(*events[0]).payload;
    EXPECT_EQ(incident.host_id, (tql::id_t{1, 2}));
    EXPECT_EQ(incident.text, "Unable to resolve host name - disabled SNMP checks");
    EXPECT_EQ(incident.level, 4);
}

// A node whose SNMP port was stored outside 1 to 65535 (before ports were
// bounded) has no checks asked: its low 16 bits name another port, whose
// agent would answer for the node. The node's incident names the port as
// stored; the last port is asked.
TEST_F(CheckTable, LeavesOutTheChecksOfANodeWhosePortIsNoPort) {
    // 0 and 65536 lie just outside the range. 89626 is 65536 + 24090, so cut to 16 bits it would
    // pass as port 24090, and 4294967295 would pass as 65535. The two largest would print as
    // negative numbers if the text used a signed 32-bit type.
    for (const uint32_t port : {0u, 65536u, 89626u, 2147483648u, 4294967295u}) {
        SCOPED_TRACE(port);
        events.clear();
        Tree n = node({1, 2}, "127.0.0.1", 2, "p");
        set(*n, tql::property_uint_t::create(231, port));
        Tree root = add(domain({0, 1}), add(std::move(n), check({1, 3})));
        reconfigure(root.get());
        EXPECT_TRUE(config_.table().empty());
        ASSERT_EQ(events.size(), 1u);
        ASSERT_EQ(events[0]->type, queues::PUT_INCIDENTLOG);
        const auto& incident =
            static_cast<queues::event_of<queues::PUT_INCIDENTLOG>&>(*events[0]).payload;
        EXPECT_EQ(incident.host_id, (tql::id_t{1, 2}));
        EXPECT_EQ(incident.text, "Port " + std::to_string(port) +
                                     " is not a port (1 to 65535) - disabled SNMP checks");
        EXPECT_EQ(incident.level, 4);
    }
    events.clear();
    Tree n = node({1, 2}, "127.0.0.1", 2, "p");
    set(*n, tql::property_uint_t::create(231, 65535));
    Tree root = add(domain({0, 1}), add(std::move(n), check({1, 3})));
    reconfigure(root.get());
    EXPECT_EQ(entry({1, 3}).agentAddress, (snmp::AgentAddress{kLoopback, 65535}));
    EXPECT_TRUE(events.empty());
}

// The tag sits on the outer group 1.3 and the check in the untagged group 1.4, so the flag has to
// be inherited through a group. Each round updates the same check 1.5, so walk must also fall back
// from 1 to 0.
TEST_F(CheckTable, TotalGroupsSetTheWalkFlag) {
    struct Case {
        std::string tag;
        int32_t modifiers;
        int32_t walk;
        std::string warning;
    } cases[] = {
        {"Worst", 0x400000, 1, ""},
        {"Worst", 0, 0, ""},
        {"Best", 0x400000, 0, "Warning: Unknown total-group: Best"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag + " " + std::to_string(c.modifiers));
        logs.clear();
        Tree root =
            add(domain({0, 1}),
                add(node({1, 2}, "127.0.0.1", 2, "p"),
                    add(group({1, 3}, c.tag, c.modifiers), add(group({1, 4}), check({1, 5})))));
        reconfigure(root.get());
        EXPECT_EQ(entry({1, 5}).walk, c.walk);
        // An empty warning means that the logs are not examined, not that they must be free of
        // warnings.
        if (!c.warning.empty()) {
            EXPECT_TRUE(logged(c.warning));
        }
    }
}

// Tags are defined by groups and seen by the checks below them; a rule's
// matches live in its Tag's group. Matches that no rule claims, or whose
// Tag is gone, are deleted.
TEST_F(CheckTable, KeepsTheRulesOfDefinedTagsAndDeletesOrphanedMatches) {
    // Just the first of these ids gets a Tag object in the tree; the other two exist as references
    // alone.
    const tql::id_t tag{1, 40}, lostTag{1, 49}, otherTag{1, 48};
    // The action for a state is stored under 2700 plus the state: 2701 holding 2 and 2704 holding
    // 1 become the stateActions {1: 2, 4: 1}.
    Tree enumCheck = check({1, 10}, 12);
    set(*enumCheck, std::make_unique<tql::property_enum_t>(2700 + 1, 2, 0));
    set(*enumCheck, std::make_unique<tql::property_enum_t>(2700 + 4, 1, 0));
    enumCheck = add(std::move(enumCheck), rule({1, 50}, 1, tag));
    enumCheck = add(std::move(enumCheck), rule({1, 51}, 1, tag));       // same state: dropped
    enumCheck = add(std::move(enumCheck), rule({1, 52}, 3, otherTag));  // Tag not in scope
    enumCheck = add(std::move(enumCheck), rule({1, 53}, 4, {}));        // null reference
    enumCheck = add(std::move(enumCheck), rule({1, 54}, 5, tag));

    // The Tag is listed ahead of its matches, as the database returns it.
    Tree tagged = group({1, 30});
    tagged = add(std::move(tagged), object(classid::Tag, tag));
    tagged = add(std::move(tagged), match({1, 60}, tag, {1, 50}));      // claimed
    tagged = add(std::move(tagged), match({1, 61}, tag, {1, 59}));      // rule gone
    tagged = add(std::move(tagged), match({1, 62}, lostTag, {1, 50}));  // Tag gone
    tagged = add(std::move(tagged), add(group({1, 31}), std::move(enumCheck)));
    // A sibling group does not see the Tag.
    Tree sibling = add(group({1, 32}), add(check({1, 11}, 12), rule({1, 55}, 0, tag)));
    Tree root = add(domain({0, 1}), add(add(node({1, 2}, "127.0.0.1", 2, "p"), std::move(tagged)),
                                        std::move(sibling)));

    reconfigure(root.get());
    const auto& e = entry({1, 10});
    EXPECT_EQ(e.stateActions, (std::map<int32_t, int32_t>{{1, 2}, {4, 1}}));
    // Two of five rules remain, for states 1 and 5. Rule 1.51 repeats state 1 and loses to the
    // earlier 1.50, 1.52 names a Tag that is not defined, and 1.53 has a null reference.
    ASSERT_EQ(e.tagRules.size(), 2u);
    const auto& first = e.tagRules.at(1);
    EXPECT_EQ(first.ruleId, (tql::id_t{1, 50}));
    EXPECT_EQ(first.tagId, tag);
    // The Tag's owner is the innermost group that the Tag was handed to.
    EXPECT_EQ(first.groupId, (tql::id_t{1, 31}));
    EXPECT_EQ(first.matchId, (tql::id_t{1, 60}));
    EXPECT_EQ(first.matchVersion.second, 60);
    EXPECT_FALSE(first.pending);
    // Rule 1.54 has no match in the tree. It is kept all the same, with an empty matchId.
    const auto& unmatched = e.tagRules.at(5);
    EXPECT_TRUE(unmatched.matchId.empty());
    EXPECT_TRUE(logged("Missing Tag " + tql::id_t::toString(otherTag)));
    // This line comes from check 1.11 in the sibling group, since check 1.10 does find the Tag.
    EXPECT_TRUE(logged("Missing Tag " + tql::id_t::toString(tag)));
    EXPECT_TRUE(entry({1, 11}).tagRules.empty());
    // Matches with a lost Tag are deleted ahead of those with a lost rule, so 1.62 precedes 1.61
    // although it is listed later. Rule 1.50 exists, yet that does not save 1.62.
    EXPECT_EQ(deletions(), (std::vector<std::string>{"1.62", "1.61"}));
    EXPECT_EQ(config_.tagRuleSerials().size(), 2u);
    EXPECT_TRUE(logged("Deleting orphaned TagRuleMatch because of lost Tag"));
    EXPECT_TRUE(logged("Deleting orphaned TagRuleMatch because of lost Rule"));
}

// The database lists a group's matches ahead of its Tags: a match is still
// its Tag's, claimed by its rule, and nothing is deleted.
TEST_F(CheckTable, AMatchListedAheadOfItsTagIsKept) {
    const tql::id_t tag{1, 40};
    Tree enumCheck = add(check({1, 10}, 12), rule({1, 50}, 1, tag));
    Tree tagged = group({1, 30});
    tagged = add(std::move(tagged), match({1, 60}, tag, {1, 50}));
    tagged = add(std::move(tagged), object(classid::Tag, tag));
    tagged = add(std::move(tagged), std::move(enumCheck));
    Tree root = add(domain({0, 1}), add(node({1, 2}, "127.0.0.1", 2, "p"), std::move(tagged)));

    reconfigure(root.get());
    const auto& rules = entry({1, 10}).tagRules;
    ASSERT_EQ(rules.count(1), 1u);
    EXPECT_EQ(rules.at(1).matchId, (tql::id_t{1, 60}));
    // The check sits directly in the group that defines the Tag, so the owner is 1.30 here and not
    // a nested group as in the previous test.
    EXPECT_EQ(rules.at(1).groupId, (tql::id_t{1, 30}));
    EXPECT_TRUE(deletions().empty());
    EXPECT_FALSE(logged("Deleting orphaned TagRuleMatch because of lost Tag"));
}

TEST_F(CheckTable, MergeKeepsTheRunningStateAndSchedulesOnlyNewChecks) {
    auto tree = [](std::vector<tql::id_t> ids) {
        Tree n = node({1, 2}, "127.0.0.1", 2, "p");
        for (const auto& id : ids) n = add(std::move(n), check(id, 0, 120));
        return add(domain({0, 1}), std::move(n));
    };
    Tree first = tree({{1, 2, 3}, {1, 2}, {1, 5}});
    // Taken before the reconfigure so that the first run, due one frequency of 120 seconds later,
    // lies between before + 120 and now + 120 however slowly the test runs.
    const utime before = utime_now();
    reconfigure(first.get());
    EXPECT_EQ(keys(), (std::vector<std::string>{"1.2", "1.2.3", "1.5"}));
    ASSERT_EQ(scheduled.size(), 3u);
    for (const auto& s : scheduled) {
        EXPECT_GE(s.at.sec, before.sec + 120);
        EXPECT_LE(s.at.sec, utime_now().sec + 120);
    }
    EXPECT_EQ(scheduled[0].id, (tql::id_t{1, 2}));
    // Writes into the live entry, as if the check had already been polled. The counter has its top
    // bit set and needs more than 53 bits, so a detour through a double or a narrower integer
    // would change it.
    auto& kept = config_.table().at(tql::id_t{1, 2, 3});
    kept.requestTime = utime(100, 1);
    kept.previousRequestTime = utime(40, 2);
    kept.lastCounter = 0xfedcba9876543210ull;
    scheduled.clear();
    logs.clear();

    Tree second = tree({{1, 2, 3}, {1, 7}});
    reconfigure(second.get());
    EXPECT_EQ(keys(), (std::vector<std::string>{"1.2.3", "1.7"}));
    // The kept check 1.2.3 must not be scheduled again, or it would be queued twice; the new 1.7
    // is the one addition.
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].id, (tql::id_t{1, 7}));
    const auto& k = entry({1, 2, 3});
    EXPECT_EQ(k.requestTime.sec, 100);
    EXPECT_EQ(k.previousRequestTime.usec, 2);
    EXPECT_EQ(k.lastCounter, 0xfedcba9876543210ull);
    // The summary comes first, then one line per check in id order, deletions and additions mixed.
    // The closing logs.back() is compared with itself, so a sixth line is required but its text is
    // left open.
    EXPECT_EQ(logs, (std::vector<std::string>{"Done updating check configuration (2 checks).",
                                              "Deleted check (1.2)", "Updated check (1.2.3)",
                                              "Deleted check (1.5)", "Got new check (1.7)",
                                              logs.back()}));

    scheduled.clear();
    logs.clear();
    // A null result empties the table through the same merge: both remaining checks are logged as
    // deleted and the metric follows the table down to 0.
    reconfigure(nullptr);
    EXPECT_TRUE(config_.table().empty());
    EXPECT_TRUE(scheduled.empty());
    EXPECT_TRUE(logged("Deleted check (1.2.3)"));
    EXPECT_TRUE(logged("Deleted check (1.7)"));
    EXPECT_EQ(snmp::metrics().checks.value, 0u);
}

}  // namespace
